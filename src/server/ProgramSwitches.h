#pragma once
// The program's command line: which arguments it knows, and the usage text
// it prints for any other (and for "--help") before it touches the home.
#include <string>
#include <vector>

namespace kuvo {

// The first argument of params that the program does not know where it
// stands, "" when every one is known. Known: "--version"; "/S", and "/W"
// beside it; "/B" and the file after it; "/A", "/Q"; "/INSTALL",
// "/UNINSTALL", and "/SILENT" beside one of them; the dictionaries' "ML"
// (alone) and "-MLDEBUG". Switches are compared without letter case; "/B",
// "/W", "/INSTALL", "/UNINSTALL" and "/SILENT" may also begin with "-".
// "--help" is not known: it gets the usage as every unknown argument does.
std::string UnknownProgramArgument(const std::vector<std::string>& params);

// Whether the command line runs the server (not "/S", "/B", "/INSTALL",
// "/UNINSTALL" or "--version").
bool CommandLineRunsTheServer(const std::vector<std::string>& params);

// The switches, one a line, for the console.
std::string ProgramUsage(const std::string& program);

}  // namespace kuvo
