#pragma once
// One dictionary (TItemSession): columns, one word list per column and the
// entries that tie words of different columns together, read from a ".lgf"
// file (filer values: "MLstream", the column list, the entry list, one word
// list per column). 8-bit texts are Windows-1252 in the file and UTF-8 here.
//
// Thread safety: a dictionary is loaded once and then only read. LookupWord
// and the other const operations may run on any number of threads at once
// while nothing loads or edits the same dictionary; loading and editing
// REQUIRE that no look-up runs. The only shared state a look-up changes is
// the untranslated-words log, which guards itself.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DictionaryLists.h"
#include "StringList.h"

namespace kuvo {

class TQorReader;

// Who asked for a look-up; only the untranslated-words log reads it. Empty
// names are written as "Unknown" (parent, property) or "Nil" (class, object).
struct TLookupOrigin {
  std::string parentName;
  std::string className;
  std::string objectName;
  std::string propertyName;
};

class TItemSession {
 public:
  // The debug switch is on when a command-line parameter equals "-MLDEBUG"
  // (letter case ignored) when the dictionary is created.
  TItemSession();
  ~TItemSession();
  TItemSession(const TItemSession&) = delete;
  TItemSession& operator=(const TItemSession&) = delete;

  bool Modified() const { return modified_; }
  bool Debug() const { return debug_; }
  void SetDebug(bool on) { debug_ = on; }

  // ---- queries. A column is named by a TLanguage whose name must be one of the
  // dictionary's columns ("Language "%s" is not registered." otherwise) ----------
  const TLanguageList& Languages() const { return languages_; }
  int LanguageCount() const { return languages_.Count(); }
  int ItemCount() const { return static_cast<int>(items_.size()); }
  int WordCount(const TLanguage& column) const;
  // "Element with index "%s" not found." outside the column's word list.
  const std::string& GetWord(int wordIndex, const TLanguage& column) const;
  std::string GetItemWord(int itemIndex, const TLanguage& column) const;  // "" when none
  // The entry's word in the column; "" when the column is not one of the
  // dictionary's or the entry has no word there.
  std::string ItemWord(const TLanguageItem& item, const TLanguage& column) const;
  // No registration check: -1 / nullptr for a foreign column.
  int IndexOfWord(std::string_view word, const TLanguage& column) const;
  TLanguageItem* ItemOfWord(int wordIndex, const TLanguage& column) const;
  TLanguageItem* FindItem(std::string_view word, const TLanguage& column) const;
  TLanguageItem* GetItem(int itemIndex) const;  // nullptr outside the list
  int IndexOfItem(const TLanguageItem* item) const;
  // The first word, in list order, that begins with text (letter case
  // ignored). allColumns searches every column in column order, else only
  // `column`. itemIndex answers the entry index; otherwise the word index in
  // `column` (one column) or, across all columns, the found entry's word
  // index in `resultColumn`. -1 when nothing matches.
  int FindWordStart(std::string_view text, bool allColumns, bool itemIndex, const TLanguage& column,
                    const TLanguage& resultColumn) const;
  // Per language column: its caption, then "  word:count" for each run of
  // equal neighbouring words longer than one.
  void ListDuplicates(TStringList& out) const;

  // The look-up of one key from the source into the target column. Status
  // stOk with the target word, or stNo with the key (numbers and "$hex" keys
  // are never looked up; an empty key or source == target give the key with
  // stOk). A miss goes to the untranslated-words log when the debug switch
  // is on; a failure to write that log never fails the look-up.
  std::string LookupWord(const TLookupOrigin* origin, std::string_view key, TStatusTranslate& status,
                         const TLanguage& source, const TLanguage& target) const;

