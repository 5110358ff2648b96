#pragma once
// Runs the external XSL-FO renderer and XSLT processor (Java programs) as
// child processes with an argument vector, never through a shell: the command
// prefix comes from the settings and is split into arguments, file names are
// passed as whole arguments, so quotes or blanks in them cannot add options.
//
// Each run waits for the program's end, at most for the time limit, in the
// folder of the input file. The renderer's log files have fixed names in that
// folder, so renderings in one folder must follow one another (callers order
// them; nothing here locks).
#include <chrono>
#include <string>
#include <vector>

#include "Settings.h"

namespace kuvo {

// Settings key (section Location) of the time limit of one external run, in
// seconds; a missing, non-numeric or non-positive value gives the default.
inline constexpr const char* kExternalProgramTimeoutKey = "ExternalProgramTimeout";
inline constexpr int kDefaultExternalTimeoutSeconds = 600;

std::chrono::milliseconds ExternalProgramTimeout(const std::string& confFile = GetAppConfFile());

// A program to start: its path (searched in PATH when it has no "/"), its
// leading arguments, and the time limit of the run.
struct TExternalCommand {
  std::vector<std::string> prefix;
  std::chrono::milliseconds timeout{kDefaultExternalTimeoutSeconds * 1000};
};

// "<JAVA_HOME>/bin/java" ("java" from PATH when JAVA_HOME is empty) followed by
// the arguments of the settings value of paramKey, with the settings' limit.
TExternalCommand JavaCommand(const std::string& confFile, const std::string& paramKey);
TExternalCommand RendererCommand(const std::string& confFile = GetAppConfFile());  // FOPParam
TExternalCommand XsltCommand(const std::string& confFile = GetAppConfFile());      // XalanParam

// Renders xmlFile with xslFile into pdfFile. Runs
//   <prefix> [-par <param>] -psm all -w <W>pagecount.xml -xsl <xsl> -xml <xml> -pdf <pdf>
// in W, the folder of xmlFile (file names made absolute). True only when the
// renderer started, ended in time with exit code 0, left no "fop_high.log" in
// W and wrote a non-empty pdfFile. False without running anything when
// xmlFile or xslFile does not exist. Afterwards "pagecount.xml" is deleted;
// the logs "fop_low.log", "fop_high.log", "cmd_dump.log" are deleted with
// deleteLogs, else renamed to <pdf name>_fop_low.log and so on (a log whose
// new name is taken keeps its name). Never throws for a failed run.
bool RunRenderer(const TExternalCommand& command, const std::string& xmlFile,
                 const std::string& xslFile, const std::string& pdfFile, const std::string& param,
                 bool deleteLogs);

// Transforms inFile with xslFile into outFile by running
//   <prefix> -in <in> -xsl <xsl> -out <out>
// in the folder of inFile. Nothing runs when inFile or xslFile does not exist.
// True when the processor started, ended in time with exit code 0 and wrote
// outFile; callers may also just look for outFile. Never throws.
bool RunXsltProcessor(const std::string& inFile, const std::string& xslFile,
                      const std::string& outFile, const TExternalCommand& command);

}  // namespace kuvo
