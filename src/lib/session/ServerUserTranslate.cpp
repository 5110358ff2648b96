// TServerUser: the session's translation operations and message boxes.
// REQUIRES for all of them: the session lock held (they read the session's
// language and its dictionary-cache index).
#include "LanguageTable.h"
#include "MessageBox.h"
#include "MultiLanguage.h"
#include "ServerUser.h"
#include "SessionGuard.h"
#include "SrcCache.h"
#include "StrUtils.h"
#include "TranslationService.h"

namespace kuvo {

// Returns defaultText unchanged when there is no main translation or the session already uses the
// source language. Otherwise it looks up "SRC." plus the word in the cached dictionary at this
// session's cache index. Any exception is logged and also yields defaultText.
std::string TServerUser::DictionaryWord(const std::string& word, const std::string& defaultText) {
  try {
    if (!MainTranslation() || language_id_ == source_language_id_) return defaultText;
    // The key is built in a buffer of the thread, so that a cached word costs
    // no allocation but its result.
    thread_local std::string key;
    // assign and append reuse the capacity kept from earlier calls on the thread; for example, the
    // word "Save" gives the key "SRC.Save".
    key.assign("SRC.");
    key.append(word);
    return DBSrcCash().Translate(dictionary_cache_index_, key, defaultText, source_language_id_, language_id_);
  } catch (...) {
    LogSessionError("DictionaryWord", CurrentExceptionMessage());
  }
  return defaultText;
}

// Has the same gating and fallback as DictionaryWord, but goes through TranslateByKey with the key
// "OBJ." plus the name rather than through the dictionary cache.
std::string TServerUser::OBJDictionaryWord(const std::string& name, const std::string& defaultText) {
  try {
    if (!MainTranslation() || language_id_ == source_language_id_) return defaultText;
    return TranslateByKey("OBJ." + name, defaultText, source_language_id_, language_id_);
  } catch (...) {
    LogSessionError("TServerUser.OBJDictionaryWord", CurrentExceptionMessage());
  }
  return defaultText;
}

// Translates a database value through the DB translation object under the key
// "DB.<table>.<value>", so table "Status" and value "Open" give "DB.Status.Open". The dictionary
// names come from MainLanguageId() and the session language; with no DB translation, or with
// matching languages, the value itself comes back.
std::string TServerUser::DBDictionaryWord(const std::string& table, const std::string& value) {
  try {
    TMultiLanguage* db = DbTranslation();
    if (!db || language_id_ == source_language_id_) return value;
    TStatusTranslate status = TStatusTranslate::stNo;
    return db->Translate(nullptr, "DB." + table + "." + value, value, status, LanguageDictName(MainLanguageId()),
                         LanguageDictName(language_id_));
  } catch (...) {
    LogSessionError("TServerUser.DBDictionaryWord", CurrentExceptionMessage());
  }
  return value;
}

// The word is both the key and the default, so a word with no entry comes back as it is. Unlike
// the methods above, nothing here catches exceptions.
std::string TServerUser::TranslateWord(const std::string& word, uint8_t sourceId, uint8_t targetId) {
  if (!MainTranslation()) return word;
  return TranslateByKey(word, word, sourceId, targetId);
}

// Translates from kLangUnitext into the session language, keyed by MakeWordKey(text). Through
// TranslateWord, that key is also what comes back when there is no entry.
std::string TServerUser::TranslateText(const std::string& text) {
  return TranslateWord(MakeWordKey(text), kLangUnitext, language_id_);
}

// ---- message boxes ------------------------------------------------------------------------------

void TServerUser::TranslateMessageTexts(const std::string& messageId, std::string& title, std::string& text,
                                        std::string& checkText, std::string& buttons, uint8_t flags) {
  // The current value is passed as the default, so a text with no dictionary entry keeps its
  // value.
  auto translate = [&](const std::string& key, std::string& value) {
    value = TranslateByKey(key, value, source_language_id_, language_id_);
  };
  // Bit 0x01 selects the title, 0x02 the text (only when messageId is not empty) and 0x04 the
  // check text. With flags 0x03, title and text are translated but the check text is left as it
  // is.
  if (flags & 0x01) translate("SRC.MSG.Title." + title, title);
  if ((flags & 0x02) && !messageId.empty()) translate("SRC.MSG." + messageId, text);
  if (flags & 0x04) translate("SRC.MSG." + messageId + ".Check", checkText);
  // Buttons are translated whatever the flags say: each comma-separated caption separately, then
  // rejoined with commas. "Yes,No" looks up "SRC.MSG.Button.Yes" and "SRC.MSG.Button.No".
  const int count = CountFields(buttons, ",");
  std::string joined;
  for (int i = 0; i < count; ++i) {
    std::string caption = GetField(buttons, i, ",");
    translate("SRC.MSG.Button." + caption, caption);
    if (i > 0) joined += ",";
    joined += caption;
  }
  buttons = std::move(joined);
}

void TServerUser::ShowMessageCheck(const std::string& messageId, std::string title, std::string text,
                                   std::string checkText, const std::string& defaultButton, std::string buttons,
                                   const std::vector<Variant>& args, const std::string& callbackEvent,
                                   uint8_t formatFlags) {
  // All three texts are translated before the arguments are filled in. This keeps the dictionary
  // keys free of argument values, and the translated template keeps its placeholders for
  // FormatWithArgs.
  TranslateMessageTexts(messageId, title, text, checkText, buttons, 0x07);
  if (formatFlags & 0x01) title = FormatWithArgs(title, args);
  if (formatFlags & 0x02) text = FormatWithArgs(text, args);
  if (formatFlags & 0x04) checkText = FormatWithArgs(checkText, args);
  if (formatFlags & 0x08) buttons = FormatWithArgs(buttons, args);
  SetOutput("Client._ShowMessageCheck",
            Variant::Array({Variant(std::move(title)), Variant(std::move(text)), Variant(std::move(checkText)),
                            Variant(defaultButton), Variant(std::move(buttons)), Variant(callbackEvent)}));
}

}  // namespace kuvo
