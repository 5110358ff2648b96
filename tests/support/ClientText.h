#pragma once
// The texts a test client sends and reads: an event's INPUT list and a
// reply's OUTPUT list, both in the text value stream, as (name, value) pairs.
#include <string>
#include <utility>
#include <vector>

#include "StrUtils.h"
#include "TextValueStream.h"

namespace kuvo::test {

using TClientEntries = std::vector<std::pair<std::string, std::string>>;

inline std::string EventText(const TClientEntries& input) {
  TMemoryTextStream stream;
  stream.WriteBegin();
  stream.WriteString(";");
  for (const auto& [name, value] : input) {
    stream.WriteString(name);
    stream.WriteString(value);
    stream.WriteString(";");
  }
  stream.WriteEnd();
  return stream.Text();
}

// The entries of a reply; none for an empty reply.
inline TClientEntries ReplyEntries(const std::string& reply) {
  TClientEntries entries;
  if (reply.empty()) return entries;
  TMemoryTextStream stream(reply);
  stream.ReadBegin();
  stream.ReadString();  // ";"
  while (!stream.IsEnd()) {
    std::string name = stream.ReadString();
    std::string value = stream.ReadString();
    stream.ReadString();  // ";"
    entries.emplace_back(std::move(name), std::move(value));
  }
  return entries;
}

// The value of the first entry of that name (names compare in any case, as
// the client's do); "<none>" without one.
inline std::string ValueOf(const TClientEntries& entries, const std::string& name) {
  for (const auto& [entry, value] : entries)
    if (SameText(entry, name)) return value;
  return "<none>";
}

// How many entries have that name (in any case).
inline int CountOf(const TClientEntries& entries, const std::string& name) {
  int count = 0;
  for (const auto& entry : entries) count += SameText(entry.first, name) ? 1 : 0;
  return count;
}

}  // namespace kuvo::test
