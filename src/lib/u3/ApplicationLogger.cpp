#include "ApplicationLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include "DateUtils.h"
#include "Errors.h"
#include "FileUtils.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ProgramBaseName() {
  std::string name = ExtractNamePart(GetExeName());
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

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

void TApplicationLogger::Log(int level, const std::string& text) {
  if (level <= Level()) {
    try {
      std::string line = FormatLogLine(Now(), level, text);
      std::scoped_lock guard(lock_);
      if (!file_name_.empty()) {
        int fd = ::open(file_name_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
          WriteAll(fd, line);  // a failed write loses the line, as documented
          ::close(fd);
        }
      }
    } catch (...) {
      // Logging never fails towards the caller.
    }
  }
  if (level == kLogRaise) throw ELogRaise(text);
}

std::string FormatLogLine(double localDateTime, int level, const std::string& text) {
  std::string line = FormatLogTimeStamp(localDateTime);
  line += " L";
  line += std::to_string(level);
  line += ' ';
  line += EscapeLineBreaks(text);
  line += " \r\n";
  return line;
}

std::string ExtendedLogFileName() {
  std::string dir = ToNativePath(
      ReadIniString(GetAppConfFile(), ini::kLocation, "LogDir", GetAppLogDir()));
  if (dir.empty()) return ChangeFileExt(GetExeName(), "_ext.log");
  return dir + ProgramBaseName() + "_ext.log";
}

TApplicationLogger& ApplicationLogger() {
  static TApplicationLogger logger(false);
  return logger;
}

}  // namespace kuvo
