/*
 * Reads the command line by its switches: each helper scans the whole vector through IsSwitch, so
 * a switch counts wherever it stands and however often. UnknownProgramArgument checks the
 * arguments one by one, TwoCommands rejects a line that mixes commands, CommandLineRunsTheServer
 * tells whether the server runs, and ProgramUsage gives the switch list.
 */
#include "ProgramSwitches.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "StrUtils.h"

namespace kuvo {
namespace {

// A switch written with "/" or, where the program takes it so, with "-".
bool IsSwitch(std::string_view param, std::string_view name, bool dashToo) {
  // The length check comes first, so an empty argument returns false before param[0] is read;
  // "/SX" tested against "S" also fails here.
  if (param.size() != name.size() + 1) return false;
  if (param[0] != '/' && !(dashToo && param[0] == '-')) return false;
  return SameText(param.substr(1), name);
}

bool AnyIs(const std::vector<std::string>& params, std::string_view name, bool dashToo) {
  return std::any_of(params.begin(), params.end(),
                     [&](const std::string& p) { return IsSwitch(p, name, dashToo); });
}

}  // namespace

std::optional<std::string> UnknownProgramArgument(const std::vector<std::string>& params) {
  const bool stop = AnyIs(params, "S", false);
  const bool service = AnyIs(params, "INSTALL", true) || AnyIs(params, "UNINSTALL", true);
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string& p = params[i];
    if (IsSwitch(p, "B", true)) {
      // Skipping the file name means it is never checked as a switch; with "/B" last, i reaches
      // params.size() and the loop ends.
      ++i;  // the backup's file, whatever its name
      continue;
    }
    // "/W" and "/SILENT" count only when their command appears anywhere in params, and "ML" only
    // as the sole argument, so "/W" alone is reported as unknown.
    const bool known = SameText(p, "--version") || IsSwitch(p, "S", false) || IsSwitch(p, "A", false) ||
                       IsSwitch(p, "Q", false) || IsSwitch(p, "INSTALL", true) || IsSwitch(p, "UNINSTALL", true) ||
                       (stop && IsSwitch(p, "W", true)) || (service && IsSwitch(p, "SILENT", true)) ||
                       SameText(p, "-MLDEBUG") || (p == "ML" && params.size() == 1);
    if (!known) return p;
  }
  return std::nullopt;
}

std::string TwoCommands(const std::vector<std::string>& params) {
  std::vector<std::string> commands;
  auto note = [&](bool given, const char* name) {
    if (given) commands.emplace_back(name);
  };
  // The order is fixed here, not taken from the command line: "/A /S" yields "(/S and /A)"; a
  // switch given twice is noted once, so "/S /S" passes.
  note(AnyIs(params, "S", false), "/S");
  note(AnyIs(params, "B", true), "/B");
  note(AnyIs(params, "A", false), "/A");
  note(AnyIs(params, "INSTALL", true), "/INSTALL");
  note(AnyIs(params, "UNINSTALL", true), "/UNINSTALL");
  note(std::any_of(params.begin(), params.end(), [](const std::string& p) { return SameText(p, "--version"); }),
       "--version");
  if (commands.size() < 2) return "";
  return "two commands at once (" + commands[0] + " and " + commands[1] + "): give one";
}

bool CommandLineRunsTheServer(const std::vector<std::string>& params) {
  // "/A" and "/Q" still run the server; only the commands tested here turn it away.
  return !AnyIs(params, "S", false) && !AnyIs(params, "B", true) && !AnyIs(params, "INSTALL", true) &&
         !AnyIs(params, "UNINSTALL", true) &&
         std::none_of(params.begin(), params.end(), [](const std::string& p) { return SameText(p, "--version"); });
}

std::string ProgramUsage(const std::string& program) {
  return "usage: " + program +
         " [switch]\n"
         "  (none)             run on the home as a service, in the foreground, until SIGTERM\n"
         "  /A [/Q]            run in the foreground with a console line, until Ctrl-C or SIGTERM\n"
         "  /S [/W]            stop the program that runs on the home (/W: wait for its end)\n"
         "  /B FILE            write a backup of the home's database to FILE\n"
         "  /INSTALL [/SILENT] write the systemd unit of the service\n"
         "  /UNINSTALL [/SILENT] remove the systemd unit of the service\n"
         "  --version          print the version\n";
}

}  // namespace kuvo
