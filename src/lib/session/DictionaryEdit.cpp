// TItemSession: the editing operations that dictionary tools use. Every one of
// them keeps the invariants: column i, word list i and position i of every
// entry belong together, and every word belongs to exactly one entry whose
// position points back at it. Edits drop the look-up index of the word lists
// they touch; look-ups then scan until the next load.
#include <algorithm>

#include "Dictionary.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

std::string ItemIndexText(int index) { return "Element with index \"" + IntToStr(index) + "\" not found."; }

}  // namespace

// Like GetItem, but it throws "Element with index ... not found." instead of returning nullptr;
// the editing steps that need an existing entry go through it.
TLanguageItem* TItemSession::ItemAt(int itemIndex) const {
  TLanguageItem* item = GetItem(itemIndex);
  if (!item) throw ELangException(ItemIndexText(itemIndex));
  return item;
}

// Column positions follow list order; display positions count visible language columns and visible
// remark columns separately, and hidden ones get -1. Example: visible language, visible remark,
// hidden language, visible language give 0, 0, -1, 1.
void TItemSession::Renumber() {
  int languages = 0;
  int remarks = 0;
  for (int i = 0; i < LanguageCount(); ++i) {
    TLanguage& column = languages_.Item(i);
    column.columnPosition = i;
    if (!column.visible) {
      column.displayPosition = -1;
    } else {
      column.displayPosition = column.remark ? remarks++ : languages++;
    }
  }
}

// The column list, the word lists and every entry's positions all grow at the same index, so
// column i, word list i and position i stay together; existing entries get -1 in the new column.
void TItemSession::InsertColumn(int position, const TLanguage& column) {
  languages_.Insert(position, std::make_unique<TLanguage>(column));
  words_.insert(words_.begin() + position, std::make_unique<TOneLangList>());
  for (auto& item : items_) item->InsertPosition(position);
  Renumber();
  modified_ = true;
}

// Find gives the lower-bound place, which keeps the list in byte order. Entries pointing at that
// place or later move up by one before the insert, so they still point at their words: with words
// a, c and b inserted, place is 1 and the entry of c goes from 1 to 2. Entries with -1 are
// untouched because place is never negative.
void TItemSession::InsertWord(TLanguageItem* item, int column, const std::string& word) {
  TOneLangList& words = Words(column);
  int place = 0;
  words.Find(word, place);
  for (auto& other : items_) {
    int32_t p = other->Position(column);
    if (p >= place) other->SetPosition(column, p + 1);
  }
  words.Insert(place, word, item);
  item->SetPosition(column, place);
}

// The reverse of InsertWord: the owner of the deleted word gets -1 and later positions move down
// by one.
void TItemSession::DeleteWord(int column, int position) {
  Words(column).Delete(position);
  for (auto& item : items_) {
    int32_t p = item->Position(column);
    if (p == position) {
      item->SetPosition(column, -1);
    } else if (p > position) {
      item->SetPosition(column, p - 1);
    }
  }
}

// Deleting the entry's words first removes the word lists' pointers to it before erase destroys
// the entry.
void TItemSession::DeleteItemAt(int itemIndex) {
  TLanguageItem* item = ItemAt(itemIndex);
  for (int c = 0; c < LanguageCount(); ++c) {
    int32_t p = item->Position(c);
    if (p >= 0) DeleteWord(c, p);
  }
  items_.erase(items_.begin() + itemIndex);
  modified_ = true;
}

// ---- columns ------------------------------------------------------------------------------------------

int TItemSession::AddLanguage(const TLanguage& column) {
  // A name already present (letter case ignored) is skipped without error; the column count is
  // returned either way.
  if (!languages_.HasLanguage(column.name)) InsertColumn(LanguageCount(), column);
  return LanguageCount();
}

void TItemSession::InsertLanguage(int position, const TLanguage& column) {
  // Positions from 0 to LanguageCount() are accepted, and the last one appends; a duplicate name
  // or any other position does nothing.
  if (languages_.HasLanguage(column.name) || position < 0 || position > LanguageCount()) return;
  InsertColumn(position, column);
}

void TItemSession::ModifyLanguage(const TLanguage& column, const TLanguage& newValues) {
  TLanguage& target = languages_.Item(ColumnIndex(column));
  target.name = newValues.name;
  target.caption = newValues.caption;
  target.tag = newValues.tag;
  target.visible = newValues.visible;
  target.remark = newValues.remark;
  target.further = newValues.further;
  Renumber();
  modified_ = true;
}

void TItemSession::RemoveLanguage(const TLanguage& column) {
  const int c = ColumnIndex(column);
  languages_.Delete(c);
  words_.erase(words_.begin() + c);
  // Entries whose only word was in the removed column are dropped as well.
  for (auto& item : items_) item->DeletePosition(c);
  std::erase_if(items_, [](const std::unique_ptr<TLanguageItem>& item) { return !item->HasWords(); });
  Renumber();
  modified_ = true;
}

void TItemSession::ExchangeLanguages(int a, int b) {
  // Both indexes are checked before anything moves, so a bad index leaves everything unchanged;
  // the message reads like "Language "Number 7" is not registered."
  for (int index : {a, b}) {
    if (!languages_.IsValidIndex(index)) ThrowLanguageNotRegistered("Number " + IntToStr(index));
  }
  languages_.Exchange(a, b);
  std::swap(words_[static_cast<size_t>(a)], words_[static_cast<size_t>(b)]);
  for (auto& item : items_) item->ExchangePositions(a, b);
  Renumber();
  modified_ = true;
}

// ---- entries ------------------------------------------------------------------------------------------

