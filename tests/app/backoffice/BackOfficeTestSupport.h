#pragma once
// Checks of back-office reply files with real tools: xmllint against the
// reply's DTD, iconv for the encoding.
#include <string>

namespace kuvo::test {

// The reply's DTD in tests/fixtures/backoffice.
std::string ReplyDtd();
// Exit code and output of a command run through the shell (tests only,
// arguments quoted by the caller).
int RunShell(const std::string& command, std::string* output = nullptr);
// "'text'" with single quotes escaped for the shell.
std::string ShellQuote(const std::string& text);
// xmllint --noout --dtdvalid with the reply's DTD: true when it accepts.
bool ReplyValidates(const std::string& file, std::string* messages = nullptr);

}  // namespace kuvo::test
