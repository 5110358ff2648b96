/*
 * Holds each entry as a 16-byte record pointing into one shared buffer, text_, which stores the
 * name followed by either the text value or a 4-byte index into others_. Adding always appends to
 * the buffer. Changing a value either overwrites it in place or places the entry anew, and the old
 * bytes and Variants are counted as dead. Once the dead outweigh the live, the list is rebuilt
 * from its live entries, so any change may move text_ and invalidate earlier views.
 */
#include "EventInput.h"

#include <cstring>

#include "Errors.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

// kMaxPart equals kOther (both UINT32_MAX), so a size of exactly UINT32_MAX must be refused or it
// would read back as the marker for a Variant value.
uint32_t CheckedSize(size_t size) {
  if (size >= TEventInput::kMaxPart)
    throw EKuvoError("An INPUT entry of " + std::to_string(size) + " bytes is too large");
  return static_cast<uint32_t>(size);
}

}  // namespace

void TEventInput::CheckIndex(int index) const {
  if (index < 0 || index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

// For example, a 5-byte name with a Variant value takes 5 + 4 = 9 bytes; with the text "abc" it
// takes 8.
uint64_t TEventInput::Footprint(const Entry& entry) {
  return uint64_t{entry.name_size} + (entry.value_size == kOther ? sizeof(uint32_t) : entry.value_size);
}

uint32_t TEventInput::OtherIndex(const Entry& entry) const {
  uint32_t index;
  // The index follows a name of any length, so it may be unaligned; memcpy reads it without an
  // aligned load.
  std::memcpy(&index, text_.data() + entry.offset + entry.name_size, sizeof index);
  return index;
}

std::string_view TEventInput::Names(int index) const {
  CheckIndex(index);
  const Entry& e = entries_[static_cast<size_t>(index)];
  return std::string_view(text_).substr(e.offset, e.name_size);
}

std::optional<std::string_view> TEventInput::TextAt(int index) const {
  CheckIndex(index);
  const Entry& e = entries_[static_cast<size_t>(index)];
  if (e.value_size == kOther) return std::nullopt;
  return std::string_view(text_).substr(e.offset + e.name_size, e.value_size);
}

Variant TEventInput::Values(int index) const {
  std::optional<std::string_view> text = TextAt(index);
  if (text) return Variant(std::string(*text));
  return others_[OtherIndex(entries_[static_cast<size_t>(index)])];
}

// This is a linear, case-folding scan that stops at the first match, so a later entry with the
// same name is reachable only by index.
int TEventInput::IndexOf(std::string_view name) const {
  const std::string_view text(text_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (SameText(text.substr(entries_[i].offset, entries_[i].name_size), name)) return static_cast<int>(i);
  }
  return -1;
}

bool TEventInput::InText(std::string_view part) const {
  // An empty view needs no copy even if its pointer lies in the buffer, so it counts as outside.
  return !part.empty() && part.data() >= text_.data() && part.data() < text_.data() + text_.size();
}

void TEventInput::Place(Entry& entry, std::string_view name, const Variant* value, std::string_view text) {
  // Appending to text_ may reallocate it. The recursive call gets owned copies that no longer lie
  // in text_, so it recurses at most once.
  if (InText(name) || InText(text)) {
    // Views into text_ itself (an entry placed anew) die when it grows.
    const std::string ownName(name), ownText(text);
    Place(entry, ownName, value, ownText);
    return;
  }
  entry.name_size = CheckedSize(name.size());
  entry.value_size = value ? kOther : CheckedSize(text.size());
  entry.offset = text_.size();
  text_ += name;
  if (!value) {
    text_ += text;
    return;
  }
  const uint32_t index = CheckedSize(others_.size());
  others_.push_back(*value);
  char bytes[sizeof index];
  std::memcpy(bytes, &index, sizeof index);
  text_.append(bytes, sizeof index);
}

int TEventInput::Add(std::string_view name, const Variant& value) {
  // A plain string goes into the buffer, not others_, so TextAt can return it as a view.
  if (value.VarType() == TVarType::varString) return AddText(name, value.TextValue());
  Entry entry{};
  Place(entry, name, &value, {});
  entries_.push_back(entry);
  return Count() - 1;
}

int TEventInput::AddText(std::string_view name, std::string_view text) {
  Entry entry{};
  Place(entry, name, nullptr, text);
  entries_.push_back(entry);
  return Count() - 1;
}

Variant TEventInput::GetValue(std::string_view name) const {
  int i = IndexOf(name);
  if (i < 0) return Variant();
  return Values(i);
}

void TEventInput::Retire(const Entry& entry) {
  dead_bytes_ += Footprint(entry);
  if (entry.value_size == kOther) {
    // The slot stays so other entries' stored indexes remain valid; only its contents are
    // released.
    others_[OtherIndex(entry)] = Variant();
    ++dead_others_;
  }
}

void TEventInput::SetValue(std::string_view name, const Variant& value) {
  const int i = IndexOf(name);
  if (i < 0) return;
  Entry& entry = entries_[static_cast<size_t>(i)];
  const bool plain = value.VarType() == TVarType::varString;
  // For example, setting "abcdef" to "ab" overwrites two bytes, sets value_size to 2 and adds 4
  // dead bytes. A change of kind or a longer text takes the last branch.
  if (plain && entry.value_size != kOther && value.TextValue().size() <= entry.value_size) {
    // In place: the value shrinks or keeps its size.
    const std::string& text = value.TextValue();
    text_.replace(entry.offset + entry.name_size, text.size(), text);
    dead_bytes_ += entry.value_size - text.size();
    entry.value_size = static_cast<uint32_t>(text.size());
  } else if (!plain && entry.value_size == kOther) {
    others_[OtherIndex(entry)] = value;
  } else {
    // Place rewrites entry, so the old record is copied first; Names(i) views text_ and is copied
    // inside Place.
    const Entry old = entry;
    Place(entry, Names(i), plain ? nullptr : &value, plain ? std::string_view(value.TextValue()) : "");
    Retire(old);
  }
  CompactIfWasteful();
}

void TEventInput::Delete(int index) {
  CheckIndex(index);
  Retire(entries_[static_cast<size_t>(index)]);
  entries_.erase(entries_.begin() + index);
  CompactIfWasteful();
}

void TEventInput::Clear() {
  // Swapping with empty containers releases their capacity, which clear() would keep.
  std::string().swap(text_);
  std::vector<Entry>().swap(entries_);
  std::vector<Variant>().swap(others_);
  dead_bytes_ = 0;
  dead_others_ = 0;
}

void TEventInput::Reserve(size_t entries, size_t bytes) {
  entries_.reserve(entries);
  text_.reserve(bytes);
}

void TEventInput::ShrinkToFit() {
  // Shrinks only when the slack exceeds an eighth of the size, sparing a reallocation for small
  // slack.
  if (entries_.capacity() - entries_.size() > entries_.size() / 8) entries_.shrink_to_fit();
  if (text_.capacity() - text_.size() > text_.size() / 8) text_.shrink_to_fit();
}

size_t TEventInput::MemoryBytes() const {
  // A short text_ lies inside the object (no heap).
  const size_t text = text_.capacity() > std::string().capacity() ? text_.capacity() + 1 : 0;
  return text + entries_.capacity() * sizeof(Entry) + others_.capacity() * sizeof(Variant);
}

void TEventInput::CompactIfWasteful() {
  // For example, a 100-byte buffer with 60 dead bytes compacts, since 60 > 40. Re-adding the live
  // entries renumbers others_.
  if (dead_bytes_ <= text_.size() - dead_bytes_ && dead_others_ <= others_.size() - dead_others_) return;
  TEventInput fresh;
  fresh.Reserve(entries_.size(), text_.size() - dead_bytes_);
  for (int i = 0; i < Count(); ++i) {
    std::optional<std::string_view> text = TextAt(i);
    if (text) {
      fresh.AddText(Names(i), *text);
    } else {
      fresh.Add(Names(i), others_[OtherIndex(entries_[static_cast<size_t>(i)])]);
    }
  }
  *this = std::move(fresh);
}

}  // namespace kuvo
