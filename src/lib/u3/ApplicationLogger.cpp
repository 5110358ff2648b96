/*
 * Appends levelled lines to a log file, opening and closing the file for each line, and renames
 * the file to ".1" just before a line would push it past the rotation size. Log formats the line,
 * or folds a repeat of the previous line into a count. Under lock_ it then opens the file through
 * OpenForLine and writes through WriteLines, which first ends a line that an earlier failed write
 * cut short. The rotation size is read once from the settings into a process-wide atomic, and the
 * extended log's name comes from the LogDir setting.
 */
#include "ApplicationLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "DateUtils.h"
#include "Errors.h"
#include "FileUtils.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

// Loops because write may take fewer bytes than asked; an error returns false and may leave part
// of the data in the file.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// 100 << 20 = 104,857,600 bytes (100 MiB).
constexpr int64_t kDefaultRotationSize = int64_t{100} << 20;
// Marks the size as not yet read; SetLogRotationSize maps any negative size to it, so the next
// LogRotationSize reads the setting again.
constexpr int64_t kRotationUnread = -1;
std::atomic<int64_t> g_rotation_size{kRotationUnread};

// Opens the file for appending one line of lineSize bytes; when that line
// would take the file beyond limit bytes (0: no limit), the file is renamed
// to name.1 first and a new one begins. -1 when the file cannot be opened.
int OpenForLine(const std::string& fileName, size_t lineSize, int64_t limit) {
  // Read as well: a line cut by a failed write is looked for at the end.
  constexpr int kFlags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
  int fd = ::open(fileName.c_str(), kFlags, 0644);
  // A limit of 0 or less means no rotation, so the file is never checked.
  if (fd < 0 || limit <= 0) return fd;
  struct stat st {};
  // An empty file is never rotated, so one line longer than the limit is still written. With limit
  // 100: a 90-byte file and a 20-byte line make 110, which rotates; an 80-byte file and a 20-byte
  // line make exactly 100, which stays.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
      st.st_size + static_cast<int64_t>(lineSize) <= limit)
    return fd;
  ::close(fd);
  // Replaces any older name.1; if the rename fails, that is ignored and the line goes into the
  // same file.
  std::rename(fileName.c_str(), (fileName + ".1").c_str());
  return ::open(fileName.c_str(), kFlags, 0644);
}

