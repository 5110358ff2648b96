#pragma once
// The process-wide entry to translation: the main translation object (program
// texts and object names), the database translation object (database values),
// translation between language ids, and the identifier form that marks texts
// the dictionaries do not translate.
//
// Thread safety: StartTranslation, StopTranslation, SetMainDictionaryFile and
// SetDbDictionaryFile run at start-up and shut-down, while no session
// translates (they serialise among themselves). Everything else runs on any
// thread without a lock of its own; the translation objects are only read
// between start and stop.
#include <cstdint>
#include <string>
#include <string_view>

#include "DictionaryLists.h"

namespace kuvo {

class TMultiLanguage;

// Creates the main translation object (AllFind on, no file, main language
// "Unilang:"). "ML" as the one command-line parameter also creates an empty
// "lng.log" in the current folder, kept open until the stop. A second start
// while started changes nothing. A failure leaves no object and is raised.
void StartTranslation();
// Releases both translation objects and the dictionaries they were last given,
// closes "lng.log" and forgets the cached program texts.
void StopTranslation();

// nullptr before the start, after the stop, and (database) until a database
// dictionary was set.
TMultiLanguage* MainTranslation();
TMultiLanguage* DbTranslation();
// Loads a dictionary into the main object; nothing when it does not exist.
void SetMainDictionaryFile(const std::string& fileName);
// Creates the database object on the first call (AllFind on), then loads the
// dictionary into it.
void SetDbDictionaryFile(const std::string& fileName);

uint8_t MainLanguageId();     // 0 ("Unilang")
// The dictionary language name of an id; "" outside the language table.
const std::string& LanguageDictName(int id);

// The key translated from one language id into another by the main object.
// A text not translated comes back in identifier form; "_-" becomes "-".
// Without the main object: the default unchanged. Raises what the dictionaries
// raise.
std::string TranslateByKey(std::string_view key, const std::string& defaultText, int sourceId, int targetId);
std::string TranslateByLangIds(std::string_view key, const std::string& defaultText, TStatusTranslate& status,
                               int sourceId, int targetId);
std::string TranslateByLangNames(std::string_view key, const std::string& defaultText, TStatusTranslate& status,
                                 std::string_view sourceName, std::string_view targetName);

// Blanks become "_"; a text without blanks that is not empty and does not
// begin with "_" gets "_" in front: "Save as" -> "Save_as", "Save" -> "_Save".
std::string MakeIdentifier(std::string_view text);

}  // namespace kuvo
