/*
 * Binds a component to one dictionary in the process-wide list and translates keys between its
 * language columns. Setting a file name loads or reuses the dictionary and picks the main column,
 * which also becomes the previous and current column. ChangeLanguage moves the current column into
 * previous and notifies the callbacks and the designer. Each translation ends in TranslateWordEx,
 * which loops over a look-up step, a fallback into the Unitext column and the following of
 * references. The other translate methods only choose the source and target columns.
 */
#include "MultiLanguage.h"

#include <algorithm>
#include <unordered_set>

#include "FileUtils.h"
#include "LangSession.h"
#include "LanguageTable.h"
#include "Settings.h"
#include "StrUtils.h"
#include "TranslationService.h"

namespace kuvo {

namespace {

// For example, "\Greeting\" is a reference, but a single "\" is not.
bool IsReference(std::string_view text) { return text.size() > 1 && text.front() == '\\' && text.back() == '\\'; }

TLanguage CopyOf(const TLanguage& column) {
  TLanguage copy;
  copy.Assign(column);
  return copy;
}

}  // namespace

// ---- properties --------------------------------------------------------------------------------

void TMultiLanguage::SetFileName(const std::string& fileName) {
  if (fileName == file_name_) return;
  std::string path = ToNativePath(fileName);
  // A bare file name is taken from the executable's directory.
  if (!path.empty() && ExtractFilePath(path).empty()) path = ExtractFilePath(GetExeName()) + path;
  file_name_ = path;
  if (!file_name_.empty()) LoadDictionary();
}

void TMultiLanguage::SetLangMainName(const std::string& name) {
  lang_main_name_ = name;
  // Name and number exclude each other; LoadDictionary tries the name, then the number, then
  // column 0.
  if (!name.empty()) lang_main_number_ = -1;
}

void TMultiLanguage::SetLangMainNumber(int32_t number) {
  lang_main_number_ = number;
  if (number != -1) lang_main_name_.clear();
}

// ---- dictionaries ----------------------------------------------------------------------------------

TItemSession* TMultiLanguage::OwnDictionary() const {
  // A blank name means no own dictionary, so changing language by name or number does nothing.
  if (Trim(file_name_).empty()) return nullptr;
  return LangSession().Find(file_name_);
}

void TMultiLanguage::LoadDictionary() {
  TLangSession& session = LangSession();
  // AddDictionary returns -1 when the file is already listed, so the file is read once and the
  // loaded dictionary is shared.
  int added = session.AddDictionary(file_name_);
  if (added >= 0) session.Dictionary(added).LoadFromFile(file_name_);
  TItemSession* dictionary = session.Find(file_name_);
  if (!dictionary || dictionary->LanguageCount() == 0) throw ELangException("No languages in dictionary.");
  const TLanguageList& columns = dictionary->Languages();
  const TLanguage* main = nullptr;
  if (lang_main_name_.empty() && lang_main_number_ == -1) {
    main = &columns.Item(0);
  } else if (!lang_main_name_.empty()) {
    main = columns.FindLanguage(lang_main_name_);
    if (!main) throw ELangException("Language \"" + lang_main_name_ + "\" does not exist.");
  } else {
    if (!columns.IsValidIndex(lang_main_number_))
      throw ELangException("Language \"" + IntToStr(lang_main_number_) + "\" does not exist.");
    main = &columns.Item(lang_main_number_);
  }
  main_ = CopyOf(*main);
  // Previous starts equal to main, so the first hop of TranslateWordCurrent maps main onto main.
  previous_ = main_;
  SetCurrent(main_);
}

// The list holds one entry per name, so this removes it for every component using the file.
void TMultiLanguage::ReleaseDictionary(const std::string& fileName) { LangSession().RemoveDictionary(fileName); }

// ---- languages ---------------------------------------------------------------------------------------

void TMultiLanguage::SetCurrent(const TLanguage& column) {
  current_ = CopyOf(column);
  current_name_ = column.name;
  current_position_ = column.columnPosition;
}

// Only the current column changes; main_ stays as loaded.
void TMultiLanguage::SetMainLanguage(const TLanguage& column) { ChangeLanguage(column); }

void TMultiLanguage::SetPrevLanguage(const TLanguage& column) { previous_ = CopyOf(column); }

void TMultiLanguage::ChangeLanguage(const TLanguage& column) {
  TLanguage newLanguage = CopyOf(column);
  bool canChange = true;
  // The before-callback may edit the new column or veto the change by clearing canChange. A veto
  // also skips the designer and the after-callback.
  if (on_lang_change_before_) on_lang_change_before_(*this, previous_, newLanguage, canChange);
  if (!canChange) return;
  // Picking the column that is already current keeps previous_, yet the designer and the
  // after-callback still run.
  if (!SameText(newLanguage.name, current_.name)) {
    previous_ = current_;
    SetCurrent(newLanguage);
  }
  if (designer_) designer_->LanguageChanged(newLanguage.columnPosition);
  if (on_lang_change_after_) on_lang_change_after_(*this, previous_, newLanguage);
}

void TMultiLanguage::ChangeLanguageByName(std::string_view name) {
  TItemSession* own = OwnDictionary();
  if (!own) return;
  const TLanguage* column = own->Languages().FindLanguage(name);
  if (!column) ThrowLanguageNotRegistered(name);
  ChangeLanguage(*column);
}

void TMultiLanguage::ChangeLanguageByNumber(int32_t position) {
  TItemSession* own = OwnDictionary();
  if (!own) return;
  if (!own->Languages().IsValidIndex(position)) ThrowLanguageNotRegistered(IntToStr(position));
  ChangeLanguage(own->Languages().Item(position));
}

// ---- translation ---------------------------------------------------------------------------------------

std::string TMultiLanguage::Translate(const TLookupOrigin* origin, std::string_view key,
                                      const std::string& defaultText, TStatusTranslate& status,
                                      std::string_view sourceName, std::string_view targetName) const {
  status = TStatusTranslate::stNo;
  // If either name is empty, the result is defaultText with status stNo, before any dictionary is
  // searched.
  if (sourceName.empty() || targetName.empty()) return defaultText;
  const TLanguage* source = nullptr;
  const TLanguage* target = nullptr;
  // With all_find_ set, the two columns may come from different dictionaries: the first dictionary
  // that holds each name supplies it.
  if (all_find_) {
    const TLangSession& session = LangSession();
    for (int i = 0; i < session.Count() && !(source && target); ++i) {
      const TLanguageList& columns = session.Dictionary(i).Languages();
      if (!source) source = columns.FindLanguage(sourceName);
      if (!target) target = columns.FindLanguage(targetName);
    }
  } else if (const TItemSession* own = OwnDictionary()) {
    source = own->Languages().FindLanguage(sourceName);
    target = own->Languages().FindLanguage(targetName);
  }
  if (!source || !target) return defaultText;
  return TranslateWordEx(origin, key, defaultText, status, *source, *target);
}

// Step 2 of the chain: the look-up in the own dictionary, or in every loaded
// dictionary that has both columns.
std::string TMultiLanguage::LookupStep(const TLookupOrigin* origin, std::string_view key,
                                       TStatusTranslate& status, const TLanguage& source,
                                       const TLanguage& target) const {
  status = TStatusTranslate::stNo;
  if (!all_find_) {
    const TItemSession* own = OwnDictionary();
    // Without an own dictionary, the key itself comes back with status stNo.
    return own ? own->LookupWord(origin, key, status, source, target) : std::string(key);
  }
  const TLangSession& session = LangSession();
  for (int i = 0; i < session.Count(); ++i) {
    const TItemSession& dictionary = session.Dictionary(i);
    const TLanguageList& columns = dictionary.Languages();
    // Only dictionaries that have both columns are asked; the first hit wins and is reported as
    // stOther.
    if (!columns.HasLanguage(source.name) || !columns.HasLanguage(target.name)) continue;
    TStatusTranslate found = TStatusTranslate::stNo;
    std::string text = dictionary.LookupWord(origin, key, found, source, target);
    if (found == TStatusTranslate::stOk) {
      status = TStatusTranslate::stOther;
      return text;
    }
  }
  return std::string(key);
}

std::string TMultiLanguage::TranslateWordEx(const TLookupOrigin* origin, std::string_view key,
                                            const std::string& defaultText, TStatusTranslate& status,
                                            const TLanguage& source, const TLanguage& target) const {
  const std::string& unilang = LanguageDictName(kLangUnilang);
  const std::string& unitext = LanguageDictName(kLangUnitext);
  const bool toUnilang = SameText(target.name, unilang);
  const bool toUnitext = SameText(target.name, unitext);
  const bool sameColumn = SameText(source.name, target.name);
  // A reference replaces the text by the translation of the reference as a
  // key; the hops run in this loop instead of recursing, and every key seen
  // is remembered so that a cycle ends.
  std::unordered_set<std::string> seen;
  bool enclosingWithoutFallback = false;
  auto finish = [&](std::string result) {
    // Once a reference was followed without the Unitext fallback, an unresolved result in another
    // column becomes defaultText.
    if (enclosingWithoutFallback && status == TStatusTranslate::stNo && !sameColumn) return defaultText;
    return result;
  };
  std::string current(key);
  for (;;) {
    if (on_word_translate_before_) {
      bool canTranslate = true;
      std::string word = current;
      on_word_translate_before_(*this, target, word, canTranslate);
      // A veto ends the loop on the text being looked up, without a look-up.
      if (!canTranslate) return finish(current);
    }
    std::string result = LookupStep(origin, current, status, source, target);
    if (on_word_translate_after_) {
      std::string word = current;
      on_word_translate_after_(*this, target, word, result, status);
    }
    // Targets in Unilang take the step's result as it is, with no fallback and no references.
    if (toUnilang) return finish(result);
    bool fallbackUsed = false;
    if (status == TStatusTranslate::stNo && !toUnitext) {
      // The step's result (the key itself on a miss) is translated into the Unitext column through
      // Translate. There, toUnitext blocks both the fallback and references, so this recursion is
      // only one level deep.
      result = Translate(origin, result, defaultText, status, source.name, unitext);
      fallbackUsed = true;
    }
    if (IsReference(result) && !toUnitext) {
      // Each followed key is remembered, and a repeated reference stops the loop. For example, if
      // K gives "\A\", "\A\" gives "\B\" and "\B\" gives "\A\" again, the loop ends on that second
      // "\A\".
      seen.insert(current);
      if (seen.count(result) == 0) {
        enclosingWithoutFallback = enclosingWithoutFallback || !fallbackUsed;
        current = std::move(result);
        continue;
      }
    }
    // A text found only through the fallback is still reported as stNo.
    if (fallbackUsed) status = TStatusTranslate::stNo;
    // This is reached on a miss only when the target is Unitext. The same column keeps the step's
    // result; other columns get defaultText.
    if (!fallbackUsed && status == TStatusTranslate::stNo && !sameColumn) result = defaultText;
    return finish(std::move(result));
  }
}

std::string TMultiLanguage::TranslateWordFrom(const TLookupOrigin* origin, std::string_view key,
                                              const std::string& defaultText, TStatusTranslate& status,
                                              const TLanguage& target) const {
  return TranslateWordEx(origin, key, defaultText, status, main_, target);
}

std::string TMultiLanguage::TranslateWordCurrent(const TLookupOrigin* origin, std::string_view key,
                                                 const std::string& defaultText, TStatusTranslate& status) const {
  // Two hops: from the previous column into main, then from main into current; the status is that
  // of the second hop.
  std::string inMain = TranslateWordEx(origin, key, defaultText, status, previous_, main_);
  return TranslateWordFrom(origin, inMain, defaultText, status, current_);
}

std::string TMultiLanguage::TranslateWordFromMain(const TLookupOrigin* origin, std::string_view key,
                                                  const std::string& defaultText, TStatusTranslate& status,
                                                  std::string_view targetName) const {
  // Passes names, so the columns are found again by name, across all dictionaries when all_find_
  // is set.
  return Translate(origin, key, defaultText, status, main_.name, targetName);
}

}  // namespace kuvo