// "server.bin" gives "server"; a name without a dot stays whole.
std::string ProgramBaseName() {
  std::string name = ExtractNamePart(GetExeName());
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

// With an empty file name, Log still formats the line but writes it nowhere.
TApplicationLogger::TApplicationLogger(bool withOwner)
    : level_(withOwner ? 1 : 2), file_name_(withOwner ? std::string() : ExtendedLogFileName()) {}

std::string TApplicationLogger::FileName() const {
  std::scoped_lock guard(lock_);
  return file_name_;
}

void TApplicationLogger::SetFileName(const std::string& fileName) {
  std::scoped_lock guard(lock_);
  file_name_ = fileName;
}

TApplicationLogger::~TApplicationLogger() {
  try {
    std::scoped_lock guard(lock_);
    // Writes the count of folded repeats so it is not lost when the logger goes.
    if (repeats_ == 0 || file_name_.empty()) return;
    std::string note = FormatLogLine(Now(), last_level_, RepeatNote());
    int fd = OpenForLine(file_name_, note.size(), LogRotationSize());
    if (fd >= 0) {
      WriteLines(fd, note);
      ::close(fd);
    }
  } catch (...) {
    // Logging never fails towards the caller.
  }
}

void TApplicationLogger::SetFoldRepeats(bool on) {
  std::scoped_lock guard(lock_);
  fold_repeats_ = on;
}

bool TApplicationLogger::WriteLines(int fd, const std::string& bytes) {
  if (cut_) {
    struct stat st {};
    char last = '\n';
    // Reads the file's last byte; a failed pread counts as a newline, so nothing is added.
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
    if (last != '\n') {
      if (!WriteAll(fd, "\r\n")) return false;
    }
  }
  // cut_ stays set after a failed write, so the next call checks the file's end again.
  cut_ = !WriteAll(fd, bytes);
  return !cut_;
}

std::string TApplicationLogger::RepeatNote() const {
  return "Last line repeated " + std::to_string(repeats_) + " more times";
}

size_t TApplicationLogger::Log(int level, const std::string& text) {
  size_t written = 0;
  if (level <= Level()) {
    try {
      const double now = Now();
      const int64_t limit = LogRotationSize();  // may read the settings: not under lock_
      std::scoped_lock guard(lock_);
      std::string bytes;
      if (fold_repeats_) {
        const auto tick = std::chrono::steady_clock::now();
        if (has_last_ && level == last_level_ && text == last_text_) {
          ++repeats_;
          // A repeat within 60 seconds of the last write is only counted. A later repeat writes
          // the note with the count so far, e.g. "4 more times", and the reset below starts
          // counting again.
          if (tick - last_written_ < kRepeatNoteInterval) return 0;
          bytes = FormatLogLine(now, last_level_, RepeatNote());
        } else {
          // A different line first writes the pending note at the old level, then itself, in one
          // write.
          if (repeats_ > 0) bytes = FormatLogLine(now, last_level_, RepeatNote());
          bytes += FormatLogLine(now, level, text);
          has_last_ = true;
          last_level_ = level;
          last_text_ = text;
        }
        repeats_ = 0;
        last_written_ = tick;
      } else {
        bytes = FormatLogLine(now, level, text);
      }
      if (!file_name_.empty()) {
        int fd = OpenForLine(file_name_, bytes.size(), limit);
        if (fd >= 0) {
          if (WriteLines(fd, bytes)) written = bytes.size();  // a failed write loses the line, as documented
          ::close(fd);
        }
      }
    } catch (...) {
      // Logging never fails towards the caller.
    }
  }
  // Thrown after lock_ is released, even when the level was above Level() or the write failed.
  if (level == kLogRaise) throw ELogRaise(text);
  return written;
}

std::string FormatLogLine(double localDateTime, int level, const std::string& text) {
  std::string line = FormatLogTimeStamp(localDateTime);
  line.reserve(line.size() + text.size() + 16);
  line += " L";
  line += std::to_string(level);
  line += ' ';
  AppendLogText(line, text);
  line += " \r\n";
  return line;
}

std::string CapClientText(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // text[cut] is the first byte left out; if it is a continuation byte, the loop backs off up to
  // three bytes, onto the lead byte, so no character is split.
  size_t cut = maxBytes;
  // Not inside a UTF-8 sequence: back off over continuation bytes.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i)
    --cut;
  std::string out(text.substr(0, cut));
  out += "... (";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

int64_t LogRotationSize() {
  int64_t size = g_rotation_size.load(std::memory_order_relaxed);
  if (size != kRotationUnread) return size;
  size = kDefaultRotationSize;
  try {
    std::optional<int64_t> v =
        TryStrToInt64(Trim(ReadIniString(GetAppConfFile(), ini::kGeneral, "LogMaxSize", "")));
    // A negative setting becomes 0, which turns rotation off.
    if (v) size = std::max<int64_t>(*v, 0);
  } catch (...) {
    // The default stands.
  }
  int64_t expected = kRotationUnread;
  // Stores the value only if the size is still unread; a value that another thread set or read
  // first stays, and is the one returned.
  g_rotation_size.compare_exchange_strong(expected, size, std::memory_order_relaxed);
  return g_rotation_size.load(std::memory_order_relaxed);
}

void SetLogRotationSize(int64_t bytes) {
  g_rotation_size.store(bytes < 0 ? kRotationUnread : bytes, std::memory_order_relaxed);
}

std::string LogFolderSetting() {
  std::string dir = ToNativePath(ReadIniString(GetAppConfFile(), ini::kLocation, "LogDir", GetAppLogDir()));
  // The trailing "/" lets a file name be appended directly; an empty folder stays empty.
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir;
}

std::string ExtendedLogFileName() {
  const std::string dir = LogFolderSetting();
  if (dir.empty()) return ChangeFileExt(GetExeName(), "_ext.log");
  return dir + ProgramBaseName() + "_ext.log";
}

TApplicationLogger& ApplicationLogger() {
  // Built on the first call; its destructor at the program's end writes any pending repeat note.
  static TApplicationLogger logger(false);
  return logger;
}

}  // namespace kuvo