TLanguageItem* TItemSession::AddItem(const std::vector<std::string>& texts) {
  if (static_cast<int>(texts.size()) != LanguageCount()) throw ELangException("Word not found. Operation aborted.");
  // All-empty texts add nothing and give nullptr, so no entry without words is created.
  if (std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return t.empty(); })) return nullptr;
  auto item = std::make_unique<TLanguageItem>();
  item->AppendPositions(LanguageCount());
  for (int c = 0; c < LanguageCount(); ++c) {
    // The new entry is not yet in items_ while its words are inserted, so InsertWord's shifting
    // never touches it; its own position is set directly.
    if (!texts[static_cast<size_t>(c)].empty()) InsertWord(item.get(), c, texts[static_cast<size_t>(c)]);
  }
  items_.push_back(std::move(item));
  modified_ = true;
  return items_.back().get();
}

void TItemSession::DeleteItem(int itemIndex) { DeleteItemAt(itemIndex); }

void TItemSession::DeleteItemOfWord(int wordIndex, const TLanguage& column) {
  const int c = ColumnIndex(column);
  TLanguageItem* item = Words(c).Item(wordIndex);
  if (!item) throw ELangException(ItemIndexText(wordIndex));
  DeleteItemAt(IndexOfItem(item));
}

// Each pass finds the first remaining copy by binary search and removes it, either with its whole
// entry or, for a word without an entry, on its own; the loop ends when Find no longer sees the
// word.
void TItemSession::DeleteItemsOfWord(std::string_view word, const TLanguage& column) {
  const int c = ColumnIndex(column);
  int place = 0;
  while (Words(c).Find(word, place)) {
    if (TLanguageItem* item = Words(c).Item(place)) {
      DeleteItemAt(IndexOfItem(item));
    } else {
      DeleteWord(c, place);
      modified_ = true;
    }
  }
}

TLanguageItem* TItemSession::ReplaceWord(std::string_view word, const TLanguage& column,
                                         const std::vector<std::string>& texts) {
  DeleteItemsOfWord(word, column);
  return AddItem(texts);
}

TLanguageItem* TItemSession::ReplaceItem(int itemIndex, const std::vector<std::string>& texts) {
  DeleteItem(itemIndex);
  return AddItem(texts);
}

TLanguageItem* TItemSession::ReplaceItemOfWord(int wordIndex, const TLanguage& column,
                                               const std::vector<std::string>& texts) {
  DeleteItemOfWord(wordIndex, column);
  return AddItem(texts);
}

void TItemSession::CountUse(int itemIndex) {
  // The column is found by name with letter case ignored; without such a column the call does
  // nothing, not even an index check.
  const int c = languages_.IndexOf("STATISTICS");
  if (c < 0) return;
  TLanguageItem* item = ItemAt(itemIndex);
  int32_t count = 1;
  if (int32_t p = item->Position(c); p >= 0) {
    // The count is stored as the entry's word: " 4" gives 5, and a non-number counts as 0 and
    // gives 1. The old word is deleted and the new one inserted, so the list keeps its byte order,
    // in which "10" sorts before "9".
    count = StrToIntDef(Trim(Words(c).Word(p)), 0) + 1;
    DeleteWord(c, p);
  }
  InsertWord(item, c, IntToStr(count));
  modified_ = true;
}

// ---- remarks ------------------------------------------------------------------------------------------

void TItemSession::SetRemarks(int itemIndex, const std::vector<std::string>& texts) {
  // Texts beyond the given list count as empty, so the list may be shorter than the column list.
  auto textOf = [&](int c) { return c < static_cast<int>(texts.size()) ? texts[static_cast<size_t>(c)] : ""; };
  bool any = false;
  for (int c = 0; c < LanguageCount(); ++c) any = any || (languages_.Item(c).remark && !textOf(c).empty());
  // At least one remark column must get a non-empty text, and this is checked before the entry
  // index.
  if (!any) throw ELangException("Remark not found. Operation aborted.");
  TLanguageItem* item = ItemAt(itemIndex);
  for (int c = 0; c < LanguageCount(); ++c) {
    if (!languages_.Item(c).remark) continue;
    // The old remark goes with its word, so no word is left without an entry.
    if (int32_t p = item->Position(c); p >= 0) DeleteWord(c, p);
    if (!textOf(c).empty()) InsertWord(item, c, textOf(c));
  }
  modified_ = true;
}

void TItemSession::ClearRemarks(int itemIndex) {
  TLanguageItem* item = ItemAt(itemIndex);
  for (int c = 0; c < LanguageCount(); ++c) {
    if (!languages_.Item(c).remark) continue;
    if (int32_t p = item->Position(c); p >= 0) DeleteWord(c, p);
  }
  modified_ = true;
}

void TItemSession::ClearRemarksOfWord(int wordIndex, const TLanguage& column) {
  const int c = languages_.IndexOf(column.name);
  // Any column may be named here, not only a remark column, and the message differs from the one
  // ColumnIndex gives.
  if (c < 0) throw ELangException("Remark \"" + column.name + "\" is not registered.");
  TLanguageItem* item = Words(c).Item(wordIndex);
  if (!item) throw ELangException(ItemIndexText(wordIndex));
  ClearRemarks(IndexOfItem(item));
}

// ---- clearing -----------------------------------------------------------------------------------------

void TItemSession::ClearItems() {
  // Entries go first; the word lists, which still hold pointers to them, are emptied right after.
  items_.clear();
  for (auto& words : words_) words->Clear();
  modified_ = true;
}

void TItemSession::ClearAll() {
  ClearItems();
  words_.clear();
  languages_.Clear();
}

void TItemSession::RebuildIndexes() {
  // Restores the hash index that every edit drops, so IndexOf stops scanning.
  for (auto& words : words_) words->BuildIndex();
}

}  // namespace kuvo
