// The server program's entry point.
#include <cstdio>
#include <cstring>

#include "StrUtils.h"
#include "Version.h"

int main(int argc, char** argv) {
  kuvo::SetCommandLine(argc, argv);
  if (kuvo::HasCommandLineParam("--version")) {
    std::printf("%s %s\n", kuvo::build::kProductName, kuvo::build::kVersionText);
    return 0;
  }
  std::fprintf(stderr, "kuvoport: the server is not built yet; use --version\n");
  return 1;
}
