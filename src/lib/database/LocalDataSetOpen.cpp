// Opening a connection: the embedded engine for a database file, the
// network for a server's database; the hold-offs after an open or a call
// that got no answer, and after a login the server refused.
#include <ibase.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "ApplicationLogger.h"
#include "DatabaseMemory.h"
#include "DatabaseWatch.h"
#include "DetachReaper.h"
#include "FileUtils.h"
#include "FirebirdEnv.h"
#include "LocalDataSet.h"

namespace kuvo {

using Clock = std::chrono::steady_clock;
using Firebird::FbException;

// What the process knows of opening one database, by its path as the
// owners set it. Entries live as long as the process (one per configured
// database, and the few a tool or test names).
struct TDatabaseOpens {
  // Guarded by OpensLock(), which is held for no call into the client.
  // An open of this database is under way: its opens run one after the
  // other, so that after one that found no answer, those waiting behind it
  // fail at once instead of each waiting a time-out. Opens of other
  // databases never wait for it.
  bool opening = false;
  std::condition_variable openEnded;
  Clock::time_point unansweredUntil{};    // an open got no answer: none before
  Clock::time_point lastOpened{};         // the end of the last open that succeeded
  Clock::time_point lastUnanswered{};     // the end of the last open that got no answer
  Clock::time_point loginRefusedUntil{};  // the server refused refusedAccount
  std::string refusedAccount;             // user name, NUL, password
  std::string refusedText;                // what the server said
};

namespace {

// Guards the registry of databases and their times below; a leaf lock.
std::mutex& OpensLock() {
  static std::mutex lock;
  return lock;
}

// REQUIRES: OpensLock() held.
TDatabaseOpens& OpensOf(const std::string& path) {
  static std::map<std::string, std::unique_ptr<TDatabaseOpens>> opens;
  std::unique_ptr<TDatabaseOpens>& entry = opens[path];
  if (!entry) entry = std::make_unique<TDatabaseOpens>();
  return *entry;
}

TDatabaseOpens& OpensOfPath(const std::string& path) {
  std::scoped_lock guard(OpensLock());
  return OpensOf(path);
}

// The turn of one open of a database, taken for its whole open (see
// TDatabaseOpens::opening); waits at most bound for the open before it.
class TOpenTurn {
 public:
  TOpenTurn(TDatabaseOpens& opens, std::chrono::milliseconds bound) : opens_(opens) {
    std::unique_lock guard(OpensLock());
    taken_ = opens_.openEnded.wait_for(guard, bound, [this] { return !opens_.opening; });
    if (taken_) opens_.opening = true;
  }
  ~TOpenTurn() {
    if (!taken_) return;
    {
      std::scoped_lock guard(OpensLock());
      opens_.opening = false;
    }
    opens_.openEnded.notify_all();
  }
  TOpenTurn(const TOpenTurn&) = delete;
  TOpenTurn& operator=(const TOpenTurn&) = delete;
  bool Taken() const { return taken_; }

 private:
  TDatabaseOpens& opens_;
  bool taken_ = false;
};

std::string AccountKey(const TDatabaseAccount& account) { return account.userName + '\0' + account.password; }

// An open of a server that took the whole connect time-out found a server
// that does not answer (a refusal or an unknown database comes back at once).
bool OpenUnanswered(Clock::time_point start) {
  return Clock::now() - start >= DatabaseRequestTimeout() - std::chrono::milliseconds(250);
}

// The wall-clock time of a point of the steady clock, rounded up to the
// second (a retry told for that time is never refused again).
std::chrono::system_clock::time_point WallClockOf(Clock::time_point at) {
  const auto wall = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                           at - Clock::now());
  return std::chrono::ceil<std::chrono::seconds>(wall);
}

// The file's bare name in a server's connection string.
std::string ServerFileName(const std::string& path) {
  const size_t colon = path.find(':');
  return ExtractFileName(colon == std::string::npos ? path : path.substr(colon + 1));
}

// The connect time-out of an open on a server: the request time-out, and
// while the program stops no longer than the time left to the stop's
// database deadline (whole seconds, the client's unit; at least one), so
// that an open the server does not answer ends with the stop's bound
// rather than after a whole time-out. (The watchdog cannot end an open: it
// has no attachment to abort yet.)
std::chrono::seconds ConnectTimeout() {
  auto timeout =
      std::chrono::duration_cast<std::chrono::seconds>(DatabaseRequestTimeout() + std::chrono::milliseconds(999));
  if (DatabaseStopping()) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(DatabaseStopDeadline() - Clock::now());
    timeout = std::clamp(left, std::chrono::seconds(1), timeout);
  }
  return timeout;
}

