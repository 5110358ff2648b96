#pragma once
// Helpers shared by the fuzz targets: a check that stops the run with a
// message (a failed invariant is a finding like a crash), and a private
// temporary folder per process for readers that work on files.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kuvo::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "\n%s:%d: invariant broken: %s\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

// The folder "$TMPDIR/kuvo-fuzz-XXXXXX" ("/tmp/..." when TMPDIR is unset) of
// this process (with a trailing "/"), made on first use and removed with
// everything in it at exit.
const std::string& TempFolder();
// Empties a folder below TempFolder() (made when missing), returns its path
// with a trailing "/".
std::string FreshFolder(std::string_view name);
// Writes bytes to TempFolder()/name and returns the path.
std::string WriteTempFile(std::string_view name, std::string_view bytes);

// Printable form of a text for failure messages (C escapes, cut at 2000 bytes).
std::string Show(std::string_view text);

}  // namespace kuvo::fuzz

#define FUZZ_CHECK(cond, detail)                                                   \
  do {                                                                             \
    if (!(cond)) ::kuvo::fuzz::Fail(__FILE__, __LINE__, #cond, (detail));          \
  } while (0)

namespace kuvo::fuzz {

// Points the program's folders (settings, logs, data, temp) into
// TempFolder()/app, with a settings file holding confText, and sends the
// extended log there. Call once, from LLVMFuzzerInitialize.
void UseTempProgramFolder(const std::string& confText);

}  // namespace kuvo::fuzz