  // ---- editing (REQUIRES: no look-up runs on this dictionary) ------------------
  void CountUse(int itemIndex);
  int AddLanguage(const TLanguage& column);  // returns the column count
  void ModifyLanguage(const TLanguage& column, const TLanguage& newValues);
  void RemoveLanguage(const TLanguage& column);
  void ExchangeLanguages(int a, int b);
  void InsertLanguage(int position, const TLanguage& column);
  // One text per column in column order; empty texts give no word. nullptr
  // when every text is empty.
  TLanguageItem* AddItem(const std::vector<std::string>& texts);
  void DeleteItemsOfWord(std::string_view word, const TLanguage& column);
  void DeleteItemOfWord(int wordIndex, const TLanguage& column);
  void DeleteItem(int itemIndex);
  TLanguageItem* ReplaceWord(std::string_view word, const TLanguage& column, const std::vector<std::string>& texts);
  TLanguageItem* ReplaceItem(int itemIndex, const std::vector<std::string>& texts);
  TLanguageItem* ReplaceItemOfWord(int wordIndex, const TLanguage& column, const std::vector<std::string>& texts);
  void SetRemarks(int itemIndex, const std::vector<std::string>& texts);
  void ClearRemarks(int itemIndex);
  void ClearRemarksOfWord(int wordIndex, const TLanguage& column);
  void ClearItems();  // entries and words go, the columns stay
  void ClearAll();

  // ---- loading (REQUIRES: no look-up runs on this dictionary) -----------------
  // The stream readers take the whole file's bytes. They throw ELangException
  // "File  is not MultiLanguage dictinary." for a wrong first value, and the
  // codec's EReadError for a damaged stream.
  void LoadFromStream(std::string_view data);  // remark columns left out
  void LoadFromStreamAll(std::string_view data);
  void LoadFromStreamSelected(std::string_view data, std::vector<int> positions);
  void LoadFromStreamNamed(std::string_view data, const std::vector<std::string>& names);
  // False (nothing changed) when the file is not found; ELangException
  // "File <path> is not MultiLanguage dictinary." when it cannot be read, with
  // the columns read so far kept and no entries.
  bool LoadFromFile(const std::string& fileName);
  bool LoadFromFileAll(const std::string& fileName);
  bool LoadFromFileSelected(const std::string& fileName, std::vector<int> positions);
  bool LoadFromFileNamed(const std::string& fileName, const std::vector<std::string>& names);

 private:
  struct StreamColumns;
  int ColumnIndex(const TLanguage& column) const;  // "is not registered" when absent
  const TOneLangList& Words(int column) const { return *words_[static_cast<size_t>(column)]; }
  TOneLangList& Words(int column) { return *words_[static_cast<size_t>(column)]; }
  void Renumber();
  void InsertColumn(int position, const TLanguage& column);
  void InsertWord(TLanguageItem* item, int column, const std::string& word);
  void DeleteWord(int column, int position);
  void DeleteItemAt(int itemIndex);
  TLanguageItem* ItemAt(int itemIndex) const;
  void RebuildIndexes();
  void ReadStream(std::string_view data, const StreamColumns& keep, bool readAllLists);
  std::vector<int> ReadColumns(TQorReader& reader, const StreamColumns& keep);
  void ReadItems(TQorReader& reader, const std::vector<int>& columnOf);
  void ReadWordLists(TQorReader& reader, const std::vector<int>& columnOf, bool readAllLists);
  void AttachItems();
  template <class Read>
  bool LoadFile(const std::string& fileName, Read&& read);

  bool modified_ = false;
  bool debug_ = false;
  TLanguageList languages_;
  // words_[i] belongs to column i of languages_.
  std::vector<std::unique_ptr<TOneLangList>> words_;
  std::vector<std::unique_ptr<TLanguageItem>> items_;
};

// The file a dictionary name refers to: the name itself when it has a folder
// part and exists, else the program folder with the name part, else the name
// part in the current folder; "" when none exists.
std::string FindDictionaryFile(const std::string& fileName);

// Whether a key reads completely as a 32-bit integer literal (leading blanks,
// optional sign, decimal digits, or hex digits after "$", "x", "X", "0x",
// "0X"): such keys are never looked up.
bool IsIntegerKey(std::string_view key);

}  // namespace kuvo
