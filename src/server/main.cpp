// The server program's entry point.
#include <cstdio>

#include "CorbaOrbHost.h"
#include "Program.h"
#include "StrUtils.h"
#include "Version.h"

int main(int argc, char** argv) {
  kuvo::SetCommandLine(argc, argv);
  if (kuvo::HasCommandLineParam("--version")) {
    std::printf("%s %s\n", kuvo::build::kProductName, kuvo::build::kVersionText);
    return 0;
  }
  // The ORB starts only when the settings enable it; the host decides.
  kuvo::TCustomGUIServer::SetORBStarter(kuvo::CorbaOrbStarter());
  return kuvo::RunProgram();
}
