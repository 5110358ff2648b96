#pragma once
// The server-side twins of the client's control classes. A form description
// names each control by its client class ("Te3_Label"); the only thing the
// server needs to know about such a class is which of its properties carry
// text that users read, so that form translation translates exactly those.
//
// The classes are described by one constant table (name, parent, the upper-case
// list of translatable properties and how it is matched). The registered
// classes and every ancestor of one are findable by name, without regard to
// letter case. A question about a class goes to one prototype per class,
// created on the first question and kept until FreePrototypes.
//
// Thread safety: the class table is built once (function-local static) and
// only read afterwards. The prototype list is read and extended under the
// registry lock, a leaf lock taken inside a session's lock; prototypes never
// change after creation, so asking them needs no lock.
#include <string>
#include <string_view>

#include "ClassInfo.h"
#include "Errors.h"

namespace kuvo {

// How a class matches a property name against its list.
enum class TTranslateMatch {
  kNoInterface,  // the class answers no questions (False through the registry)
  kInherit,      // as the parent class
  kSubstring,    // the upper-cased name occurs anywhere in the list
  kWholeNames,   // " NAME " occurs in the list, which is framed by blanks
  kNever,        // the class translates nothing (main menus)
};

struct TControlClassDef {
  const char* name;
  const char* parent;  // nullptr for the root class
  TTranslateMatch match;
  const char* properties;  // upper-case names separated by blanks
  bool registered;          // registered at start; otherwise findable only as an ancestor
};

// The class-not-found error of the class look-up by name.
class EClassNotFound : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

// The interface of the server-side control classes.
class ITranslatableControl {
 public:
  virtual ~ITranslatableControl() = default;
  // Whether the class translates the property (name in any letter case).
  virtual bool IsTranslatedProperty(std::string_view propertyName) const = 0;
  // The middle class of the control's family ("Te3Label" for "Te3_Label").
  virtual std::string GetSimpleClassName() const = 0;
};

// The class of a registered or ancestor name (any letter case); nullptr when
// the name is neither.
const TControlClassDef* FindControlClass(std::string_view className);
// The class information of such a class, for InheritsFromName and friends;
// nullptr when the name is not findable.
const TClassInfo* ControlClassInfo(std::string_view className);
// True when className is findable and is, or descends from, a class named
// ancestorName (exact letter case, as class names are declared).
bool ControlClassInheritsFrom(std::string_view className, std::string_view ancestorName);

// Whether that property of that class is translated. Throws EClassNotFound
// ("Class %s not found") for a name that is neither registered nor an
// ancestor of a registered class; nothing is added to the registry then.
bool IsPropertyTranslated(std::string_view className, std::string_view propertyName);

// The prototype registry. InitPrototypes creates the empty list (also done on
// first use); FreePrototypes frees every prototype. PrototypeCount is the
// number of prototypes made so far (for tests and diagnostics).
void InitPrototypes();
void FreePrototypes();
int PrototypeCount();

}  // namespace kuvo
