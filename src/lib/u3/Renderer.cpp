/*
 * Builds Java command lines from the settings file and runs the XSL-FO renderer and the XSLT
 * processor as child processes, judging success by the exit result and by whether the output file
 * changed. JavaCommand supplies the program, its leading arguments and the time limit. RunRenderer
 * and RunXsltProcessor append absolute file arguments, stamp the output before and after
 * RunExternal, and compare the two stamps. RunRenderer then removes the page-count file and
 * deletes or renames the fixed-name logs in the input's folder.
 */
#include "Renderer.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "ApplicationLogger.h"
#include "ChildProcess.h"
#include "FileUtils.h"
#include "StrUtils.h"

namespace kuvo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPageCountFile = "pagecount.xml";
constexpr const char* kHighLog = "fop_high.log";
constexpr const char* kLogNames[] = {"fop_low.log", "fop_high.log", "cmd_dump.log"};

// When fs::absolute fails, the given path is returned unchanged; lexically_normal only folds text,
// e.g. "a/./b/../c" into "a/c", without touching the disk.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// What an output file looked like before a run, to tell a file the run wrote
// from one left over from earlier.
struct TFileStamp {
  bool exists = false;
  fs::file_time_type time{};
  uintmax_t size = 0;

  // Any error while reading leaves exists false, so a file that cannot be examined counts as
  // absent.
  static TFileStamp Of(const std::string& path) {
    TFileStamp s;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return s;
    s.time = fs::last_write_time(path, ec);
    if (ec) return s;
    s.size = fs::file_size(path, ec);
    s.exists = !ec;
    return s;
  }
  // A file that was absent before counts as written once it exists. An existing one counts only
  // when its time or size changed, so a rewrite with equal size inside the same timestamp reads as
  // unwritten.
  bool WrittenSince(const TFileStamp& before) const {
    return exists && (!before.exists || time != before.time || size != before.size);
  }
};

// For log messages only. An empty argument, or one with a blank, tab or double quote, is wrapped
// in quotes without escaping, e.g. {"java", "a b.xsl"} gives java "a b.xsl".
std::string CommandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += a.find_first_of(" \t\"") == std::string::npos && !a.empty() ? a : "\"" + a + "\"";
  }
  return text;
}

// Runs argv in workDir; logs why a run failed. True when it ended in time with
// exit code 0.
bool RunExternal(const char* what, const std::vector<std::string>& argv, const std::string& workDir,
                 std::chrono::milliseconds timeout) {
  const TProcessResult r = RunProcess(argv, workDir, timeout);
  if (r.Succeeded()) return true;
  // Exit code 127 is the usual code for a program that could not be found or executed, so it is
  // reported like a failed start.
  if (!r.started || r.exitCode == 127)
    ApplicationLogger().Log(kLogError, "Cannot start application " + CommandText(argv));
  else if (r.stopped)
    ApplicationLogger().Log(kLogError, std::string(what) + " ended at the server's stop: " + CommandText(argv));
  else if (r.timedOut)
    ApplicationLogger().Log(kLogError, std::string(what) + " stopped after " +
                                           std::to_string(timeout.count() / 1000) +
                                           " s: " + CommandText(argv));
  else
    ApplicationLogger().Log(kLogError, std::string(what) + " ended with exit code " +
                                           std::to_string(r.exitCode) + ": " + CommandText(argv));
  return false;
}

// Renames without replacing an existing file; false when target is taken or
// the rename failed.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the kernel refuse an existing target atomically. EINVAL or ENOSYS means
  // the flag or the call is unsupported, and only those errors reach the fallback.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: test, then rename.
  std::error_code ec;
  // An error while testing counts as taken, so nothing is overwritten on doubt.
  if (fs::exists(to, ec) || ec) return false;
  fs::rename(from, to, ec);
  return !ec;
}

void DisposeLogs(const std::string& workDir, const std::string& pdfFile, bool deleteLogs) {
  std::error_code ec;
  // Logs get the PDF's file name in front, so runs in one folder keep their logs apart. A failed
  // remove or rename is ignored and leaves that log in place.
  const std::string pdfName = ExtractFileName(pdfFile);
  for (const char* log : kLogNames) {
    const std::string path = workDir + log;
    if (deleteLogs)
      fs::remove(path, ec);
    else if (FileExists(path))
      RenameNoReplace(path, workDir + pdfName + "_" + log);
  }
}

