#pragma once
// The rule-engine log "ERT.log": one process-wide log file in the log folder
// of the home folder, at the level of the setting DebugMode of section
// General (default 1). Created at process start, freed at process end;
// lines logged while it does not exist are dropped.
//
// Thread safety: every function may be called from any thread. Lines of
// concurrent sessions never interleave (the logger's own lock); a short
// lock guards the logger's existence and is held while one line is written,
// taking no other lock but the logger's.
#include <string>

namespace kuvo {

class TApplicationLogger;

// Creates the log (again: the previous one is replaced).
void StartERTLog();
// Frees the log; later lines are dropped.
void StopERTLog();
// Writes a line when the log exists and level is at most its level.
void ERTLog(int level, const std::string& text);
// The log's level; -1 while there is none (nothing would be written).
int ERTLogLevel();
// The log's file name; "" while there is none.
std::string ERTLogFileName();

}  // namespace kuvo
