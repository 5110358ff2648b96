#pragma once
// Levelled log files. A line is written when its level is at most the logger's
// level; each line opens, appends to and closes the file, so a log can be read,
// moved or deleted while the server runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kuvo {

// Log levels used by the callers.
inline constexpr int kLogStart = 0;    // start, stop, login, logout
inline constexpr int kLogError = 1;
inline constexpr int kLogRules = 2;
inline constexpr int kLogEvents = 3;   // events with their INPUT and OUTPUT
inline constexpr int kLogObjects = 4;  // object life, files
inline constexpr int kLogSoap = 5;     // SOAP request and response bodies
inline constexpr int kLogRaise = 10;   // raise ELogRaise after writing

// The most bytes of one outside text (a request body, a name or value a client
// sent) that a log line quotes.
inline constexpr size_t kLogTextMax = 1024;

// Thread-safe: lines of one logger never interleave. The lock is held only
// while one line is formatted and written, and no other lock is taken inside
// it, so Log may be called under any other lock of the server.
class TApplicationLogger {
 public:
  // withOwner=false gives the extended log's level (2) and file name;
  // withOwner=true gives level 1 and an empty file name.
  explicit TApplicationLogger(bool withOwner = true);

  int Level() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  std::string FileName() const;
  void SetFileName(const std::string& fileName);

  // Writes a pending repeat note (see SetFoldRepeats).
  ~TApplicationLogger();
  TApplicationLogger(const TApplicationLogger&) = delete;
  TApplicationLogger& operator=(const TApplicationLogger&) = delete;

  // Never throws, except for level 10 (ELogRaise with text as message) after
  // the line was attempted. Failures to write lose the line silently. A file
  // that would grow beyond LogRotationSize() is first renamed to its name
  // with ".1" (replacing an older one), and the line starts a new file.
  // Returns the bytes added to the file (0 when nothing was written).
  size_t Log(int level, const std::string& text);

  // With folding on, a line of the same level and text as the line before it
  // is not written but counted. The count is written as the line
  // "Last line repeated <n> more times" (at that level) before the next
  // different line, when the logger ends, and with a repeat that comes
  // kRepeatNoteInterval or more after the last line written (counting then
  // starts again). Off at creation; set before the logger is shared.
  void SetFoldRepeats(bool on);
  static constexpr std::chrono::seconds kRepeatNoteInterval{60};

 private:
  std::string RepeatNote() const;  // REQUIRES: lock_ held, repeats_ > 0
  // Appends bytes (whole lines) to the open file; a line a failed write cut
  // short (a full disk) is ended first, so the next line starts on a line of
  // its own. REQUIRES: lock_ held.
  bool WriteLines(int fd, const std::string& bytes);

  std::atomic<int> level_;
  mutable std::mutex lock_;  // guards everything below and the file writes
  std::string file_name_;
  bool fold_repeats_ = false;
  bool has_last_ = false;
  bool cut_ = false;  // a write failed: the file may end inside a line
  int last_level_ = 0;
  std::string last_text_;
  int64_t repeats_ = 0;  // of last_text_, not written yet
  std::chrono::steady_clock::time_point last_written_{};
};

// The text of one line: "dd-mm-yyyy hh:nn:ss.zzz L<level> <text> " CR LF.
// The text is written through EscapeLogText: CR and LF as "\r" and "\n", so
// that outside text cannot forge lines, and every other control character or
// byte of broken UTF-8 in its "\x.." form, so that none reaches a reader raw.
std::string FormatLogLine(double localDateTime, int level, const std::string& text);

// Outside text as a log line (or an error message) quotes it: unchanged up to
// maxBytes; longer text is cut at a character boundary, followed by
// "... (<full length> bytes)".
std::string CapClientText(std::string_view text, size_t maxBytes = kLogTextMax);

// The size in bytes at which every log file is rotated; 0: never. Read once,
// on first use, from the key "LogMaxSize" of section General (default
// 100 MiB; a value that is not a number keeps the default), unless set; a
// negative size set makes the next use read the setting again.
// Thread-safe.
int64_t LogRotationSize();
void SetLogRotationSize(int64_t bytes);

// The folder of the extended and session logs: [Location] LogDir (default
// the home's log folder), ending with "/" whether or not the setting does;
// "" when LogDir is present but empty (the logs lie beside the program).
std::string LogFolderSetting();

// The extended log file name: the log folder + program name + "_ext.log";
// beside the program when LogDir is present but empty.
std::string ExtendedLogFileName();

// The process-wide extended log (level 2), created on first use.
TApplicationLogger& ApplicationLogger();

}  // namespace kuvo
