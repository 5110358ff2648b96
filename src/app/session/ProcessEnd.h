#pragma once
// The program's start and end around its one application object.
//
// StartOfProcess opens what lives as long as the process: the rule-engine
// log. EndOfProcess runs once, after the application object and every
// session are gone: the process-wide caches are freed (form descriptions,
// control prototypes, the language list, the lookup lists), then the
// database library ends, and the rule-engine log goes last.
#include <chrono>

namespace kuvo {

// How long the end waits for the database library; one that does not end
// in time (a database server that does not answer) is left to the end of
// the process.
inline constexpr std::chrono::seconds kDatabaseEndWait{3};
// How long the end waits for the detaches of closed connections to a
// server (DetachReaper.h) before the database library ends.
inline constexpr std::chrono::seconds kDetachEndWait{1};

void StartOfProcess();
// Returns exitCode; when the database library did not end in time, the
// process ends here with it, without running the destructors of statics
// that the library's threads may still use.
int EndOfProcess(int exitCode);

}  // namespace kuvo
