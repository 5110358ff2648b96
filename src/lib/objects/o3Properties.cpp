/*
 * Builds each class's property table, matched without regard to ASCII letter case, and supplies
 * the conversions that the generated accessors call. The constructor starts from the ancestor's
 * pointer list, lets each own property replace a same-named entry in place or else appends it, and
 * then BuildIndex hashes every entry into an open-addressed slot array that Find probes linearly.
 * The boolean and enum helpers turn stored values into text and back, and throw EConvertError when
 * a strict conversion fails.
 */
#include "o3Properties.h"

#include <bit>
#include <cmath>

#include "Errors.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

// Equal ignoring the letter case of ASCII letters.
inline bool SameAsciiName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned x = static_cast<unsigned char>(a[i]);
    const unsigned y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // OR-ing bit 5 folds case: 'A' (0x41) and 'a' (0x61) both become 0x61. The range check rejects
    // non-letters that fold alike, such as '@' and '`'.
    const unsigned lx = x | 0x20u;
    if (lx != (y | 0x20u) || lx < 'a' || lx > 'z') return false;
  }
  return true;
}

}  // namespace

TO3PropertyTable::TO3PropertyTable(const TO3PropertyTable* parent,
                                   std::initializer_list<TO3Property> own)
    : own_(own) {
  // own_ is filled before this loop and never resized afterwards, so the &p pointers stored in
  // all_ stay valid.
  if (parent) all_ = parent->all_;
  for (const TO3Property& p : own_) {
    bool replaced = false;
    for (const TO3Property*& q : all_) {
      if (SameAsciiName(q->name, p.name)) {
        // Replacing in place keeps the ancestor's position in All().
        q = &p;
        replaced = true;
        break;
      }
    }
    if (!replaced) all_.push_back(&p);
  }
  BuildIndex();
}

// Property names are letters, digits and "_", for which setting bit 5 folds
// letter case exactly; anything else only collides, and Find compares in
// full. The hash takes the length and three letters with independent
// multiplications: names of one class rarely share all four.
uint32_t TO3PropertyTable::Hash(std::string_view name) {
  if (name.empty()) return 0;
  const auto fold = [](char c) { return static_cast<uint32_t>(static_cast<unsigned char>(c) | 0x20u); };
  const size_t n = name.size();
  return static_cast<uint32_t>(n) * 0x9E3779B1u ^ fold(name[0]) * 0x85EBCA6Bu ^
         fold(name[n - 1]) * 0xC2B2AE35u ^ fold(name[n / 2]) * 0x27D4EB2Fu;
}

void TO3PropertyTable::BuildIndex() {
  // For example, 5 properties give 24, rounded up to 32 slots with mask 31; fewer than a quarter
  // of the slots are used, so a free slot always exists and Find's probe ends.
  const size_t size = std::bit_ceil(all_.size() * 4 + 4);
  slots_.assign(size, nullptr);
  mask_ = static_cast<uint32_t>(size - 1);
  for (const TO3Property* p : all_) {
    uint32_t at = Hash(p->name) & mask_;
    while (slots_[at] != nullptr) at = (at + 1) & mask_;
    slots_[at] = p;
  }
}

const TO3Property* TO3PropertyTable::Find(std::string_view name) const {
  for (uint32_t at = Hash(name) & mask_;; at = (at + 1) & mask_) {
    const TO3Property* p = slots_[at];
    // A free slot ends the probe; entries whose hash collides are told apart by the full name
    // comparison.
    if (!p) return nullptr;
    if (SameAsciiName(p->name, name)) return p;
  }
}

bool TextToBooleanStrict(std::string_view text) {
  if (SameAsciiName(text, "true")) return true;
  if (SameAsciiName(text, "false")) return false;
  throw EConvertError("'" + std::string(text) + "' is not a valid boolean value");
}

bool TextToBooleanDef(std::string_view text, bool def) {
  if (SameText(text, "true")) return true;
  if (SameText(text, "false")) return false;
  // Unlike the strict form, this also accepts whole numbers: "2" gives true and "0" gives false.
  if (auto n = TryStrToInt(text)) return *n != 0;
  return def;
}

std::string BooleanText(bool value) { return value ? "true" : "false"; }

namespace o3prop_detail {

int32_t VariantToInteger(const Variant& v) { return v.ToInteger(); }
double VariantToFloat(const Variant& v) { return v.ToDouble(); }
bool VariantToBoolean(const Variant& v) { return v.ToBoolean(); }
std::string VariantToText(const Variant& v) { return VarToText(v); }

std::string FloatText(double value) { return FloatToDotText(value); }

double TextToFloatStrict(std::string_view text) { return TextToFloat(text); }

int32_t TextToIntegerStrict(std::string_view text) { return StrToInt(text); }

std::string EnumText(std::span<const std::string_view> names, int value) {
  // An ordinal outside the names becomes its decimal text, e.g. 5 with three names gives "5".
  if (value >= 0 && static_cast<size_t>(value) < names.size()) return std::string(names[value]);
  return std::to_string(value);
}

int EnumFromText(std::span<const std::string_view> names, std::string_view text) {
  for (size_t i = 0; i < names.size(); ++i)
    if (SameText(names[i], text)) return static_cast<int>(i);
  // A number is returned as given, with no check against the number of names.
  if (auto n = TryStrToInt(text)) return *n;
  throw EConvertError("Invalid property element: " + std::string(text));
}

int EnumFromVariant(std::span<const std::string_view> names, const Variant& v) {
  if (v.IsText()) return EnumFromText(names, v.TextValue());
  return v.ToInteger();
}

}  // namespace o3prop_detail

}  // namespace kuvo
