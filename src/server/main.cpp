// The server program's entry point.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "CorbaOrbHost.h"
#include "FreeMemory.h"
#include "LaunchSignature.h"
#include "LockOwners.h"
#include "ProcessEnd.h"
#include "ProcessUtils.h"
#include "Program.h"
#include "ProgramSwitches.h"
#include "Settings.h"
#include "StrUtils.h"
#include "UserApplication.h"
#include "Version.h"

int main(int argc, char** argv) {
  kuvo::SetCommandLine(argc, argv);
  // An argument the program does not know (an empty one too), or two
  // commands at once, starts nothing: the usage, and nothing of the home is
  // touched.
  const std::optional<std::string> unknown = kuvo::UnknownProgramArgument(kuvo::CommandLineParams());
  const std::string twice = unknown ? std::string() : kuvo::TwoCommands(kuvo::CommandLineParams());
  if (unknown || !twice.empty()) {
    const bool asked = unknown == "--help" || unknown == "-h";
    if (unknown && !asked)
      std::fprintf(stderr, "kuvoport: unknown argument: %s\n", unknown->empty() ? "\"\" (empty)" : unknown->c_str());
    if (!twice.empty()) std::fprintf(stderr, "kuvoport: %s\n", twice.c_str());
    std::fputs(kuvo::ProgramUsage("kuvoport").c_str(), asked ? stdout : stderr);
    return kuvo::kExitUsage;
  }
  // A server under an address-space limit below its start's need would end
  // at a failed allocation somewhere (a thread, the allocator): it says so
  // and does not start.
  if (kuvo::CommandLineRunsTheServer(kuvo::CommandLineParams())) {
    if (const uint64_t limit = kuvo::AddressSpaceLimitBelowStartNeed()) {
      std::fprintf(stderr,
                   "kuvoport: not started: the address-space limit (ulimit -v, LimitAS=) of %llu MiB is below the "
                   "%llu MiB the program needs at its start (and the embedded database needs more for its "
                   "sessions: see the README)\n",
                   static_cast<unsigned long long>(limit >> 20),
                   static_cast<unsigned long long>(kuvo::kStartAddressSpace >> 20));
      return 1;
    }
  }
  // Before any thread of the program starts: no thread's first allocation
  // then makes an arena, which under want of memory would end the program.
  if (!kuvo::PrepareAllocatorArenas())
    std::fprintf(stderr, "kuvoport: the allocator's arenas could not all be made: too little address space\n");
  // Nothing the program creates is open to the machine's other users.
  kuvo::KeepFilesFromOtherUsers();
  // The connections' caps and reserves count on the hard limit, not the
  // soft one a shell hands down.
  kuvo::RaiseDescriptorLimit();
  if (kuvo::HasCommandLineParam("--version")) {
    std::printf("%s %s\n", kuvo::build::kProductName, kuvo::build::kVersionText);
    return 0;
  }
  // The ORB starts only when the settings enable it; the host decides.
  kuvo::TCustomGUIServer::SetORBStarter(kuvo::CorbaOrbStarter());
  // The filing editor's application object: its sessions are the editor's.
  // It is made once this program holds its instance, with the rule-engine
  // log; before any session exists, the form locks an earlier run of this
  // home left are released.
  const int code = kuvo::RunProgram([] {
    kuvo::StartOfProcess();
    kuvo::ReleaseLocksOfEarlierRuns();
    kuvo::WarnWhenLaunchUnchecked(
        kuvo::ReadIniString(kuvo::GetAppConfFile(), kuvo::ini::kGeneral, "SOAPListenAddress", "0.0.0.0"));
    return std::make_unique<kuvo::TUserApplication>();
  });
  // The application object and every session are gone.
  return kuvo::EndOfProcess(code);
}
