#pragma once
// TDBSrcCash: the process-wide cache of translated program texts, one word
// list per target language, from a key to the text TranslateByKey gave for
// it. A cached text depends only on the target language and the key (letter
// case counts, as in the dictionaries); it is never removed while the
// translation service runs.
//
// Word lists are keyed by language id: several languages share the empty
// code, so a code would mix their texts. The language list only grows, so an
// index into it (a session's dictionary-cache index) stays valid.
//
// Thread safety: one reader-writer lock guards the lists; look-ups share it,
// insertions take it alone. The lock is striped: a reader takes the stripe of
// its thread, a writer takes every stripe, so that look-ups on many threads
// do not contend for one reader count. The translation of a missing key runs outside the
// lock, so a slow dictionary search never blocks other sessions' hits; when
// two threads translate the same key, the first stored text wins. Taken
// inside a session's lock; takes no other lock itself.
#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kuvo {

// A reader-writer lock in stripes on separate cache lines. Readers lock
// ForReader() shared; writers lock the whole (lock/unlock take every stripe
// in order).
class TStripedSharedMutex {
 public:
  std::shared_mutex& ForReader();
  void lock();
  void unlock();

 private:
  static constexpr size_t kStripes = 16;
  struct alignas(64) Stripe {
    std::shared_mutex mutex;
  };
  std::array<Stripe, kStripes> stripes_;
};

class TDBSrcCash {
 public:
  // languageIndex: the caller's cached index of the target language (-1 when
  // not known yet); set here. Raises what TranslateByKey raises; nothing is
  // stored then.
  std::string Translate(int32_t& languageIndex, std::string_view key, const std::string& defaultText,
                        uint8_t sourceId, uint8_t targetId);
  int LanguageCount() const;
  // Forgets every text. REQUIRES: no translation runs (start and stop).
  void Clear();

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using WordList = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
  struct Language {
    uint8_t id;
    WordList words;
  };
  // REQUIRES: lock_ held (shared or alone).
  int FindLanguage(uint8_t id) const;
  int LanguageIndex(int32_t& languageIndex, uint8_t id);

  mutable TStripedSharedMutex lock_;  // guards languages_ and every word list
  std::vector<std::unique_ptr<Language>> languages_;
};

TDBSrcCash& DBSrcCash();

}  // namespace kuvo
