/*
 * Keeps the process's translation state in one function-local object. Each translation object is
 * owned by a unique_ptr that only the start, stop and dictionary setters change, under one mutex,
 * and translating threads read it through an atomic pointer. StopTranslation clears both pointers
 * before freeing the objects, resets both languages and clears the source cache. The translate
 * functions use only the main object and return the default text while it is absent.
 */
#include "TranslationService.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>

#include "LangSession.h"
#include "LanguageTable.h"
#include "MultiLanguage.h"
#include "SrcCache.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

struct ServiceState {
  std::mutex start_stop_lock;  // serialises start, stop and the dictionary setters
  // Owners, changed only under start_stop_lock.
  std::unique_ptr<TMultiLanguage> main;
  std::unique_ptr<TMultiLanguage> db;
  // What the translating threads read.
  std::atomic<TMultiLanguage*> main_view{nullptr};
  std::atomic<TMultiLanguage*> db_view{nullptr};
  std::atomic<uint8_t> main_language{kLangUnilang};
  std::atomic<uint8_t> current_language{kLangEnglish};
  bool ml_flag = false;
  std::ofstream lng_log;
};

ServiceState& State() {
  static ServiceState state;
  return state;
}

// Clears the view first, so a thread that loads it afterwards gets nullptr rather than the object
// about to be freed. An object never created, such as the database object before its first
// dictionary, only has its view cleared.
void Release(std::unique_ptr<TMultiLanguage>& object, std::atomic<TMultiLanguage*>& view) {
  view.store(nullptr);
  if (!object) return;
  TMultiLanguage::ReleaseDictionary(object->FileName());
  object.reset();
}

}  // namespace

const std::string& LanguageDictName(int id) {
  static const std::string kNone;
  const auto& table = LanguageNameTable();
  return (id >= 0 && id < kLanguageCount) ? table[static_cast<size_t>(id)] : kNone;
}

void StartTranslation() {
  ServiceState& state = State();
  std::scoped_lock guard(state.start_stop_lock);
  if (state.main) return;
  const std::vector<std::string>& params = CommandLineParams();
  // Only when "ML" is the sole parameter; "ML" next to any other parameter leaves the log closed.
  if (params.size() == 1 && params[0] == "ML") {
    state.ml_flag = true;
    state.lng_log.open("lng.log", std::ios::out | std::ios::trunc | std::ios::binary);
  }
  // Built in a local pointer: if any setup step throws, state.main stays empty and a later start
  // tries again.
  auto main = std::make_unique<TMultiLanguage>();
  main->SetAllFind(true);
  main->SetLangMainName(LanguageDictName(state.main_language.load()));
  main->ChangeLanguageByName(LanguageDictName(state.current_language.load()));
  state.main = std::move(main);
  // Published last, after the object has its languages, so a translating thread never loads a
  // half-set-up object.
  state.main_view.store(state.main.get());
}

void StopTranslation() {
  ServiceState& state = State();
  std::scoped_lock guard(state.start_stop_lock);
  if (state.ml_flag) {
    state.lng_log.close();
    state.ml_flag = false;
  }
  Release(state.main, state.main_view);
  Release(state.db, state.db_view);
  state.main_language.store(kLangUnilang);
  state.current_language.store(kLangEnglish);
  // The cached texts came from the dictionaries just released.
  DBSrcCash().Clear();
}

TMultiLanguage* MainTranslation() { return State().main_view.load(std::memory_order_acquire); }
TMultiLanguage* DbTranslation() { return State().db_view.load(std::memory_order_acquire); }

void SetMainDictionaryFile(const std::string& fileName) {
  ServiceState& state = State();
  std::scoped_lock guard(state.start_stop_lock);
  // Before the start there is no main object, and the file name is dropped rather than kept for a
  // later start.
  if (state.main) state.main->SetFileName(fileName);
}

void SetDbDictionaryFile(const std::string& fileName) {
  ServiceState& state = State();
  std::scoped_lock guard(state.start_stop_lock);
  if (!state.db) {
    state.db = std::make_unique<TMultiLanguage>();
    state.db->SetAllFind(true);
    state.db_view.store(state.db.get());
  }
  state.db->SetFileName(fileName);
}

uint8_t MainLanguageId() { return State().main_language.load(); }

std::string TranslateByLangNames(std::string_view key, const std::string& defaultText, TStatusTranslate& status,
                                 std::string_view sourceName, std::string_view targetName) {
  status = TStatusTranslate::stNo;
  TMultiLanguage* main = MainTranslation();
  if (!main) return defaultText;
  return main->Translate(nullptr, key, defaultText, status, sourceName, targetName);
}

std::string TranslateByLangIds(std::string_view key, const std::string& defaultText, TStatusTranslate& status,
                               int sourceId, int targetId) {
  return TranslateByLangNames(key, defaultText, status, LanguageDictName(sourceId), LanguageDictName(targetId));
}

std::string TranslateByKey(std::string_view key, const std::string& defaultText, int sourceId, int targetId) {
  TMultiLanguage* main = MainTranslation();
  if (!main) return defaultText;
  TStatusTranslate status = TStatusTranslate::stNo;
  std::string result =
      main->Translate(nullptr, key, defaultText, status, LanguageDictName(sourceId), LanguageDictName(targetId));
  // stNo after Translate means no dictionary gave a translation, so the returned text is turned
  // into identifier form.
  if (status == TStatusTranslate::stNo) result = MakeIdentifier(result);
  // Example: an untranslated "-" becomes "_-" through MakeIdentifier (no blank, no leading "_")
  // and is turned back into "-" here.
  if (result == "_-") result = "-";
  return result;
}

std::string MakeIdentifier(std::string_view text) {
  std::string out(text);
  bool blank = false;
  for (char& c : out) {
    if (c == ' ') {
      c = '_';
      blank = true;
    }
  }
  // A text with a blank only has its blanks replaced: "a b" gives "a_b", never "_a_b". An empty
  // text, or one already starting with "_", stays as it is.
  if (!blank && !out.empty() && out.front() != '_') out.insert(out.begin(), '_');
  return out;
}

}  // namespace kuvo
