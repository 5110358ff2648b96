// A second program for the lock tests: one connection to a database that
// takes and releases form locks as told on its standard input, one command
// a line, one answer a line:
//   lock ID    -> 1 (taken) or 0
//   unlock ID  -> 1 or 0
//   owner      -> the owner text of its lock rows
//   env        -> FIREBIRD and FIREBIRD_LOCK as the process uses them
//   open PATH  -> 1 when a second connection to PATH opens, else 0
//   login      -> 1 when a new connection to DATABASE opens (a new session
//                 of this program, with an owner of its own; the commands
//                 after it use it), else 0
//   use N      -> the commands after it use connection N (0: the first,
//                 then the logins in order): 1, or 0 when there is none
//   connect    -> 1 when the current connection is open (opened again when
//                 it is not), else 0
//   save ID    -> 1 once a new application ID is committed as a save
//                 stores one (its PatAppl and Forms rows, ApplSeqNo = FormID
//                 = ID, RefNo "SAVE-ID", and a stored file of two clusters
//                 whose lines name the form), else 0 (rolled back)
//   orphan     -> the pid of a child that keeps this process's connections
//                 open (it only sleeps, at most 120 s); this process then
//                 ends at once without closing them, so a server goes on
//                 listing its attachment after its end
//   pid        -> its process id
//   quit
// Arguments: DATABASE [--home DATADIR] [--log FILE] [--keep 1] (a first
// connection that does not open answers "refused" instead of ending the
// program) [--exe PROGRAM] (the
// program path the settings, and so the home, are taken from) [--machine
// TEXT] (the machine the home's id file is bound to). With --home it claims
// that home and first removes the locks an earlier run of it left
// ("removed N"); without it the first line is "ready". Ends on "quit", at
// the end of its input, or after 120 s.
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ApplicationLogger.h"
#include "DbFiles.h"
#include "FirebirdEnv.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "LockOwners.h"
#include "Settings.h"

