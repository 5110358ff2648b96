#pragma once
// The registry of the document-model classes and the glue between
// document-model objects and client controls.
//
// Registry: the 43 classes that structure XML and tree streams may name,
// found by name without regard to letter case. Only these are ever created
// from a name read from outside; the abstract bases are not registered, and
// To3DocumentCollectionComboItem is registered but is no document-model
// object, so it is never created from a name either.
//
// GUI property map: for a client control class, which o3 property holds the
// value of a control property. Content-property registry: which published
// property carries an object's caption-like content.
//
// Thread safety: the registry is built once (function-local static) and only
// read afterwards. The GUI property map and the content-property registry
// are filled at start-up; their functions take a private lock, so they may
// be called from any thread.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "o3Object.h"

namespace kuvo {

// The registered classes, in registration order.
const std::vector<std::pair<std::string_view, TO3ClassRef>>& RegisteredO3Classes();
// The registered class of that name (letter case ignored), nullptr for none.
const TO3ClassRef* FindO3Class(std::string_view className);

// A name whose first three letters are "TE3" (any case), whose first four
// are not "TE3_" and which is not "TE3TABSHEET" (any case) becomes "Te3_"
// followed by the name from its fourth character on; others stay as given.
std::string NormalizeCreateClassName(std::string_view className);
// A new object of the registered class of that (normalised) name; nullptr
// for a name that names no registered document-model class (client control
// classes included: they are no document-model objects).
std::unique_ptr<To3Object> CreateObjectByClassName(std::string_view className);

// ---- GUI property map ----------------------------------------------------------
// Appends line ("ClientProperty=O3Property") to the entry of guiClass.
void RegisterGUIPropertyMap(std::string_view guiClass, std::string_view line);
// The lines ("ClientProperty=O3Property") of guiClass's entry (letter case
// ignored), in order; none when the class is not mapped.
std::vector<std::string> GetGUIPropertyMapLines(std::string_view guiClass);
// The o3 property of the entry's line whose client property is guiProperty
// (letter case ignored); "" when the class or the property is not mapped.
std::string GetO3PropertyForGUIProperty(std::string_view guiClass, std::string_view guiProperty);

// ---- content properties ------------------------------------------------------------
void RegisterContentProperty(const TClassInfo& cls, std::string_view propName);
// True when a registered pair has propName (letter case ignored) and object
// is an instance of its class.
bool IsContentProperty(const To3Object* object, std::string_view propName);

// ---- published properties by name ----------------------------------------------------
// False when object has no published property propName; else true and the
// value as text (Booleans "true"/"false").
bool GetStringProperty(const To3Object* object, std::string_view propName, std::string& value);
std::string GetStringPropertyDef(const To3Object* object, std::string_view propName, std::string_view def);
// False when there is no such property. A whole number gives that number;
// otherwise the ordinal of the enumeration name text (any case), when the
// property is an enumeration that has it.
bool TextToOrdinalProperty(const To3Object* object, std::string_view propName, std::string_view text,
                           int& value);
int TextToOrdinalPropertyDef(const To3Object* object, std::string_view propName, std::string_view text,
                             int def);

}  // namespace kuvo
