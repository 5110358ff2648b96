#pragma once
// The four process-wide caches of lookup lists that the data dictionaries of
// all sessions share: a key made of the database's identity, table, field,
// work date and language pair (joined by the character with code 1) to the
// list read from that database, its items joined by the character with
// code 1.
//
// Thread safety: each cache has its own lock, held for one look-up (the test
// for a key together with the read of its value) or one store, and for
// nothing else: the database work of a miss runs outside it, so two sessions
// that miss one key may both fill it, and the later store wins (with the same
// content). The lock is taken inside a session's lock and takes no other
// lock. Entries are never removed while the server runs; the caches exist
// from first use until ReleaseLookupCaches (the end of the process, or a
// test).
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "StringList.h"

namespace kuvo {

inline constexpr char kLookupSeparator = '\x01';

class TLookupCache {
 public:
  TLookupCache();
  // The value stored under the key, compared with letter case.
  bool Find(const std::string& key, std::string& value) const;
  // Stores or replaces the value of the key.
  void Store(const std::string& key, const std::string& value);
  int Count() const { return list_.Count(); }
  void Clear() { list_.Clear(); }

 private:
  // Sorted keys with their values as the entries' objects (a key may hold any
  // character, "=" included).
  TGlobalStringList list_;
};

enum class TLookupKind { Values, CodeValues, CodeValueMap, ValueByCode };

// The cache of one lookup operation; created on first use.
TLookupCache& LookupCache(TLookupKind kind);
// Empties every cache.
void ReleaseLookupCaches();

// The parts joined by the character with code 1.
std::string LookupKey(std::initializer_list<std::string_view> parts);
// Splits a stored value at the character with code 1.
std::vector<std::string> SplitLookupValue(std::string_view value);

}  // namespace kuvo
