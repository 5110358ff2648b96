#include "DatabaseBackup.h"

#include <ibase.h>

#include <cstring>
#include <vector>

#include "BackupWriter.h"
#include "FbClient_internal.h"
#include "FileUtils.h"
#include "FirebirdEnv.h"
#include "ProcessUtils.h"

namespace kuvo {

namespace {

using Firebird::FbException;

// The service's answer to one query: at most this many bytes of the backup.
constexpr unsigned kQueryBuffer = 32 * 1024;
// Seconds one query waits for data: how soon a cancel is seen.
constexpr int kQueryWaitSeconds = 1;

// A name beside the target that no other backup uses: ".<name>.<hex>.partial".
std::string TempNameFor(const std::string& target) {
  return ExtractFilePath(target) + "." + ExtractFileName(target) + "." + RandomHexString(8, "the name of a backup file") +
         ".partial";
}

// Where the target may not go, as far as its name tells: "" when it may.
// What is there is looked at by the writer (BackupWriter.h).
std::string CheckTargetName(const std::string& target) {
  if (target.empty() || target.front() != '/') return "the backup file must be an absolute path: \"" + target + "\"";
  if (target.back() == '/') return "the backup file names a folder: \"" + target + "\"";
  return "";
}

// The engine's lines as one: "first; second" (its continuation lines begin "-").
std::string OneLine(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t eol = text.find('\n', start);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(start, eol - start);
    if (!line.empty() && line.front() == '-') line.erase(0, 1);
    if (!line.empty()) out += (out.empty() ? "" : "; ") + line;
    start = eol + 1;
  }
  return out;
}

uint16_t ShortAt(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Streams the backup of `database` from the engine's service manager into
// `file`. Throws FbException for the engine's errors; false with error set
// for a failed write or a cancel.
bool StreamBackup(const std::string& database, const TDatabaseAccount& account, TBackupWriter& file,
                  const std::atomic<bool>* cancel, std::string& error) {
  fb::TStatus status;
  Firebird::IXpbBuilder* spb = nullptr;
  Firebird::IXpbBuilder* start = nullptr;
  Firebird::IProvider* provider = nullptr;
  Firebird::IService* service = nullptr;
  auto release = [&] {
    if (service) {
      try {
        service->detach(status());
      } catch (const FbException&) {
        service->release();
      }
      service = nullptr;
    }
    if (provider) provider->release();
    if (start) start->dispose();
    if (spb) spb->dispose();
    provider = nullptr;
    start = spb = nullptr;
  };
  try {
    spb = fb::Util()->getXpbBuilder(status(), Firebird::IXpbBuilder::SPB_ATTACH, nullptr, 0);
    spb->insertString(status(), isc_spb_user_name, account.userName.c_str());
    spb->insertString(status(), isc_spb_password, account.password.c_str());
    provider = fb::Master()->getDispatcher();
    // No host in the name: the embedded engine's service manager, in this process.
    service = provider->attachServiceManager(status(), "service_mgr", spb->getBufferLength(status()),
                                             spb->getBuffer(status()));
    start = fb::Util()->getXpbBuilder(status(), Firebird::IXpbBuilder::SPB_START, nullptr, 0);
    start->insertTag(status(), isc_action_svc_backup);
    start->insertString(status(), isc_spb_dbname, database.c_str());
    // "stdout": the backup comes back through the queries below.
    start->insertString(status(), isc_spb_bkp_file, "stdout");
    service->start(status(), start->getBufferLength(status()), start->getBuffer(status()));

    const unsigned char send[] = {isc_info_svc_timeout, 4, 0, kQueryWaitSeconds, 0, 0, 0, isc_info_end};
    const unsigned char receive[] = {isc_info_svc_to_eof};
    std::vector<unsigned char> buffer(kQueryBuffer);
    for (;;) {
      if (cancel && cancel->load()) {
        error = "the backup was ended before it was complete (the program is stopping)";
        release();
        return false;
      }
      service->query(status(), sizeof send, send, sizeof receive, receive, static_cast<unsigned>(buffer.size()),
                     buffer.data());
      const unsigned char* p = buffer.data();
      const unsigned char* end = p + buffer.size();
      bool more = false;
      bool got = false;
      while (p < end && *p != isc_info_end) {
        const unsigned char item = *p++;
        if (item == isc_info_svc_to_eof) {
          if (end - p < 2) break;
          const uint16_t n = ShortAt(p);
          p += 2;
          if (n > end - p) {
            error = "the backup service sent a malformed answer";
            release();
            return false;
          }
          if (n > 0 && !file.Write(p, n, cancel, error)) {
            release();
            return false;
          }
          got = got || n > 0;
          p += n;
        } else if (item == isc_info_truncated || item == isc_info_data_not_ready ||
                   item == isc_info_svc_timeout) {
          more = true;
        } else {
          break;
        }
      }
      // No data, none pending: the service has ended (its errors come as the
      // status of the last query, thrown above).
      if (!got && !more) break;
    }
    release();
    return true;
  } catch (...) {
    release();
    throw;
  }
}

}  // namespace

bool IsServerConnectionString(const std::string& database) {
  return !database.empty() && database.front() != '/' && database.find(':') != std::string::npos;
}

TBackupResult BackupDatabase(const std::string& database, const TDatabaseAccount& account,
                             const std::string& target, const TBackupRules& rules,
                             const std::atomic<bool>* cancel) {
  TBackupResult result;
  std::string error;
  try {
    if (cancel && cancel->load()) {
      error = "the backup was not begun (the program is stopping)";
    } else if (IsServerConnectionString(database)) {
      error = "the database \"" + database +
              "\" is reached through a Firebird server: back it up with that server's gbak";
    } else if (!FileExists(database)) {
      error = "the database file \"" + database + "\" does not exist";
    } else {
      error = CheckTargetName(target);
    }
    if (error.empty()) {
      TBackupWriter file(target, TempNameFor(target), database, rules);
      if (file.Start(cancel, error)) {
        EnsureFirebirdEnvironment(database);
        error = PrepareEmbeddedOpen(database);
      }
      if (error.empty() && StreamBackup(database, account, file, cancel, error)) {
        if (file.Written() == 0) {
          error = "the backup service sent no data";
        } else if (file.Commit(cancel, error)) {
          result.ok = true;
          result.bytes = file.Written();
        }
      }
      result.stalled = file.Stalled();
    }
  } catch (const FbException& e) {
    error = "the backup of \"" + database + "\" failed: " + OneLine(fb::FormatStatus(e.getStatus()));
  } catch (const std::exception& e) {
    error = e.what();
  }
  result.message = result.ok ? "backup of \"" + database + "\" written to " + target + " (" +
                                   std::to_string(result.bytes) + " bytes)"
                             : "no backup written: " + error;
  return result;
}

}  // namespace kuvo
