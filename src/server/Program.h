#pragma once
// The program's entry: "/S" stops the program that runs on this home ("/S
// /W" also waits for its end); "/B FILE" writes a backup of the database
// (BackupCommand.h); "/INSTALL" and "/UNINSTALL" write and remove the
// service unit; otherwise one program runs per home (HomeLock.h) and per
// display name, as a service (default) or as the notification-area program
// ("/A"; "/Q" is accepted and changes nothing), until SIGINT, SIGTERM or
// SIGHUP.
#include <functional>
#include <memory>

namespace kuvo {

class TServerApplication;

// Makes the process-wide application object (the program's subclass).
using TApplicationFactory = std::function<std::unique_ptr<TServerApplication>()>;

// Exit codes besides 0 (stopped after a stop signal; "/S" sent the stop
// signal; "/S /W" saw the instance end) and 1 (the SOAP endpoint cannot
// listen, a lock cannot be used, "/S" found an instance it could not stop):
constexpr int kExitAlreadyRunning = 2;  // another instance holds the home or the display name
constexpr int kExitUsage = 2;           // an argument the program does not know (or "--help"): the usage
constexpr int kExitNoneRunning = 3;     // "/S" found no running instance
constexpr int kExitStillStopping = 4;   // "/S": the instance is stopping already ("/S /W": still, at the limit)
// The stop ended before the sessions' form locks were all released and their
// rows all known to be written: cut at its limit, or its work on the
// database ended with rows lost or of unknown outcome, or lock rows left.
constexpr int kExitStopCut = 5;

// Runs the program with the command line given to SetCommandLine; returns the
// exit code above. Without a factory the framework's own application object
// is used.
int RunProgram(const TApplicationFactory& factory = {});

}  // namespace kuvo
