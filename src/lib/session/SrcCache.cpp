/*
 * Implements the striped reader-writer lock and the translation cache that uses it. Translate
 * first tries a look-up under a shared lock. On a miss, LanguageIndex finds or appends the
 * target's word list under the exclusive lock, and a second shared look-up follows. Only then is
 * TranslateByKey called with no lock held, and its text is stored under the exclusive lock.
 */
#include "SrcCache.h"

#include <atomic>
#include <mutex>

#include "TranslationService.h"

namespace kuvo {

std::shared_mutex& TStripedSharedMutex::ForReader() {
  static std::atomic<size_t> next{0};
  // Each thread picks its stripe once, in turn: the 17th reading thread shares stripe 0 with the
  // first.
  thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripes_[stripe].mutex;
}

void TStripedSharedMutex::lock() {
  // Writers take the stripes in the same ascending order, so two writers cannot deadlock; a writer
  // waits for the readers on every stripe.
  for (Stripe& s : stripes_) s.mutex.lock();
}

void TStripedSharedMutex::unlock() {
  // Releases the stripes in the reverse order of locking.
  for (size_t i = kStripes; i-- > 0;) stripes_[i].mutex.unlock();
}

int TDBSrcCash::FindLanguage(uint8_t id) const {
  for (size_t i = 0; i < languages_.size(); ++i) {
    if (languages_[i]->id == id) return static_cast<int>(i);
  }
  return -1;
}

// The index of the target's word list, appended when missing. A session's
// index that no longer names this language (the cache was cleared) is looked
// up again.
int TDBSrcCash::LanguageIndex(int32_t& languageIndex, uint8_t id) {
  {
    std::shared_lock guard(lock_.ForReader());
    const bool valid = languageIndex >= 0 && languageIndex < static_cast<int32_t>(languages_.size()) &&
                       languages_[static_cast<size_t>(languageIndex)]->id == id;
    // A stale or -1 index is replaced by a search, which still gives -1 for a language not yet
    // listed.
    if (!valid) languageIndex = FindLanguage(id);
    if (languageIndex >= 0) return languageIndex;
  }
  std::unique_lock guard(lock_);
  // Searched again under the exclusive lock, because another thread may have appended the language
  // between dropping the shared lock and taking this one.
  int index = FindLanguage(id);
  if (index < 0) {
    languages_.push_back(std::make_unique<Language>(Language{id, {}}));
    index = static_cast<int>(languages_.size()) - 1;
  }
  languageIndex = index;
  return index;
}

std::string TDBSrcCash::Translate(int32_t& languageIndex, std::string_view key, const std::string& defaultText,
                                  uint8_t sourceId, uint8_t targetId) {
  {
    // The common case, a known language and a cached key, under one shared lock.
    std::shared_lock guard(lock_.ForReader());
    if (languageIndex >= 0 && languageIndex < static_cast<int32_t>(languages_.size()) &&
        languages_[static_cast<size_t>(languageIndex)]->id == targetId) {
      const WordList& words = languages_[static_cast<size_t>(languageIndex)]->words;
      if (auto it = words.find(key); it != words.end()) return it->second;
    }
  }
  const int index = LanguageIndex(languageIndex, targetId);
  {
    std::shared_lock guard(lock_.ForReader());
    // The index stays usable after the exclusive lock is dropped, since the list only grows and
    // Clear requires that no translation runs.
    const WordList& words = languages_[static_cast<size_t>(index)]->words;
    if (auto it = words.find(key); it != words.end()) return it->second;
  }
  // Runs with no lock held; if it throws, the function leaves before storing anything.
  std::string text = TranslateByKey(key, defaultText, sourceId, targetId);
  std::unique_lock guard(lock_);
  // try_emplace keeps a text another thread stored in the meantime and returns that one, so every
  // caller gets the same text for a key.
  auto [it, inserted] = languages_[static_cast<size_t>(index)]->words.try_emplace(std::string(key), std::move(text));
  return it->second;
}

int TDBSrcCash::LanguageCount() const {
  std::shared_lock guard(lock_.ForReader());
  return static_cast<int>(languages_.size());
}

void TDBSrcCash::Clear() {
  std::unique_lock guard(lock_);
  languages_.clear();
}

TDBSrcCash& DBSrcCash() {
  static TDBSrcCash cache;
  return cache;
}

}  // namespace kuvo