// The end of an open on a server: the request time-out from now, and while
// the program stops no later than the stop's database deadline.
Clock::time_point OpenDeadline() {
  return std::min(Clock::now() + DatabaseRequestTimeout(), DatabaseStopDeadline());
}

// Opens given up whose thread is still inside the client.
std::atomic<int> g_opens_left{0};

// Opens name with the client's dispatcher on the calling thread. Firebird
// errors reach the caller.
Firebird::IAttachment* AttachHere(const std::string& name, const std::string& parameters) {
  fb::TStatus status;
  Firebird::IProvider* provider = fb::Master()->getDispatcher();
  try {
    Firebird::IAttachment* att =
        provider->attachDatabase(status(), name.c_str(), static_cast<unsigned>(parameters.size()),
                                 reinterpret_cast<const unsigned char*>(parameters.data()));
    provider->release();
    return att;
  } catch (...) {
    provider->release();
    throw;
  }
}

constexpr std::chrono::milliseconds kAbandonLook{100};

// One open on a server run on a thread of its own (AttachAside).
struct TAsideAttach {
  std::mutex lock;  // guards the members below; a leaf lock
  std::condition_variable ended;
  bool done = false;
  bool given_up = false;  // the asker left: the thread detaches what it gets
  Firebird::IAttachment* attachment = nullptr;
  std::exception_ptr error;
};

// The client bounds an open on a server only until the server's first
// answer (its connect time-out); a server or a link that stalls in the rest
// of the handshake would hold the open, and the request that asked, for
// ever. So the open runs on a thread of its own, and the asker waits for it
// until deadline: then it gives the open up (throws EDatabaseError with
// isc_cancelled), and the thread detaches whatever the client gives it
// whenever it returns. It is also given up, with null, as soon as abandon
// says so (looked at every kAbandonLook). A thread starts only with room
// for it beside the client's calls (a thread that took their room would
// leave the open to fail an allocation inside the client, which ends the
// process). Without room or a thread, the open fails (EDatabaseError): run
// here, it would have no bound; while the program stops it runs here,
// bounded by the stop's cut, whose thread was made at the start.
Firebird::IAttachment* AttachAside(const std::string& name, const std::string& parameters, Clock::time_point deadline,
                                   const std::function<bool()>& abandon) {
  if (ThreadsBesideDatabaseWork(1) == 0) {
    if (DatabaseStopping()) return AttachHere(name, parameters);
    throw EDatabaseError(kDatabaseMemoryMessage, isc_virmemexh);
  }
  auto call = std::make_shared<TAsideAttach>();
  auto body = [call, name, parameters] {
    Firebird::IAttachment* att = nullptr;
    std::exception_ptr error;
    try {
      att = AttachHere(name, parameters);
    } catch (...) {
      error = std::current_exception();
    }
    std::unique_lock guard(call->lock);
    if (call->given_up) {
      guard.unlock();
      --g_opens_left;
      if (att) DetachAside(att);
      return;
    }
    call->done = true;
    call->attachment = att;
    // Handed over whole: the asker holds the only reference to the error from
    // here on, so the exception is freed on its thread, where it is read.
    call->error = std::move(error);
    guard.unlock();
    call->ended.notify_all();
  };
  try {
    std::thread(body).detach();
  } catch (const std::system_error& e) {
    if (DatabaseStopping()) return AttachHere(name, parameters);
    throw EDatabaseError(std::string("the database was not opened: no thread for the open could be made (") +
                         e.what() + ")");
  }
  std::unique_lock guard(call->lock);
  while (!call->done) {
    const auto now = Clock::now();
    // A stop that begins meanwhile bounds the open too.
    const auto until = std::min(deadline, DatabaseStopDeadline());
    if (now >= until) {
      call->given_up = true;
      ++g_opens_left;
      throw EDatabaseError(until < deadline ? "the server did not finish the open within the stop's bound"
                                            : "the server did not finish the open within the time-out",
                           isc_cancelled);
    }
    call->ended.wait_until(guard, std::min(until, now + kAbandonLook), [&] { return call->done; });
    if (!call->done && abandon()) {
      call->given_up = true;
      ++g_opens_left;
      return nullptr;
    }
  }
  if (call->error) {
    std::exception_ptr error = std::move(call->error);
    guard.unlock();
    std::rethrow_exception(error);
  }
  return call->attachment;
}

}  // namespace

