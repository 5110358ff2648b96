/*
 * Builds the process-wide language list during static initialisation. The constructor appends the
 * 33 fixed rows in id order, each with a dictionary name made by adding ":" to its name, then
 * copies those names, cut to 15 characters, into the name table. The list and the table sit in
 * function-local statics, so they exist whatever order other files initialise in. Look-ups by code
 * or id scan the rows in order.
 */
#include "LanguageTable.h"

#include "Errors.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

struct FixedRow {
  const char* name;
  const char* code;
};

// Names must match the language names inside dictionary files byte for byte.
constexpr FixedRow kFixedRows[kLanguageCount] = {
    {"Unilang", ""},     {"Unitext", ""},     {"English", "en"},    {"German", "de"},
    {"Russian", "ru"},   {"French", "fr"},    {"Spanish", "es"},    {"Belarus", ""},
    {"Israel", ""},      {"Italian", "it"},   {"Chinese", "zh"},    {"Finnish", "fi"},
    {"Japanese", "ja"},  {"Swedish", "sv"},   {"Czech", "cs"},      {"remUser1", ""},
    {"remUser2", ""},    {"Bulgarian", "bg"}, {"Danish", "da"},     {"Estonian", "et"},
    {"Greek", "el"},     {"Hungarian", "hu"}, {"Irish", "ga"},      {"Icelandic", "is"},
    {"Lithuanian", "lt"}, {"Luxembourgish", "lu"}, {"Dutch", "nl"}, {"Polish", "pl"},
    {"Portuguese", "pt"}, {"Romanian", "ro"}, {"Slovenian", "sl"},  {"Slovak", "sk"},
    {"Turkish", "tr"},
};

// For example, "Luxembourgish:" has 14 characters and stays whole.
constexpr size_t kDictNameMax = 15;

std::array<std::string, kLanguageCount>& NameTable() {
  static std::array<std::string, kLanguageCount> table;
  return table;
}

std::unique_ptr<TAvailableLanguageList>& ListHolder() {
  static std::unique_ptr<TAvailableLanguageList> list;
  return list;
}

// Built at static initialisation, before main and before any thread starts.
[[maybe_unused]] const bool kListBuilt = (CreateAvailableLanguageList(), true);

}  // namespace

TAvailableLanguageList::TAvailableLanguageList() {
  rows_.reserve(kLanguageCount);
  for (int id = 0; id < kLanguageCount; ++id)
    AddLanguage(kFixedRows[id].name, kFixedRows[id].code, static_cast<uint8_t>(id));
  // Indexing by row.id relies on each fixed id lying below kLanguageCount.
  for (const auto& row : rows_) NameTable()[row.id] = row.dictName.substr(0, kDictNameMax);
}

const TAvailableLanguage& TAvailableLanguageList::AddLanguage(std::string name, std::string code,
                                                              uint8_t id) {
  std::string dictName = name + ":";
  rows_.push_back(TAvailableLanguage{std::move(code), std::move(dictName), std::move(name), id});
  // The reference points into rows_; a later push_back that grows the vector past its reserved
  // size invalidates it.
  return rows_.back();
}

const TAvailableLanguage* TAvailableLanguageList::FindByCode(std::string_view code) const {
  for (const auto& row : rows_) {
    if (SameText(row.code, code)) return &row;
  }
  return nullptr;
}

const TAvailableLanguage* TAvailableLanguageList::FindById(int id) const {
  for (const auto& row : rows_) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

const TAvailableLanguage& TAvailableLanguageList::GetItem(int index) const {
  if (index < 0 || index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return rows_[static_cast<size_t>(index)];
}

const std::array<std::string, kLanguageCount>& LanguageNameTable() { return NameTable(); }

const TAvailableLanguageList* AvailableLanguageList() { return ListHolder().get(); }

void CreateAvailableLanguageList() {
  // A second call keeps the existing list and does not rebuild the name table.
  if (!ListHolder()) ListHolder() = std::make_unique<TAvailableLanguageList>();
}

// Afterwards LanguageIdByCode returns its default and LanguageCode throws; the name table keeps
// its texts.
void FreeAvailableLanguageList() { ListHolder().reset(); }

int LanguageIdByCode(std::string_view code, int def) {
  // The try keeps any exception from FindByCode or SameText inside this function.
  try {
    const TAvailableLanguageList* list = AvailableLanguageList();
    if (!list) return def;
    const TAvailableLanguage* row = list->FindByCode(code);
    return row ? row->id : def;
  } catch (...) {
    return def;
  }
}

std::string LanguageCode(int id) {
  const TAvailableLanguageList* list = AvailableLanguageList();
  if (!list) throw ELogicError("AvailableLanguageList is not assigned");
  const TAvailableLanguage* row = list->FindById(id);
  // For example, id 0 "Unilang" has an empty code, so it yields "" just as an unknown id does.
  return row ? row->code : std::string();
}

}  // namespace kuvo
