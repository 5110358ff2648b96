#pragma once
// A backup of a database file with the embedded engine's own backup service
// (the gbak format: `gbak -c` restores it), made inside this process. The
// engine that holds the file for this program runs the service, so the
// backup works while the program has the file open, in every engine mode,
// where no other process may open the file.
//
// The service streams the backup to this process, whose writer process
// (BackupWriter.h) writes it beside the target under a temporary name,
// checks every write, syncs it and gives it the target's name only when the
// service reported success: a failed backup leaves no file behind and an
// existing target unchanged, and a target that is there but not a regular
// file is never replaced. A target whose filesystem stops answering holds
// up only the writer, never this process: a cancel ends the backup all the
// same.
#include <atomic>
#include <cstdint>
#include <string>

#include "BackupWriter.h"
#include "LocalDataSet.h"

namespace kuvo {

struct TBackupResult {
  bool ok = false;
  // For the operator: the file written and its size, or why nothing was
  // written (the database, the target or the engine's own words). Never the
  // password.
  std::string message;
  int64_t bytes = 0;
  // The target made no progress within the rules' stall limit.
  bool stalled = false;
};

// Backs up the database file `database` (a local file, opened embedded) into
// `target` (an absolute path; its folder must exist; an existing regular
// file is replaced only by a whole backup; a link or anything but a regular
// file is refused). `cancel`, when set to true by another thread, ends the
// backup within about two seconds ("ended before it was complete"), whatever
// the target's filesystem does. Thread-safe; never throws.
TBackupResult BackupDatabase(const std::string& database, const TDatabaseAccount& account,
                             const std::string& target, const TBackupRules& rules = {},
                             const std::atomic<bool>* cancel = nullptr);

// True when a database setting names a Firebird server ("host:path",
// "host/port:path") rather than a file of this machine.
bool IsServerConnectionString(const std::string& database);

}  // namespace kuvo