int OpensGivenUpUnderWay() { return g_opens_left.load(); }

bool NamesDatabaseServer(const std::string& path) {
  return !path.empty() && path.front() != '/' && path.find(':') != std::string::npos;
}

Firebird::IAttachment* TLocalDataSet::Attach(const std::string& name, bool embedded) {
  Firebird::IXpbBuilder* dpb = nullptr;
  try {
    dpb = fb::Util()->getXpbBuilder(status_(), Firebird::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(status_(), isc_dpb_user_name, account_.userName.c_str());
    dpb->insertString(status_(), isc_dpb_password, account_.password.c_str());
    if (embedded) {
      // The client's other providers would take a file the engine refuses
      // to the machine's Firebird port (and a port that accepts and never
      // answers would hold the open for the connect time-out).
      dpb->insertString(status_(), isc_dpb_config, "Providers = Engine12");
    } else {
      // A server that does not answer the connection's first exchange fails
      // the open after the request time-out (the calls after it are watched).
      dpb->insertInt(status_(), isc_dpb_connect_timeout, static_cast<int>(ConnectTimeout().count()));
      // The client waits for a server's answer without a time-out once the
      // connection is made; with a keep-alive interval each wait lasts at
      // most a second and ends with a keep-alive sent on the connection's
      // own socket. A call whose attachment the watchdog aborted (its socket
      // closed) thus ends within a second even when another thread's new
      // descriptor took the number its wait was on; otherwise it waits on
      // that descriptor for ever.
      dpb->insertString(status_(), isc_dpb_config, "DummyPacketInterval = 1");
    }
    // No isc_dpb_lc_ctype: texts pass between database and program unchanged.
    std::string parameters(reinterpret_cast<const char*>(dpb->getBuffer(status_())), dpb->getBufferLength(status_()));
    dpb->dispose();
    dpb = nullptr;
    fb::TWatchedCall watch(nullptr);
    if (embedded) return AttachHere(name, parameters);
    // An open beside one that then found no answer ends with it (the
    // hold-off's refusal follows): the server did not answer either.
    TDatabaseOpens& opens = OpensOfPath(database_path_);
    const auto start = Clock::now();
    return AttachAside(name, parameters, OpenDeadline(), [&opens, start] {
      if (DatabaseStopping()) return false;
      std::scoped_lock guard(OpensLock());
      return opens.lastUnanswered > start;
    });
  } catch (const EDatabaseError&) {  // refused before it started, or given up
    if (dpb) dpb->dispose();
    throw;
  } catch (const FbException& e) {
    if (dpb) dpb->dispose();
    if (fb::HasGdsCode(e.getStatus(), {isc_already_opened})) {
      refusal_ = HeldDatabaseRefusal(name);
      throw EDatabaseError(HeldDatabaseMessage(name) + " (" + fb::FormatStatus(e.getStatus()) + ")",
                           isc_already_opened);
    }
    if (fb::HasGdsCode(e.getStatus(), {isc_login})) throw EDatabaseError(fb::FormatStatus(e.getStatus()), isc_login);
    throw fb::ToDatabaseError(e);
  }
}

bool TLocalDataSet::Connect() {
  if (opened_ && !lost_) return true;
  quiet_refusal_ = false;
  try {
    OpenAttachment();
    return true;
  } catch (const std::exception& e) {
    if (!quiet_refusal_) LogError("TLocalDataSet.Connect", "\"" + database_path_ + "\": " + e.what());
    return false;
  }
}

std::chrono::milliseconds TLocalDataSet::HoldOff() {
  return std::min<std::chrono::milliseconds>(kReopenHoldOff, DatabaseRequestTimeout());
}

std::chrono::steady_clock::time_point TLocalDataSet::HeldOffUntil() const {
  std::scoped_lock guard(OpensLock());
  return std::max(held_off_until_, OpensOf(database_path_).unansweredUntil);
}

bool TLocalDataSet::WaitOutHoldOff(std::chrono::milliseconds bound) {
  // A stopping program waits for nothing: an open after the wait could
  // outlast the stop's deadline by a whole connect time-out.
  if (!DatabaseStopping()) {
    const auto until = std::min(HeldOffUntil(), Clock::now() + bound);
    if (Clock::now() < until) std::this_thread::sleep_until(until);
  }
  return HeldOffUntil() <= Clock::now();
}

EDatabaseError TLocalDataSet::TimeOut(const std::string& text) {
  ++time_outs_;
  time_out_text_ = text;
  return EDatabaseError(text, isc_cancelled);
}

void TLocalDataSet::RefuseHeldOff(const TDatabaseOpens& opens) {
  // A connection whose call was just ended for want of an answer, or whose
  // database did not answer an open, does not wait for the same server
  // again at once: the rest of that request fails, and the next one opens
  // a new attachment. A login the server refused is not tried again with
  // the same account for a while.
  std::string refused;
  Clock::time_point until;
  Clock::time_point refusedUntil;
  const auto now = Clock::now();
  {
    std::scoped_lock guard(OpensLock());
    until = std::max(held_off_until_, opens.unansweredUntil);
    refusedUntil = opens.loginRefusedUntil;
    if (now < refusedUntil && opens.refusedAccount == AccountKey(account_)) refused = opens.refusedText;
  }
  if (!refused.empty()) {
    refusal_ = {TDatabaseRefusal::TKind::kLoginRefused, ServerFileName(database_path_), 0, {},
                WallClockOf(refusedUntil)};
    // The steps of one login each ask for the database: the refusal is
    // logged once by a connection, not once a step.
    quiet_refusal_ = told_refusal_until_ == refusedUntil;
    told_refusal_until_ = refusedUntil;
    const auto left = std::chrono::ceil<std::chrono::seconds>(refusedUntil - now);
    throw EDatabaseError(refused + " (refused a moment ago; this account is not tried again for " +
                             std::to_string(left.count()) + " more seconds)",
                         isc_login);
  }
  // The stop bounds its own opens by its deadline and tries them again
  // while it lasts: a call the stop ended, or an open without an answer,
  // refuses none of them.
  if (now < until && !DatabaseStopping())
    throw TimeOut(DatabaseHeldOffMessage(std::chrono::ceil<std::chrono::milliseconds>(until - now)));
}

void TLocalDataSet::OpenAttachment() {
  TDatabaseOpens& opens = OpensOfPath(database_path_);
  RefuseHeldOff(opens);
  try {
    RefuseDatabaseWorkWithoutMemory();
  } catch (const EDatabaseError&) {
    refusal_ = {TDatabaseRefusal::TKind::kShortOfMemory, ServerFileName(database_path_), 0, {}};
    throw;
  }
  // The open before this one is bounded by the connect time-out; a wait
  // beyond that finds an open that hangs elsewhere. While the program stops
  // the opens of a server's database run side by side: the stop opens anew
  // the connections it found lost all at once, and each of its opens is
  // bounded by the stop's deadline. (An embedded open keeps its turn: the
  // lock files' reserve counts one open under way.)
  // An open of a server that has not ended after kServerOpenTurnWait may be
  // one the server (or the link) stalled after its first answer: the next
  // opens go on beside it rather than wait out its time-out.
  std::optional<TOpenTurn> turn;
  if (!NamesDatabaseServer(database_path_)) {
    turn.emplace(opens, DatabaseRequestTimeout() + std::chrono::seconds(2));
    if (!turn->Taken()) throw TimeOut(DatabaseTimeoutMessage());
  } else if (!DatabaseStopping()) {
    turn.emplace(opens, kServerOpenTurnWait);
  }
  RefuseHeldOff(opens);  // the open this one waited for may have found no answer
  EnsureFirebirdEnvironment(database_path_);
  refusal_ = {};
  embedded_ = false;
  if (NamesDatabaseServer(database_path_)) {
    OpenOnServer(opens);
  } else {
    OpenEmbedded();
  }
  MarkEmbeddedAttachment(attachment_, embedded_);
  if (embedded_) NoteEmbeddedAttachment(attachment_, database_path_);
  refusal_ = {};
  opened_ = true;
  if (lost_) {
    lost_ = false;
    ++reopens_;
    ApplicationLogger().Log(kLogError, "The connection to the database \"" + database_path_ +
                                           "\" was lost; a new connection is open");
  }
}

void TLocalDataSet::OpenEmbedded() {
  // Only once the lock files' memory is reserved.
  const std::string refused = PrepareEmbeddedOpen(database_path_);
  if (!refused.empty()) {
    refusal_ = {TDatabaseRefusal::TKind::kLockFolder, ExtractFileName(database_path_), 0, {}};
    throw EDatabaseError(refused);
  }
  attachment_ = Attach(database_path_, true);
  embedded_ = true;
}

void TLocalDataSet::OpenOnServer(TDatabaseOpens& opens) {
  for (int attempt = 1;; ++attempt) {
    const auto start = Clock::now();
    Firebird::IAttachment* attachment = nullptr;
    try {
      attachment = Attach(database_path_, false);
    } catch (const EDatabaseError& e) {
      if (e.GdsCode() == isc_login) RefuseLogin(opens, e);
      // No room for the open's thread: a second try would find none either.
      if (e.GdsCode() == isc_virmemexh) {
        refusal_ = {TDatabaseRefusal::TKind::kShortOfMemory, ServerFileName(database_path_), 0, {}};
        throw;
      }
      if (e.GdsCode() == isc_cancelled || OpenUnanswered(start)) HoldOffUnanswered(opens, e, start);
      // While the program stops, no second try that would outlast the
      // stop's deadline by its connect time-out of a second.
      if (attempt == 2 ||
          (DatabaseStopping() && Clock::now() + std::chrono::seconds(1) > DatabaseStopDeadline()))
        throw;
      continue;
    }
    if (!attachment) {  // abandoned: another open found no answer meanwhile
      RefuseHeldOff(opens);
      throw TimeOut(DatabaseTimeoutMessage());
    }
    attachment_ = attachment;
    std::scoped_lock guard(OpensLock());
    opens.lastOpened = Clock::now();
    return;
  }
}

void TLocalDataSet::RefuseLogin(TDatabaseOpens& opens, const EDatabaseError& error) {
  // Each try would meet the server's delay after failed logins, and the
  // account does not change between the opens of one login.
  const std::string text = "The database server refused the login of user \"" + account_.userName + "\" (" +
                           error.what() +
                           "): DataBaseUser and DataBasePassword of [Location] in the settings must name an "
                           "account of that server";
  const auto until = Clock::now() + kLoginRefusalHoldOff;
  {
    std::scoped_lock guard(OpensLock());
    opens.loginRefusedUntil = until;
    opens.refusedAccount = AccountKey(account_);
    opens.refusedText = text;
  }
  told_refusal_until_ = until;
  refusal_ = {TDatabaseRefusal::TKind::kLoginRefused, ServerFileName(database_path_), 0, {}, WallClockOf(until)};
  throw EDatabaseError(text, isc_login);
}

void TLocalDataSet::HoldOffUnanswered(TDatabaseOpens& opens, const EDatabaseError& error,
                                      std::chrono::steady_clock::time_point start) {
  // A server that did not answer is not asked again: the open fails after
  // one time-out, and so do the others of its database for a while. When
  // another open of the database succeeded meanwhile, the server answers:
  // this open alone stalled, and nothing is held off.
  {
    std::scoped_lock guard(OpensLock());
    if (opens.lastOpened < start) {
      opens.lastUnanswered = Clock::now();
      const auto until = opens.lastUnanswered + HoldOff();
      opens.unansweredUntil = until;
      held_off_until_ = until;
    }
  }
  ApplicationLogger().Log(kLogError, "The database server of \"" + database_path_ + "\" did not answer the open (" +
                                         error.what() + ")");
  // An open given up at the stop's bound did not wait a whole time-out.
  throw TimeOut(DatabaseStopping() && Clock::now() >= DatabaseStopDeadline() ? kDatabaseStopEndedMessage
                                                                             : DatabaseTimeoutMessage());
}

void TLocalDataSet::EnsureAttached() {
  if (lost_) OpenAttachment();
}

}  // namespace kuvo
