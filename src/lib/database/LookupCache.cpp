/*
 * Backs the shared lookup caches. Each TLookupCache keeps its values as shared strings attached to
 * the keys of a sorted string list, and both reads and stores run inside the list's WithLock.
 * LookupKey and SplitLookupValue join and split text at kLookupSeparator.
 */
#include "LookupCache.h"

#include <array>
#include <memory>

namespace kuvo {

TLookupCache::TLookupCache() {
  // Keys that differ only in letter case are separate entries.
  list_.SetCaseSensitive(true);
  list_.SetSorted(true);
}

bool TLookupCache::Find(const std::string& key, std::string& value) const {
  return list_.WithLock([&] {
    int index = 0;
    if (!list_.Find(key, index)) return false;
    // The object is stored untyped, so it is cast back to the string that Store made; the copy
    // into value happens while the lock is still held.
    value = *std::static_pointer_cast<const std::string>(list_.Objects(index));
    return true;
  });
}

void TLookupCache::Store(const std::string& key, const std::string& value) {
  // Creating the string before locking keeps the locked part to the key search and the insert or
  // replace.
  std::shared_ptr<void> stored = std::make_shared<std::string>(value);  // made outside the lock
  list_.WithLock([&] {
    int index = 0;
    if (list_.Find(key, index)) {
      list_.SetObjects(index, std::move(stored));
    } else {
      list_.AddObject(key, std::move(stored));
    }
  });
}

TLookupCache& LookupCache(TLookupKind kind) {
  // Made on first use, before any session can store into them (the
  // initialisation of a function-local static is thread-safe).
  static std::array<TLookupCache, 4> caches;
  // The kinds Values through ValueByCode convert to 0 to 3, which match the four array slots.
  return caches[static_cast<size_t>(kind)];
}

void ReleaseLookupCaches() {
  for (auto kind : {TLookupKind::Values, TLookupKind::CodeValues, TLookupKind::CodeValueMap,
                    TLookupKind::ValueByCode})
    LookupCache(kind).Clear();
}

std::string LookupKey(std::initializer_list<std::string_view> parts) {
  // Starting from the part count leaves room for the separators: {"a","bc"} reserves 5, while the
  // key "a\x01bc" takes 4.
  size_t size = parts.size();
  for (std::string_view p : parts) size += p.size();
  std::string key;
  key.reserve(size);
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) key += kLookupSeparator;
    first = false;
    key.append(p);
  }
  return key;
}

std::vector<std::string> SplitLookupValue(std::string_view value) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t end = value.find(kLookupSeparator, start);
    // "a\x01\x01b" gives "a", "" and "b", and an empty value gives one empty item; when end is
    // npos, substr takes the rest.
    items.emplace_back(value.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return items;
}

}  // namespace kuvo
