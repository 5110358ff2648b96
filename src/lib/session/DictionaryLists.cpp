/*
 * Implements the dictionary's building blocks: a column list searched by name with letter case
 * ignored, per-column word lists that keep each word beside a pointer to its owning entry in two
 * parallel vectors, and entries that store one word position per column. Word lists answer IndexOf
 * from an optional hash of first occurrences that every change of the words drops, and answer Find
 * by binary search over the stored order. Bad indexes throw in most methods, but Item and Position
 * return nullptr or -1 instead.
 */
#include "DictionaryLists.h"

#include <algorithm>

#include "StrUtils.h"

namespace kuvo {

void ThrowLanguageNotRegistered(std::string_view name) {
  throw ELangException("Language \"" + std::string(name) + "\" is not registered.");
}

// ---- TLanguage ------------------------------------------------------------------------------------

void TLanguage::Assign(const TLanguage& other) {
  name = other.name;
  caption = other.caption;
  tag = other.tag;
  visible = other.visible;
  remark = other.remark;
  columnPosition = other.columnPosition;
  displayPosition = other.displayPosition;
}

// ---- TLanguageList ----------------------------------------------------------------------------------

int TLanguageList::IndexOf(std::string_view name) const {
  // The first name that matches with ASCII letter case ignored wins.
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (SameText(columns_[i]->name, name)) return static_cast<int>(i);
  }
  return -1;
}

TLanguage* TLanguageList::FindLanguage(std::string_view name) const {
  int i = IndexOf(name);
  return i < 0 ? nullptr : columns_[static_cast<size_t>(i)].get();
}

void TLanguageList::Insert(int index, std::unique_ptr<TLanguage> column) {
  // index may equal Count(), which appends.
  if (index < 0 || index > Count()) throw EListError("List index out of bounds (" + IntToStr(index) + ")");
  columns_.insert(columns_.begin() + index, std::move(column));
}

void TLanguageList::Delete(int index) {
  if (!IsValidIndex(index)) throw EListError("List index out of bounds (" + IntToStr(index) + ")");
  columns_.erase(columns_.begin() + index);
}

// No bounds check here; ExchangeLanguages validates both indexes before calling.
void TLanguageList::Exchange(int a, int b) { std::swap(columns_[static_cast<size_t>(a)], columns_[static_cast<size_t>(b)]); }

// ---- TOneLangList -------------------------------------------------------------------------------------

const std::string& TOneLangList::Word(int index) const {
  if (index < 0 || index >= Count())
    throw ELangException("Element with index \"" + IntToStr(index) + "\" not found.");
  return words_[static_cast<size_t>(index)];
}

TLanguageItem* TOneLangList::Item(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return items_[static_cast<size_t>(index)];
}

void TOneLangList::SetItem(int index, TLanguageItem* item) {
  if (index < 0 || index >= Count())
    throw ELangException("Element with index \"" + IntToStr(index) + "\" not found.");
  items_[static_cast<size_t>(index)] = item;
}

int TOneLangList::IndexOf(std::string_view word) const {
  // Both paths give the first occurrence, because BuildIndex keeps the earliest index for
  // duplicate words.
  if (indexed_) {
    auto it = first_.find(word);
    return it == first_.end() ? -1 : it->second;
  }
  for (size_t i = 0; i < words_.size(); ++i) {
    if (words_[i] == word) return static_cast<int>(i);
  }
  return -1;
}

// Example over a, b, b, d: "b" gives index 1 and true, "c" gives 3 and false. The answer is only
// meaningful while the stored order is byte order.
bool TOneLangList::Find(std::string_view word, int& index) const {
  // Lower bound by bytes: the first equal word, or the insertion place.
  int lo = 0;
  int hi = Count();
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (std::string_view(words_[static_cast<size_t>(mid)]) < word) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  index = lo;
  return lo < Count() && words_[static_cast<size_t>(lo)] == word;
}

void TOneLangList::Append(std::string word) {
  // Dropped before any change because first_ holds views into words_, which insertion or
  // reallocation can invalidate.
  DropIndex();
  words_.push_back(std::move(word));
  items_.push_back(nullptr);
}

void TOneLangList::Insert(int index, std::string word, TLanguageItem* item) {
  if (index < 0 || index > Count()) throw EListError("List index out of bounds (" + IntToStr(index) + ")");
  DropIndex();
  words_.insert(words_.begin() + index, std::move(word));
  items_.insert(items_.begin() + index, item);
}

void TOneLangList::Delete(int index) {
  if (index < 0 || index >= Count())
    throw ELangException("Element with index \"" + IntToStr(index) + "\" not found.");
  DropIndex();
  words_.erase(words_.begin() + index);
  items_.erase(items_.begin() + index);
}

void TOneLangList::Clear() {
  DropIndex();
  words_.clear();
  items_.clear();
}

void TOneLangList::BuildIndex() {
  DropIndex();
  first_.reserve(words_.size());
  // try_emplace leaves an existing key alone, so duplicate words map to their first position.
  for (size_t i = 0; i < words_.size(); ++i) first_.try_emplace(words_[i], static_cast<int>(i));
  indexed_ = true;
}

// ---- TLanguageItem --------------------------------------------------------------------------------------

int32_t TLanguageItem::Position(int column) const {
  if (column < 0 || column >= Count()) return -1;
  return positions_[static_cast<size_t>(column)];
}

void TLanguageItem::SetPosition(int column, int32_t position) {
  if (column < 0 || column >= Count()) throw EListError("List index out of bounds (" + IntToStr(column) + ")");
  positions_[static_cast<size_t>(column)] = position;
}

bool TLanguageItem::HasWords() const {
  // -1 is the only marker for no word, so an entry whose positions are all -1 has no words.
  return std::any_of(positions_.begin(), positions_.end(), [](int32_t p) { return p != -1; });
}

}  // namespace kuvo
