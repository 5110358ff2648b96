#pragma once
// To3Application: the root object of one filing form's tree. It refers to
// itself as Root; while it frees its whole tree (DestroyTree), the objects
// neither notify the rules nor free their rule properties (the rule engine
// frees those).
//
// Thread safety: as To3Object (session lock).
#include "o3Object.h"

namespace kuvo {

class To3Application : public To3Object {
  KUVO_O3_CLASS(To3Application, To3Object)

 public:
  To3Application() { root_ = this; }
  ~To3Application() override {
    destroy_tree_ = true;
    FreeChildren();
    // Left to the rule engine, and the base must not ask this object about
    // DestroyTree once this part of it is gone.
    rule_properties_.clear();
    root_ = nullptr;
  }

  bool DestroyTree() const { return destroy_tree_; }

 protected:
  bool destroy_tree_ = false;
};

}  // namespace kuvo
