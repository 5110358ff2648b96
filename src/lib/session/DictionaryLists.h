#pragma once
// The building blocks of a dictionary: a column (TLanguage), the list of
// columns (TLanguageList), the word list of one column (TOneLangList) and one
// entry that ties the words of several columns together (TLanguageItem).
//
// None of these classes is synchronised. A dictionary is filled once and then
// only read; readers on several threads may share it as long as nobody edits
// it at the same time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Errors.h"

namespace kuvo {

// Every dictionary and translation error.
class ELangException : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

// The outcome of a translation: found in the searched dictionary, not found,
// or found while searching every loaded dictionary.
enum class TStatusTranslate : uint8_t { stOk = 0, stNo = 1, stOther = 2 };

// "Language "<name>" is not registered."
[[noreturn]] void ThrowLanguageNotRegistered(std::string_view name);

// One column of a dictionary: a language, or a column of remarks.
struct TLanguage {
  std::string name;     // the key the column is found by (letter case ignored)
  std::string caption;
  std::string tag;      // written in front of keys in the untranslated-words log
  int32_t columnPosition = 0;
  bool visible = true;
  bool remark = false;
  int32_t displayPosition = -1;  // computed by the dictionary
  int32_t width = 140;
  bool further = false;

  // Copies name, caption, tag, the visible and remark flags, the column
  // position and the display position (not the width, not the further flag).
  void Assign(const TLanguage& other);
};

// The columns of one dictionary in column order, each owned by the list.
// Look-ups by name ignore letter case (ASCII).
class TLanguageList {
 public:
  int Count() const { return static_cast<int>(columns_.size()); }
  bool IsValidIndex(int index) const { return index >= 0 && index < Count(); }
  // REQUIRES: IsValidIndex(index).
  TLanguage& Item(int index) const { return *columns_[static_cast<size_t>(index)]; }
  int IndexOf(std::string_view name) const;  // -1 when absent
  TLanguage* FindLanguage(std::string_view name) const;
  bool HasLanguage(std::string_view name) const { return IndexOf(name) >= 0; }

  void Insert(int index, std::unique_ptr<TLanguage> column);
  void Delete(int index);
  void Exchange(int a, int b);
  void Clear() { columns_.clear(); }

 private:
  std::vector<std::unique_ptr<TLanguage>> columns_;
};

class TLanguageItem;

// The words of one column in stored order, each with the entry that owns it
// (nullptr while loading). Duplicates are allowed. IndexOf finds the first
// exactly equal word (bytes, letter case counts) without relying on the
// order; Find is a binary search over the stored order, which only the
// editing operations use.
//
// IndexOf is answered from a hash index of first occurrences while the index
// is current; any change of the words drops it, and BuildIndex (after
// loading, after an edit) makes it again. Without it IndexOf scans.
class TOneLangList {
 public:
  int Count() const { return static_cast<int>(words_.size()); }
  // "Element with index "<n>" not found." outside the list.
  const std::string& Word(int index) const;
  TLanguageItem* Item(int index) const;  // nullptr outside the list
  void SetItem(int index, TLanguageItem* item);

  int IndexOf(std::string_view word) const;
  // True when found; index is the first equal word's position or the place
  // where the word would be inserted.
  bool Find(std::string_view word, int& index) const;

  void Append(std::string word);  // loading: no entry attached yet
  void Insert(int index, std::string word, TLanguageItem* item);
  void Delete(int index);
  void Clear();
  void BuildIndex();

 private:
  void DropIndex() {
    first_.clear();
    indexed_ = false;
  }
  std::vector<std::string> words_;
  std::vector<TLanguageItem*> items_;  // not owned: entries belong to the dictionary
  // Views into words_; valid only while indexed_ (words_ unchanged since).
  std::unordered_map<std::string_view, int> first_;
  bool indexed_ = false;
};

// One entry: the position of its word in each column's word list, -1 where it
// has none. Owned by its dictionary.
class TLanguageItem {
 public:
  TLanguageItem() = default;

  int Count() const { return static_cast<int>(positions_.size()); }
  void AppendPositions(int n) { positions_.insert(positions_.end(), static_cast<size_t>(n), -1); }
  // -1 for a column index outside the list.
  int32_t Position(int column) const;
  // EListError for a column index outside the list.
  void SetPosition(int column, int32_t position);
  void InsertPosition(int column) { positions_.insert(positions_.begin() + column, -1); }
  void DeletePosition(int column) { positions_.erase(positions_.begin() + column); }
  void ExchangePositions(int a, int b) { std::swap(positions_[static_cast<size_t>(a)], positions_[static_cast<size_t>(b)]); }
  bool HasWords() const;

 private:
  std::vector<int32_t> positions_;
};

}  // namespace kuvo
