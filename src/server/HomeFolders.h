#pragma once
// The home's folders, known in one place: the home, data, data/temp,
// config and its folders, log, bin, db, the settings file's folder, the log
// folder ([Location] LogDir) and the program's folder, and the folders of
// the operator's inside the home (the other folders of the home and of
// data, such as a back office's exchange folder or a link to a backup
// disk), each by its identity, wherever a link puts it. "/B" writes into
// none of them: its look at FILE, its check of FILE's name and the writer
// all take this one list.
#include <atomic>
#include <string>
#include <vector>

#include "BackupWriter.h"

namespace kuvo {

// The most folders one listing (of the home, data or config) takes; any
// number of files may stand beside them.
inline constexpr int kMaxListedFolders = 256;

struct THomeFolders {
  std::vector<TKeptFolder> folders;  // each looked at (TKeptFolder::looked)
  // Why the list is not whole ("" when it is): a folder that did not
  // answer within the bound (no_answer), or a look that could not be made.
  std::string why;
  bool no_answer = false;
};

// Looks at the home's folders in a child process, waiting at most `limit`
// seconds for each folder: a folder on a share that stopped answering holds
// up that child only, which is given up on (and killed where the kernel
// lets it); the result then names the folder it waited for. A `cancel`
// that turns true (the program stops) ends the wait within a tenth of a
// second. The child keeps none of the caller's descriptors (its listening
// sockets, the home's lock, its standard streams), so one left waiting
// holds nothing of the caller. Every look of the home's folders goes
// through here. Thread-safe; the child makes plain system calls only, so a
// program with many threads may call it.
THomeFolders LookAtHomeFolders(int limit, const std::atomic<bool>* cancel = nullptr);

}  // namespace kuvo
