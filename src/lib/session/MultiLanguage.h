#pragma once
// TMultiLanguage: the translation component. It names one dictionary file,
// loads it into the process-wide dictionary list, keeps a main, a current and
// a previous language (copies of dictionary columns), and translates keys
// between two languages, in its own dictionary or (AllFind) in every loaded
// one, with two fallbacks: the "Unitext" column of fallback texts when the
// target language lacks a word, and references: a found text that begins and
// ends with "\" is replaced by the translation of that text as a key.
//
// Thread safety: the setters run at start-up, before sessions exist; the
// translation operations are const and run on any thread at the same time,
// keeping their state in the call. The events, when set, are called on the
// translating thread.
//
// Translating the published properties of components (the class library's
// form translation) has no counterpart here: no class registers properties
// for it and the program's translation objects have no owner.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Dictionary.h"

namespace kuvo {

// Told the column position of every new current language.
class TCustomDesignerML {
 public:
  virtual ~TCustomDesignerML() = default;
  virtual void LanguageChanged(int32_t columnPosition) = 0;
};

class TMultiLanguage {
 public:
  using TLangChangeBefore =
      std::function<void(TMultiLanguage& sender, const TLanguage& lng, TLanguage& newLng, bool& canChange)>;
  using TLangChangeAfter = std::function<void(TMultiLanguage& sender, TLanguage& lng, TLanguage& newLng)>;
  using TWordTranslateBefore =
      std::function<void(const TMultiLanguage& sender, const TLanguage& lng, std::string& word, bool& canTranslate)>;
  using TWordTranslateAfter =
      std::function<void(const TMultiLanguage& sender, const TLanguage& lng, std::string& word,
                         std::string& wordTranslated, TStatusTranslate& status)>;

  TMultiLanguage() = default;
  TMultiLanguage(const TMultiLanguage&) = delete;
  TMultiLanguage& operator=(const TMultiLanguage&) = delete;
  // Does not remove the dictionary from the process-wide list.
  ~TMultiLanguage() = default;

  // ---- properties ----------------------------------------------------------------
  bool TranslateForm() const { return translate_form_; }
  void SetTranslateForm(bool v) { translate_form_ = v; }
  const std::string& FileName() const { return file_name_; }
  // A name without folder is taken from the program folder. A changed name
  // loads that dictionary (once per name, letter case ignored) and chooses
  // the main language; ELangException "No languages in dictionary." or
  // "Language "%s" does not exist." leave the name set and the dictionary
  // listed.
  void SetFileName(const std::string& fileName);
  const std::string& LangMainName() const { return lang_main_name_; }
  void SetLangMainName(const std::string& name);  // a name resets the number to -1
  int32_t LangMainNumber() const { return lang_main_number_; }
  void SetLangMainNumber(int32_t number);  // a number other than -1 empties the name
  bool AllFind() const { return all_find_; }
  void SetAllFind(bool v) { all_find_ = v; }
  const TLanguage& MainLanguage() const { return main_; }
  const TLanguage& CurrentLanguage() const { return current_; }
  const TLanguage& PreviousLanguage() const { return previous_; }
  const std::string& CurrentName() const { return current_name_; }
  int32_t CurrentPosition() const { return current_position_; }
  // Not owned; the caller keeps it alive while it is set.
  void SetDesignerML(TCustomDesignerML* designer) { designer_ = designer; }

  void SetOnLangChangeBefore(TLangChangeBefore f) { on_lang_change_before_ = std::move(f); }
  void SetOnLangChangeAfter(TLangChangeAfter f) { on_lang_change_after_ = std::move(f); }
  void SetOnWordTranslateBefore(TWordTranslateBefore f) { on_word_translate_before_ = std::move(f); }
  void SetOnWordTranslateAfter(TWordTranslateAfter f) { on_word_translate_after_ = std::move(f); }

  // ---- languages ------------------------------------------------------------------
  void SetMainLanguage(const TLanguage& column);  // switches the current language
  void SetPrevLanguage(const TLanguage& column);
  void ChangeLanguage(const TLanguage& column);
  // In the own dictionary; nothing when it is not loaded; "Language "%s" is
  // not registered." for a name or position that is no column.
  void ChangeLanguageByName(std::string_view name);
  void ChangeLanguageByNumber(int32_t position);

  // ---- dictionaries ----------------------------------------------------------------
  void LoadDictionary();
  static void ReleaseDictionary(const std::string& fileName);
  // The dictionary listed under FileName, or nullptr.
  TItemSession* OwnDictionary() const;

  // ---- translation (thread-safe, const) ----------------------------------------
  // Between two languages given by dictionary language name. Result and
  // status: the found text (stOk own dictionary, stOther with AllFind), or
  // the Unitext text or the default with stNo; the default with stNo when a
  // language is not found.
  std::string Translate(const TLookupOrigin* origin, std::string_view key, const std::string& defaultText,
                        TStatusTranslate& status, std::string_view sourceName, std::string_view targetName) const;
  // The translation chain between two columns. A chain of references that
  // comes back to a key it has seen stops there with the text reached.
  std::string TranslateWordEx(const TLookupOrigin* origin, std::string_view key, const std::string& defaultText,
                              TStatusTranslate& status, const TLanguage& source, const TLanguage& target) const;
  std::string TranslateWordFrom(const TLookupOrigin* origin, std::string_view key, const std::string& defaultText,
                                TStatusTranslate& status, const TLanguage& target) const;
  std::string TranslateWordCurrent(const TLookupOrigin* origin, std::string_view key,
                                   const std::string& defaultText, TStatusTranslate& status) const;
  std::string TranslateWordFromMain(const TLookupOrigin* origin, std::string_view key,
                                    const std::string& defaultText, TStatusTranslate& status,
                                    std::string_view targetName) const;

 private:
  std::string LookupStep(const TLookupOrigin* origin, std::string_view key, TStatusTranslate& status,
                         const TLanguage& source, const TLanguage& target) const;
  void SetCurrent(const TLanguage& column);

  bool translate_form_ = true;
  std::string file_name_;
  std::string lang_main_name_;
  int32_t lang_main_number_ = -1;
  TLanguage main_;
  TLanguage current_;
  TLanguage previous_;
  std::string current_name_;
  int32_t current_position_ = -1;
  bool all_find_ = false;
  TCustomDesignerML* designer_ = nullptr;
  TLangChangeBefore on_lang_change_before_;
  TLangChangeAfter on_lang_change_after_;
  TWordTranslateBefore on_word_translate_before_;
  TWordTranslateAfter on_word_translate_after_;
};

}  // namespace kuvo