// argv is taken by value, so callers that move it in avoid a copy.
std::vector<std::string> WithArguments(std::vector<std::string> argv,
                                       std::initializer_list<std::string> more) {
  argv.insert(argv.end(), more);
  return argv;
}

}  // namespace

std::chrono::milliseconds ExternalProgramTimeout(const std::string& confFile) {
  int seconds = ReadIniInteger(confFile, ini::kLocation, kExternalProgramTimeoutKey,
                               kDefaultExternalTimeoutSeconds);
  // ReadIniInteger already gives the default for a missing or non-numeric value; this also maps 0
  // or negatives to it, e.g. 0 becomes 600 s.
  if (seconds <= 0) seconds = kDefaultExternalTimeoutSeconds;
  return std::chrono::seconds(seconds);
}

TExternalCommand JavaCommand(const std::string& confFile, const std::string& paramKey) {
  const std::string home =
      Trim(ToNativePath(ReadIniString(confFile, ini::kLocation, ini::kJavaHome, "")));
  TExternalCommand command;
  // RemoveTrailingDelimiter keeps "/opt/jdk/" from giving "/opt/jdk//bin/java".
  command.prefix.push_back(home.empty() ? "java" : RemoveTrailingDelimiter(home) + "/bin/java");
  for (auto& arg : SplitCommandLine(ReadIniString(confFile, ini::kLocation, paramKey, "")))
    command.prefix.push_back(std::move(arg));
  command.timeout = ExternalProgramTimeout(confFile);
  return command;
}

TExternalCommand RendererCommand(const std::string& confFile) {
  return JavaCommand(confFile, ini::kFOPParam);
}

TExternalCommand XsltCommand(const std::string& confFile) {
  return JavaCommand(confFile, ini::kXalanParam);
}

bool RunRenderer(const TExternalCommand& command, const std::string& xmlFile,
                 const std::string& xslFile, const std::string& pdfFile, const std::string& param,
                 bool deleteLogs) {
  if (!FileExists(xmlFile) || !FileExists(xslFile)) return false;
  const std::string xml = AbsolutePath(xmlFile);
  const std::string xsl = AbsolutePath(xslFile);
  const std::string pdf = AbsolutePath(pdfFile);
  const std::string workDir = ExtractFilePath(xml);

  std::vector<std::string> argv = command.prefix;
  // The -par option is added only when param has non-blank text, and param is then passed
  // untrimmed as a single argument.
  if (!Trim(param).empty()) argv = WithArguments(std::move(argv), {"-par", param});
  argv = WithArguments(std::move(argv), {"-psm", "all", "-w", workDir + kPageCountFile, "-xsl", xsl,
                                         "-xml", xml, "-pdf", pdf});

  // The stamp must be taken before the run so a PDF left over from an earlier run is not taken for
  // success.
  const TFileStamp before = TFileStamp::Of(pdf);
  const bool ran = RunExternal("Renderer", argv, workDir, command.timeout);
  const TFileStamp after = TFileStamp::Of(pdf);
  const bool ok =
      ran && !FileExists(workDir + kHighLog) && after.WrittenSince(before) && after.size > 0;

  std::error_code ec;
  // Cleanup runs whether or not the run succeeded. It must come after ok is computed, because
  // DisposeLogs removes or renames fop_high.log, which ok tests.
  fs::remove(workDir + kPageCountFile, ec);
  DisposeLogs(workDir, pdf, deleteLogs);
  return ok;
}

bool RunXsltProcessor(const std::string& inFile, const std::string& xslFile,
                      const std::string& outFile, const TExternalCommand& command) {
  if (!FileExists(inFile) || !FileExists(xslFile)) return false;
  const std::string in = AbsolutePath(inFile);
  const std::string out = AbsolutePath(outFile);
  const std::vector<std::string> argv =
      WithArguments(command.prefix, {"-in", in, "-xsl", AbsolutePath(xslFile), "-out", out});
  const TFileStamp before = TFileStamp::Of(out);
  // Unlike RunRenderer, an empty output file still counts as success here.
  const bool ran = RunExternal("XSLT processor", argv, ExtractFilePath(in), command.timeout);
  return ran && TFileStamp::Of(out).WrittenSince(before);
}

}  // namespace kuvo