namespace {

// The bytes of form id's stored file: lines naming it, a little over one
// cluster.
std::string FormFileBytes(int id) {
  const std::string line = "form " + std::to_string(id) + "\n";
  std::string bytes;
  while (bytes.size() <= static_cast<size_t>(kuvo::DBChunkSize())) bytes += line;
  return bytes;
}

bool Save(kuvo::TLocalDataSet& db, int id) {
  const char* temp = std::getenv("TMPDIR");
  const std::string file = std::string(temp && *temp ? temp : "/tmp") + "/lock_client_" + std::to_string(getpid()) +
                           "_" + std::to_string(id) + ".zip";
  bool saved = false;
  try {
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << FormFileBytes(id);
      out.close();
      // A file the disk had no room for is no save (and is not left behind).
      if (!out) throw std::runtime_error("file not written");
    }
    db.StartEdit();
    std::unique_ptr<kuvo::TLocalQuery> q = db.NewLocalQuery();
    q->SetSQLText("INSERT INTO PatAppl (ApplSeqNo, InstTimeStmp, RefNo, AppStatus) "
                  "VALUES (:ApplSeqNo, CURRENT_TIMESTAMP, :RefNo, 'F')");
    q->ParamByName("ApplSeqNo").SetAsInteger(id);
    q->ParamByName("RefNo").SetAsString("SAVE-" + std::to_string(id));
    q->ExecSQL();
    q->SetSQLText("INSERT INTO Forms (FormID, ApplSeqNo, UID, LastSaved) VALUES (:FormID, :ApplSeqNo, 100, "
                  "CURRENT_TIMESTAMP)");
    q->ParamByName("FormID").SetAsInteger(id);
    q->ParamByName("ApplSeqNo").SetAsInteger(id);
    q->ExecSQL();
    q.reset();
    if (!kuvo::StoreFileInDatabase(db, file, id, 1001)) throw std::runtime_error("file not stored");
    db.CommitEdit();
    saved = true;
  } catch (...) {
    try {
      db.RollbackEdit();
    } catch (...) {
    }
  }
  std::remove(file.c_str());
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  alarm(120);
  std::string database = argv[1];
  std::string home;
  bool keep = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--home") home = argv[i + 1];
    if (opt == "--keep") keep = true;
    if (opt == "--log") kuvo::ApplicationLogger().SetFileName(argv[i + 1]);
    if (opt == "--exe") kuvo::SetExeNameForTesting(argv[i + 1]);
    if (opt == "--machine") kuvo::SetMachineIdentityForTesting(argv[i + 1]);
  }
  if (!home.empty()) {
    kuvo::ClaimHomeLockOwner(home);
    std::cout << "removed " << kuvo::RemoveLocksOfEarlierRuns(database) << std::endl;
  }
  std::vector<std::unique_ptr<kuvo::TLocalDataSet>> connections;
  const auto login = [&] {
    auto next = std::make_unique<kuvo::TLocalDataSet>();
    next->SetDatabasePath(database);
    next->SetOwnerUID(std::to_string(connections.size() + 1) + "@" + kuvo::ProcessLockToken());
    connections.push_back(std::move(next));
    return connections.back()->Connect();
  };
  const bool opened = login();
  kuvo::TLocalDataSet* current = connections.back().get();
  if (!opened && !keep) {
    connections.clear();
    kuvo::ShutdownFirebird();
    return 1;
  }
  if (home.empty()) std::cout << (opened ? "ready" : "refused") << std::endl;
  std::string command;
  std::string path;
  int id = 0;
  while (std::cin >> command) {
    kuvo::TLocalDataSet& db = *current;
    if (command == "quit") break;
    if (command == "owner") {
      std::cout << db.LockOwner() << std::endl;
    } else if (command == "env") {
      const char* root = std::getenv("FIREBIRD");
      const char* lock = std::getenv("FIREBIRD_LOCK");
      std::cout << (root ? root : "") << " " << (lock ? lock : "") << std::endl;
    } else if (command == "open" && std::cin >> path) {
      kuvo::TLocalDataSet second;
      second.SetDatabasePath(path);
      std::cout << (second.Connect() ? 1 : 0) << std::endl;
    } else if (command == "login") {
      const bool in = login();
      current = connections.back().get();
      std::cout << (in ? 1 : 0) << std::endl;
    } else if (command == "use" && std::cin >> id) {
      const bool known = id >= 0 && static_cast<size_t>(id) < connections.size();
      if (known) current = connections[static_cast<size_t>(id)].get();
      std::cout << (known ? 1 : 0) << std::endl;
    } else if (command == "connect") {
      std::cout << (db.Connect() ? 1 : 0) << std::endl;
    } else if (command == "lock" && std::cin >> id) {
      std::cout << (db.Connected() && db.LockForms(id, 20312, "", "REF\r\nclient") ? 1 : 0) << std::endl;
    } else if (command == "save" && std::cin >> id) {
      std::cout << (db.Connected() && Save(db, id) ? 1 : 0) << std::endl;
    } else if (command == "orphan") {
      const pid_t child = fork();
      if (child == 0) {
        close(0);
        close(1);
        // The home's claim ends with this process, as a run's does.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
          std::error_code ec;
          const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
          if (!ec && target.size() >= 13 && target.compare(target.size() - 13, 13, "lock-owner-id") == 0) {
            const int fd = std::stoi(entry.path().filename().string());
            flock(fd, LOCK_UN);
            close(fd);
          }
        }
        sleep(120);
        _exit(0);
      }
      std::cout << child << std::endl;
      std::_Exit(0);
    } else if (command == "pid") {
      std::cout << getpid() << std::endl;
    } else if (command == "unlock" && std::cin >> id) {
      std::cout << (db.UnlockForms(id) ? 1 : 0) << std::endl;
    } else {
      std::cout << "?" << std::endl;
    }
  }
  // As the program ends: the engine's lock folder in /dev/shm goes too.
  connections.clear();
  kuvo::ShutdownFirebird();
  return 0;
}
