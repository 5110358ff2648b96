/*
 * Shell helpers for checking back-office replies: RunShell runs a command through popen, gathering
 * its combined output and exit code. ShellQuote wraps an argument in single quotes, and
 * ReplyValidates uses both to run xmllint with the reply DTD on a file.
 */
#include "BackOfficeTestSupport.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace kuvo::test {

std::string ReplyDtd() { return std::string(KUVO_SOURCE_DIR) + "/tests/fixtures/backoffice/Qor_2_Hox_response.dtd"; }

int RunShell(const std::string& command, std::string* output) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::array<char, 4096> buffer{};
  std::string text;
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  if (output) *output = text;
  // The exit code is returned only for a normal exit; a command ended by a signal, or a failed
  // pclose, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  // Each ' becomes '\'' (close the quote, an escaped quote, reopen), so it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool ReplyValidates(const std::string& file, std::string* messages) {
  return RunShell("xmllint --noout --nonet --dtdvalid " + ShellQuote(ReplyDtd()) + " " + ShellQuote(file),
                  messages) == 0;
}

}  // namespace kuvo::test
