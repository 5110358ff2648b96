#pragma once
// The program's command line: which arguments it knows, and the usage text
// it prints for any other (and for "--help") before it touches the home.
#include <optional>
#include <string>
#include <vector>

namespace kuvo {

// The first argument of params that the program does not know where it
// stands (an empty one too), nullopt when every one is known. Known: "--version"; "/S", and "/W"
// beside it; "/B" and the file after it; "/A", "/Q"; "/INSTALL",
// "/UNINSTALL", and "/SILENT" beside one of them; the dictionaries' "ML"
// (alone) and "-MLDEBUG". Switches are compared without letter case; "/B",
// "/W", "/INSTALL", "/UNINSTALL" and "/SILENT" may also begin with "-".
// "--help" is not known: it gets the usage as every unknown argument does.
std::optional<std::string> UnknownProgramArgument(const std::vector<std::string>& params);

// Why params give two commands at once (two of "/S", "/B", "/A",
// "/INSTALL", "/UNINSTALL", "--version"), naming them; "" when they give
// one at most. Such a command line does nothing but print the usage.
std::string TwoCommands(const std::vector<std::string>& params);

// Whether the command line runs the server (not "/S", "/B", "/INSTALL",
// "/UNINSTALL" or "--version").
bool CommandLineRunsTheServer(const std::vector<std::string>& params);

// The switches, one a line, for the console.
std::string ProgramUsage(const std::string& program);

}  // namespace kuvo
