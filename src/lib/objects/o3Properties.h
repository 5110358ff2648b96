#pragma once
// Published properties of the document-model classes: each class lists the
// properties it adds in a table of its own; the table of a class holds its
// ancestors' properties first (a property declared again replaces the
// ancestor's in place), in declaration order. Names are matched without
// regard to letter case (ASCII), through a small hash index built once.
//
// Each property carries plain function pointers that read and write it as
// text and as Variant; writes go through the class's write accessor, so the
// notifications of a setter happen for writes by name as well. A property
// without a write accessor is read only.
//
// Tables are built on first use (function-local statics) and only read
// afterwards: they may be used from any thread.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Variant.h"

namespace kuvo {

class To3Object;

enum class TO3PropKind : uint8_t { kText, kBoolean, kInteger, kFloat, kDateTime, kEnum };

struct TO3Property {
  std::string_view name;
  TO3PropKind kind;
  // Reads: Booleans as "true"/"false", numbers as their decimal text.
  std::string (*getText)(const To3Object&);
  Variant (*getVariant)(const To3Object&);
  // Writes; nullptr for a read-only property. Throw EConvertError when the
  // value does not convert to the property's type.
  void (*setText)(To3Object&, std::string_view);
  void (*setVariant)(To3Object&, const Variant&);
  // Enumerations: the names of the values 0, 1, ...
  std::span<const std::string_view> enumNames{};

  bool Writable() const { return setText != nullptr; }
};

class TO3PropertyTable {
 public:
  TO3PropertyTable(const TO3PropertyTable* parent, std::initializer_list<TO3Property> own);
  TO3PropertyTable(const TO3PropertyTable&) = delete;
  TO3PropertyTable& operator=(const TO3PropertyTable&) = delete;

  // The property of that name (any letter case); nullptr when there is none.
  const TO3Property* Find(std::string_view name) const;
  // Every property, ancestors' first.
  const std::vector<const TO3Property*>& All() const { return all_; }

 private:
  static uint32_t Hash(std::string_view name);
  void BuildIndex();

