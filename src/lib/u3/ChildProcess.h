#pragma once
// Child programs, started with an argument vector through posix_spawn (never
// through a shell), with a working folder and a time limit.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kuvo {

struct TProcessResult {
  bool started = false;   // false: the program could not be started
  bool timedOut = false;  // killed after the time limit
  bool stopped = false;   // killed because the program stops (EndChildProgramsAtTheStop)
  int exitCode = -1;      // exit status; -1 when killed by a signal or unknown
  std::string error;      // why it did not start, or why its end is unknown
  bool Succeeded() const { return started && !timedOut && exitCode == 0; }
};

// Runs argv[0] (searched in PATH when it has no "/") with argv, in workDir
// (unchanged when empty), and waits at most `timeout` (zero: no limit). The
// child's standard input is /dev/null; its output goes to outputFile when
// given, else it is inherited. No other descriptor of this process reaches
// the child. When waiting for the child fails (e.g. SIGCHLD is ignored, so
// the kernel reaps it), the result is started, exit code -1, with the reason
// in error.
TProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& workDir,
                          std::chrono::milliseconds timeout,
                          const std::string& outputFile = "");

// The program stops: every child program RunProcess waits for, and every
// one it starts from now on, is killed with its process group at once, and
// its result says stopped (a request that waits for a renderer ends, so that
// its session can log out within the stop's bound). Never undone.
// Thread-safe.
void EndChildProgramsAtTheStop();

// Splits a command line the way Windows programs do: blanks separate
// arguments, double quotes group, a backslash before a quote escapes it.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

}  // namespace kuvo
