#pragma once
// The fixed table of the 33 languages the system knows (ids 0 to 32) and the
// look-ups between two-letter codes and ids. Id 0 "Unilang" is the language of
// dictionary keys, id 1 "Unitext" a column of fallback texts.
//
// One process-wide list exists from static initialisation until
// FreeAvailableLanguageList (the end of the process, or a test); it is only
// read after it is built, so every thread reads it without a lock.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kuvo {

inline constexpr int kLanguageCount = 33;
inline constexpr uint8_t kLangUnilang = 0;
inline constexpr uint8_t kLangUnitext = 1;
inline constexpr uint8_t kLangEnglish = 2;

struct TAvailableLanguage {
  std::string code;      // two letters, or empty
  std::string dictName;  // the name followed by ":", as dictionaries know it
  std::string name;
  uint8_t id = 0;
};

class TAvailableLanguageList {
 public:
  // The 33 fixed rows in id order; fills LanguageNameTable.
  TAvailableLanguageList();

  const TAvailableLanguage& AddLanguage(std::string name, std::string code, uint8_t id);
  // First row whose code equals `code` without letter case; nullptr if none.
  const TAvailableLanguage* FindByCode(std::string_view code) const;
  const TAvailableLanguage* FindById(int id) const;
  int Count() const { return static_cast<int>(rows_.size()); }
  // REQUIRES: 0 <= index < Count(); EListError otherwise.
  const TAvailableLanguage& GetItem(int index) const;

 private:
  std::vector<TAvailableLanguage> rows_;
};

// The dictionary language names by id (at most 15 characters each); empty
// before the process-wide list is built.
const std::array<std::string, kLanguageCount>& LanguageNameTable();

// The process-wide list, or nullptr after it was freed.
const TAvailableLanguageList* AvailableLanguageList();
void CreateAvailableLanguageList();  // no-op when it exists
void FreeAvailableLanguageList();

// The id of the row with the code; `def` when the list does not exist, no row
// matches or anything fails. Never throws.
int LanguageIdByCode(std::string_view code, int def);
// The code of the row with the id; "" when no row has it or it has no code.
// Throws ELogicError "AvailableLanguageList is not assigned" without the list.
std::string LanguageCode(int id);

}  // namespace kuvo
