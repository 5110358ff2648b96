/*
 * Writes each dictionary miss to the untranslated-words log at most once per run.
 * ReportUntranslatedWord builds a check line from the source column's tag and the key. Under one
 * mutex it skips that line if already recorded; otherwise it builds the report lines, converts
 * them to file bytes and appends them. Only a successful write records the lines.
 * ResetUntranslatedWordsLog clears the record and the failure note.
 */
#include "UntranslatedLog.h"

#include <cstdio>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "Dictionary.h"
#include "FileUtils.h"
#include "Filer.h"
#include "SessionGuard.h"
#include "Settings.h"
#include "StrUtils.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

constexpr const char* kLogName = "MLDebug.log";

struct LogState {
  std::mutex lock;  // guards everything below and the file writes
  // Every line of a report goes in, so a key already reported under one column is skipped when it
  // misses in another. Example: a report for "Save" adds "<tag>>SAVE" for each column, so a later
  // miss of "save" in any of them is not written again.
  std::unordered_set<std::string> written;  // upper-cased lines already written
  bool failure_noted = false;
};

LogState& State() {
  static LogState state;
  return state;
}

// The log is read by the dictionary tools as 8-bit text: Windows-1252 where
// the text allows it, UTF-8 for the rare text that 1252 cannot hold.
std::string FileBytes(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += EscapeLogText(line) + "\r\n";  // keys may come from clients
  std::string bytes;
  // When TryUtf8ToWin1252 reports failure, the whole text is written unchanged as UTF-8.
  return TryUtf8ToWin1252(text, bytes) ? bytes : text;
}

bool AppendTo(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "abe");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose flushes the buffer, so its failure also counts as a failed write.
  ok = (std::fclose(f) == 0) && ok;
  return ok;
}

bool WriteLog(const std::string& bytes) {
  // Tries the program folder first; only when appending there fails is the log folder created and
  // used.
  if (AppendTo(ExtractFilePath(GetExeName()) + kLogName, bytes)) return true;
  std::string logDir = GetAppLogDir();
  ForceDirectories(logDir);
  return AppendTo(logDir + kLogName, bytes);
}

std::vector<std::string> ReportLines(const TItemSession& dictionary, std::string_view key,
                                     const TLookupOrigin* origin) {
  std::vector<std::string> lines;
  const TLanguageList& columns = dictionary.Languages();
  for (int i = 0; i < columns.Count(); ++i) lines.push_back(columns.Item(i).tag + ">" + std::string(key));
  // A null origin or an empty field gives the placeholder, as in "-ClassObject:>Nil".
  auto either = [](const std::string* s, const char* none) {
    return (s && !s->empty()) ? *s : std::string(none);
  };
  lines.push_back("-ParentObject:>" + either(origin ? &origin->parentName : nullptr, "Unknown"));
  lines.push_back("-ClassObject:>" + either(origin ? &origin->className : nullptr, "Nil"));
  lines.push_back("-ObjectName:>" + either(origin ? &origin->objectName : nullptr, "Nil"));
  lines.push_back("-PropertyName:>" + either(origin ? &origin->propertyName : nullptr, "Unknown"));
  lines.push_back("-Items:>Unknown");
  lines.push_back("");
  return lines;
}

}  // namespace

void ReportUntranslatedWord(const TItemSession& dictionary, int sourceColumn, std::string_view key,
                            const TLookupOrigin* origin) noexcept {
  try {
    const TLanguageList& columns = dictionary.Languages();
    if (!columns.IsValidIndex(sourceColumn)) return;
    std::string check = UpperCase(columns.Item(sourceColumn).tag + ">" + std::string(key));
    LogState& state = State();
    std::scoped_lock guard(state.lock);
    if (state.written.count(check) != 0) return;
    std::vector<std::string> lines = ReportLines(dictionary, key, origin);
    if (!WriteLog(FileBytes(lines))) {
      // Only the first failure is logged, until ResetUntranslatedWordsLog clears the note.
      if (!state.failure_noted) {
        state.failure_noted = true;
        LogSessionError("TItemSession.LookupWord", std::string("Cannot write ").append(kLogName));
      }
      return;
    }
    for (const std::string& line : lines) state.written.insert(UpperCase(line));
  } catch (...) {
    LogSessionError("TItemSession.LookupWord", CurrentExceptionMessage());
  }
}

void ResetUntranslatedWordsLog() {
  LogState& state = State();
  std::scoped_lock guard(state.lock);
  state.written.clear();
  state.failure_noted = false;
}

}  // namespace kuvo
