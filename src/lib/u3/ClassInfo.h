#pragma once
// Run-time class ancestry by name, for the classes of the server that the
// streams and the control mapping table name: each class declares its name
// and its parent's class information once, with KUVO_CLASS_INFO.
//
// Class information objects are constant after their first use (function-local
// statics, initialised thread-safely); every function here may be called from
// any thread.
#include <string_view>

namespace kuvo {

struct TClassInfo {
  const char* name;
  const TClassInfo* parent;  // nullptr for the root class

  // True when this class is cls or derives from it.
  bool InheritsFrom(const TClassInfo& cls) const;
};

// The root of the server's own class hierarchy (the class library's root
// object). Polymorphic, so every object can tell its class.
class TKuvoObject {
 public:
  virtual ~TKuvoObject() = default;
  static const TClassInfo& StaticClassInfo();
  virtual const TClassInfo& ClassInfo() const { return StaticClassInfo(); }
  const char* ClassName() const { return ClassInfo().name; }
  bool InheritsFrom(const TClassInfo& cls) const { return ClassInfo().InheritsFrom(cls); }
};

// True when cls or one of its ancestors has exactly the name className (letter
// case counts); false for no class.
bool InheritsFromName(const TClassInfo* cls, std::string_view className);
bool InheritsFromName(const TKuvoObject* object, std::string_view className);

}  // namespace kuvo

// Inside the body of a class derived (directly or not) from TKuvoObject:
//   class To3Field : public To3Object { KUVO_CLASS_INFO(To3Field, To3Object) ... };
#define KUVO_CLASS_INFO(Class, Parent)                                           \
 public:                                                                         \
  static const ::kuvo::TClassInfo& StaticClassInfo() {                           \
    static const ::kuvo::TClassInfo info{#Class, &Parent::StaticClassInfo()};   \
    return info;                                                                 \
  }                                                                              \
  const ::kuvo::TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
