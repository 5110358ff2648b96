#pragma once
// The INPUT of one event: named values in the order the client sent them.
// Names are compared without letter case (ASCII folding); a name may occur
// more than once, Add never looks for it, and every look-up finds the first
// entry with the name.
//
// A client decides how many entries an event has, so the list is compact:
// every name and every plain text value (varString, all that an event text
// gives) lies in one buffer, and an entry is a 16-byte record of where its
// name starts and how long its name and value are. An entry of a few bytes
// takes about its own size plus 16 bytes, not a string pair and a Variant
// each. Values of other kinds (a Boolean a handler sets, a wide text) are
// held apart as Variants. Names and TextAt give views into the buffer that
// last until the next change of the list; Values gives copies.
//
// No lock: a session's INPUT is used only under that session's lock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Variant.h"

namespace kuvo {

class TEventInput {
 public:
  // Names and texts are shorter than this.
  static constexpr size_t kMaxPart = UINT32_MAX;

  int Count() const { return static_cast<int>(entries_.size()); }
  // REQUIRES: 0 <= index < Count(); EListError otherwise.
  std::string_view Names(int index) const;
  Variant Values(int index) const;
  // The value's text when it is plain text (varString); nullopt otherwise.
  std::optional<std::string_view> TextAt(int index) const;
  // Index of the first entry with the name, -1 when there is none.
  int IndexOf(std::string_view name) const;

  // Appends a new entry (never replaces); returns its index. A name or a
  // text of 4 GiB or more is refused with EKuvoError.
  int Add(std::string_view name, const Variant& value);
  // Add for a plain text value, without making a Variant of it.
  int AddText(std::string_view name, std::string_view text);
  // A copy of the first entry's value; Unassigned when the name is missing.
  Variant GetValue(std::string_view name) const;
  // Replaces the first entry's value; does nothing when the name is missing.
  void SetValue(std::string_view name, const Variant& value);
  // REQUIRES: 0 <= index < Count(); EListError otherwise.
  void Delete(int index);
  // Empties the list and gives its memory back.
  void Clear();

  // Room for `entries` entries whose names and texts take `bytes` in all
  // (a list about to be filled); ShrinkToFit once it is filled gives back
  // what a generous estimate left unused.
  void Reserve(size_t entries, size_t bytes);
  void ShrinkToFit();
  // Heap bytes of the list's own buffers (what Variants of other kinds hold
  // besides their own size is not counted).
  size_t MemoryBytes() const;

 private:
  // The value of an entry with this size is a Variant in others_; the four
  // bytes after its name in text_ hold the Variant's index.
  static constexpr uint32_t kOther = UINT32_MAX;
  struct Entry {
    uint64_t offset;  // the name's first byte in text_; the value follows it
    uint32_t name_size;
    uint32_t value_size;  // kOther: the value is in others_
  };
  static_assert(sizeof(Entry) == 16);

  void CheckIndex(int index) const;
  bool InText(std::string_view part) const;  // a view into text_
  // Bytes of text_ the entry takes.
  static uint64_t Footprint(const Entry& entry);
  uint32_t OtherIndex(const Entry& entry) const;
  // Writes name and value at the end of text_ into entry (others_ gets a
  // value of another kind).
  void Place(Entry& entry, std::string_view name, const Variant* value, std::string_view text);
  // Forgets the storage of an entry's value (and name) before it is placed
  // anew or dropped.
  void Retire(const Entry& entry);
  // Rebuilds text_ and others_ without the bytes and Variants no entry uses
  // any more, once they are more than what the entries use.
  void CompactIfWasteful();

  std::string text_;
  std::vector<Entry> entries_;
  std::vector<Variant> others_;
  uint64_t dead_bytes_ = 0;  // bytes of text_ that no entry uses
  size_t dead_others_ = 0;   // Variants of others_ that no entry uses
};

}  // namespace kuvo
