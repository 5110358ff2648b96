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

  // How the tree is being loaded.
  enum class TLoadMode : uint8_t { lmImport, lmNew, lmTemplate, lmDraft };
  // The work folder of the filing, ending with a path separator: attached
  // files are looked up by appending their bare names.
  const std::string& WorkDir() const { return work_dir_; }
  void SetWorkDir(std::string_view dir) { work_dir_.assign(dir); }
  TLoadMode LoadMode() const { return load_mode_; }
  void SetLoadMode(TLoadMode mode) { load_mode_ = mode; }
  // Reading the application XML computes each fee's amount from its schedule.
  bool RecalculateFeesOnLoad() const { return recalculate_fees_on_load_; }
  void SetRecalculateFeesOnLoad(bool value) { recalculate_fees_on_load_ = value; }
  // The template attached documents are cloned from (not owned here).
  To3Object* DocumentTemplate() const { return document_template_; }
  void SetDocumentTemplate(To3Object* tmpl) { document_template_ = tmpl; }

 protected:
  bool destroy_tree_ = false;
  std::string work_dir_;
  TLoadMode load_mode_ = TLoadMode::lmNew;
  bool recalculate_fees_on_load_ = false;
  To3Object* document_template_ = nullptr;
};

}  // namespace kuvo
