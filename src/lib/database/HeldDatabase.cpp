// Who holds a database file that the engine could not open: the process
// with an exclusive lock on the file (a Firebird server, or another program
// with the file open embedded), what program it runs and, for a program of
// this project, its home.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "FileUtils.h"
#include "FirebirdEnv.h"
#include "HomeLock.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

// The file that a running home of this project keeps locked for its whole
// run, in its data folder.
constexpr const char* kHomeClaimFile = "lock-owner-id";

struct THolder {
  int64_t pid = 0;       // 0: not found
  std::string program;   // the file name of its program
  std::string home;      // a home of this project; "" when it cannot be told
  bool server = false;   // a Firebird server
};

// The process that holds an exclusive flock on file: its pid, 0 when none is
// found (or it is this process).
int64_t ExclusiveHolderOf(const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return 0;
  for (const TFlockHolder& holder : FlockHolders(st.st_dev, st.st_ino))
    if (holder.exclusive && holder.pid > 0 && holder.pid != getpid()) return holder.pid;
  return 0;
}

// The program of process pid: its file (readable by its user and root),
// else the kernel's short name of it.
std::string ProgramOf(const std::string& proc, std::string& exe) {
  std::error_code ec;
  exe = std::filesystem::read_symlink(proc + "/exe", ec).string();
  if (!ec && !exe.empty()) {
    // A program file replaced since its start reads "... (deleted)".
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.erase(exe.size() - deleted.size());
    return std::filesystem::path(exe).filename().string();
  }
  exe.clear();
  std::ifstream comm(proc + "/comm");
  std::string name;
  std::getline(comm, name);
  return Trim(name);
}

// The home of a program of this project: the folder of the home's data
// folder whose claim file the process holds open, else the folder above
// the program's own folder when it has the program's settings file
// (config/<program>.conf); "" when neither is found.
std::string HomeOf(const std::string& proc, const std::string& exe) {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc + "/fd", ec), end;
  for (int n = 0; !ec && it != end && n < 65536; it.increment(ec), ++n) {
    std::error_code link;
    const std::filesystem::path target = std::filesystem::read_symlink(it->path(), link);
    if (link || target.filename() != kHomeClaimFile) continue;
    const std::filesystem::path data = target.parent_path();
    return (data.filename() == "data" ? data.parent_path() : data).string();
  }
  if (exe.empty()) return "";
  const std::filesystem::path program(exe);
  const std::filesystem::path home = program.parent_path().parent_path();
  const std::filesystem::path conf = home / "config" / (program.filename().string() + ".conf");
  return std::filesystem::is_regular_file(conf, ec) ? home.string() : "";
}

THolder HolderOf(const std::string& file) {
  THolder holder;
  holder.pid = ExclusiveHolderOf(file);
  if (holder.pid <= 0) return holder;
  const std::string proc = "/proc/" + std::to_string(holder.pid);
  std::string exe;
  holder.program = ProgramOf(proc, exe);
  holder.server = holder.program == "firebird";
  if (!holder.server) holder.home = HomeOf(proc, exe);
  return holder;
}

}  // namespace

TDatabaseRefusal HeldDatabaseRefusal(const std::string& name) {
  TDatabaseRefusal refusal;
  if (!FileExists(name)) {
    // "host/port:path": the file after the server's part.
    refusal.kind = TDatabaseRefusal::TKind::kHeldEmbedded;
    const size_t colon = name.find(':');
    refusal.file = ExtractFileName(colon == std::string::npos ? name : name.substr(colon + 1));
    return refusal;
  }
  const THolder holder = HolderOf(name);
  refusal.kind = holder.pid > 0 && !holder.server ? TDatabaseRefusal::TKind::kHeldByProgram
                                                  : TDatabaseRefusal::TKind::kHeldByServer;
  refusal.file = ExtractFileName(name);
  refusal.holder = holder.pid;
  refusal.program = holder.program;
  return refusal;
}

std::string HeldDatabaseMessage(const std::string& name) {
  if (!FileExists(name))
    return "The Firebird server cannot open the database \"" + name +
           "\": a program on its machine has the file open embedded, and an engine holds its database "
           "files for itself; end that program, or let it reach the file through this server";
  const std::string remedy = "one program at a time opens a database file embedded: stop that program to open "
                             "the file here, or let both programs reach it through a Firebird server "
                             "(\"host/port:" + name + "\")";
  const THolder holder = HolderOf(name);
  if (holder.pid <= 0)
    return "The database file \"" + name + "\" is held by another program or a Firebird server (its process "
           "could not be told, as for one in another container), which has it open for itself; " + remedy;
  const std::string process = " of process " + std::to_string(holder.pid);
  if (holder.server)
    return "The database file \"" + name + "\" is held by the Firebird server" + process +
           ", which opens it for itself: connect through that server (\"host/port:" + name +
           "\"), or stop it to open the file embedded";
  return "The database file \"" + name + "\" is held by the program \"" + holder.program + "\"" + process +
         (holder.home.empty() ? std::string() : " (its home \"" + holder.home + "\")") +
         ", which has it open embedded; " + remedy;
}

}  // namespace kuvo