  std::vector<TO3Property> own_;
  std::vector<const TO3Property*> all_;
  std::vector<const TO3Property*> slots_;  // open addressing; nullptr is a free slot
  uint32_t mask_ = 0;
};

// ---- conversions shared by the accessors ------------------------------------
// "true"/"false" in any letter case; EConvertError otherwise.
bool TextToBooleanStrict(std::string_view text);
// "true"/"false" in any letter case, else a whole number (0 is false), else def.
bool TextToBooleanDef(std::string_view text, bool def);
std::string BooleanText(bool value);  // "true"/"false"

// ---- accessor generators ----------------------------------------------------
// Use inside a class's table definition, e.g.
//   O3TextProperty<To3Field, &To3Field::DBCursor, &To3Field::SetDBCursor>("DBCursor")
// Getters are const member functions; setters take the value (text setters a
// std::string_view). A nullptr setter makes the property read only.
namespace o3prop_detail {
template <class C>
const C& As(const To3Object& o) {
  return static_cast<const C&>(o);
}
template <class C>
C& As(To3Object& o) {
  return static_cast<C&>(o);
}
int32_t VariantToInteger(const Variant& v);
double VariantToFloat(const Variant& v);
bool VariantToBoolean(const Variant& v);
std::string VariantToText(const Variant& v);
std::string FloatText(double value);
double TextToFloatStrict(std::string_view text);
int32_t TextToIntegerStrict(std::string_view text);
std::string EnumText(std::span<const std::string_view> names, int value);
int EnumFromText(std::span<const std::string_view> names, std::string_view text);
int EnumFromVariant(std::span<const std::string_view> names, const Variant& v);
}  // namespace o3prop_detail

template <class C, auto Get, auto Set>
constexpr TO3Property O3TextProperty(std::string_view name) {
  using namespace o3prop_detail;
  TO3Property p{name, TO3PropKind::kText,
                [](const To3Object& o) -> std::string { return std::string((As<C>(o).*Get)()); },
                [](const To3Object& o) -> Variant { return Variant(std::string((As<C>(o).*Get)())); },
                nullptr, nullptr};
  if constexpr (!std::is_null_pointer_v<decltype(Set)>) {
    p.setText = [](To3Object& o, std::string_view t) { (As<C>(o).*Set)(t); };
    p.setVariant = [](To3Object& o, const Variant& v) { (As<C>(o).*Set)(VariantToText(v)); };
  }
  return p;
}

template <class C, auto Get, auto Set>
constexpr TO3Property O3BooleanProperty(std::string_view name) {
  using namespace o3prop_detail;
  TO3Property p{name, TO3PropKind::kBoolean,
                [](const To3Object& o) -> std::string { return BooleanText((As<C>(o).*Get)()); },
                [](const To3Object& o) -> Variant { return Variant(static_cast<bool>((As<C>(o).*Get)())); },
                nullptr, nullptr};
  if constexpr (!std::is_null_pointer_v<decltype(Set)>) {
    p.setText = [](To3Object& o, std::string_view t) { (As<C>(o).*Set)(TextToBooleanStrict(t)); };
    p.setVariant = [](To3Object& o, const Variant& v) { (As<C>(o).*Set)(VariantToBoolean(v)); };
  }
  return p;
}

template <class C, auto Get, auto Set>
constexpr TO3Property O3IntegerProperty(std::string_view name) {
  using namespace o3prop_detail;
  TO3Property p{name, TO3PropKind::kInteger,
                [](const To3Object& o) -> std::string { return std::to_string((As<C>(o).*Get)()); },
                [](const To3Object& o) -> Variant { return Variant(static_cast<int32_t>((As<C>(o).*Get)())); },
                nullptr, nullptr};
  if constexpr (!std::is_null_pointer_v<decltype(Set)>) {
    p.setText = [](To3Object& o, std::string_view t) { (As<C>(o).*Set)(TextToIntegerStrict(t)); };
    p.setVariant = [](To3Object& o, const Variant& v) { (As<C>(o).*Set)(VariantToInteger(v)); };
  }
  return p;
}

template <class C, auto Get, auto Set>
constexpr TO3Property O3FloatProperty(std::string_view name) {
  using namespace o3prop_detail;
  TO3Property p{name, TO3PropKind::kFloat,
                [](const To3Object& o) -> std::string { return FloatText((As<C>(o).*Get)()); },
                [](const To3Object& o) -> Variant { return Variant(static_cast<double>((As<C>(o).*Get)())); },
                nullptr, nullptr};
  if constexpr (!std::is_null_pointer_v<decltype(Set)>) {
    p.setText = [](To3Object& o, std::string_view t) { (As<C>(o).*Set)(TextToFloatStrict(t)); };
    p.setVariant = [](To3Object& o, const Variant& v) { (As<C>(o).*Set)(VariantToFloat(v)); };
  }
  return p;
}

// A date-time: read as the day number (text and Variant of kind date).
template <class C, auto Get, auto Set>
constexpr TO3Property O3DateTimeProperty(std::string_view name) {
  using namespace o3prop_detail;
  TO3Property p{name, TO3PropKind::kDateTime,
                [](const To3Object& o) -> std::string { return FloatText((As<C>(o).*Get)()); },
                [](const To3Object& o) -> Variant { return Variant::Date((As<C>(o).*Get)()); },
                nullptr, nullptr};
  if constexpr (!std::is_null_pointer_v<decltype(Set)>) {
    p.setText = [](To3Object& o, std::string_view t) { (As<C>(o).*Set)(TextToFloatStrict(t)); };
    p.setVariant = [](To3Object& o, const Variant& v) { (As<C>(o).*Set)(VariantToFloat(v)); };
  }
  return p;
}

// An enumeration held as its ordinal (an enum class or an integer type),
// with Names a constant array of the value names in ordinal order
// (static storage): read as the value's name; written by name (any letter
// case) or by number; a text that is neither raises EConvertError.
template <class C, auto Get, auto Set, const auto& Names>
constexpr TO3Property O3EnumProperty(std::string_view name) {
  using namespace o3prop_detail;
  using T = decltype((std::declval<const C&>().*Get)());
  TO3Property p{name, TO3PropKind::kEnum,
                [](const To3Object& o) -> std::string {
                  return EnumText(Names, static_cast<int>((As<C>(o).*Get)()));
                },
                [](const To3Object& o) -> Variant {
                  return Variant(EnumText(Names, static_cast<int>((As<C>(o).*Get)())));
                },
                nullptr, nullptr, std::span<const std::string_view>(Names)};
  if constexpr (!std::is_null_pointer_v<decltype(Set)>) {
    p.setText = [](To3Object& o, std::string_view t) {
      (As<C>(o).*Set)(static_cast<T>(EnumFromText(Names, t)));
    };
    p.setVariant = [](To3Object& o, const Variant& v) {
      (As<C>(o).*Set)(static_cast<T>(EnumFromVariant(Names, v)));
    };
  }
  return p;
}

}  // namespace kuvo
