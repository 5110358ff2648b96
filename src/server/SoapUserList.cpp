#include "SoapUserList.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <vector>

#include "ApplicationLogger.h"
#include "DatabaseMemory.h"
#include "Errors.h"
#include "SoapHttpServer.h"
#include "SoapLimits.h"
#include "SoapLog.h"
#include "SoapParser.h"
#include "ServerUser.h"
#include "SoapServerUser.h"
#include "SoapThread.h"
#include "StrUtils.h"
#include "ThreadBody.h"

namespace kuvo {

TSOAPUserList::~TSOAPUserList() {
  StopIdleThread();
  Clear();
}

std::shared_ptr<Te3SOAPServerUser> TSOAPUserList::Find(const std::string& serverUserID) const {
  std::scoped_lock guard(lock_);
  auto it = sessions_.find(UpperCase(serverUserID));
  if (it == sessions_.end()) return nullptr;
  it->second.session->Touch();
  return it->second.session;
}

std::shared_ptr<Te3SOAPServerUser> TSOAPUserList::FindOrCreate(const std::string& serverUserID,
                                                               const std::string& path,
                                                               Te3SOAPParser& request,
                                                               const std::string& peerAddress) {
  if (!serverUserID.empty()) {
    std::shared_ptr<Te3SOAPServerUser> session = Find(serverUserID);
    if (session) request.SetNamespace(kSoapSessionNamespace);
    return session;
  }
  if (!SameText(path, kSoapServicePath))
    throw EKuvoError("Path " + CapClientText(path) + " is incorrect");
  // A client's first request opens its session whatever its method, but a
  // request no session could answer opens none.
  if (!IsSoapMethod(request.MethodName()))
    throw ESoapMethodError("Method " + CapClientText(request.MethodName()) + " is not supported!");
  Reserve(peerAddress);
  std::shared_ptr<Te3SOAPServerUser> session;
  try {
    session = std::make_shared<Te3SOAPServerUser>(NewSessionId());
  } catch (...) {
    std::scoped_lock guard(lock_);
    --pending_;
    Uncount(peerAddress, true);
    throw;
  }
  request.SetServerUserID(session->Id());
  request.SetNamespace(kSoapSessionNamespace);
  std::scoped_lock guard(lock_);
  --pending_;
  sessions_.emplace(session->Id(), TEntry{session, peerAddress, TClock::now(), true});
  return session;
}

namespace {

int CountOf(const std::unordered_map<std::string, int>& counts, const std::string& peer) {
  auto it = counts.find(peer);
  return it == counts.end() ? 0 : it->second;
}

void Decrement(std::unordered_map<std::string, int>& counts, const std::string& peer) {
  auto it = counts.find(peer);
  if (it != counts.end() && --it->second <= 0) counts.erase(it);
}

}  // namespace

// A new session waits at the door until its login: a flood of bare Connects
// from one address fills that address's door, not its share of logged-in
// sessions, and ends with the login time-out.
void TSOAPUserList::Reserve(const std::string& peer) {
  std::scoped_lock guard(lock_);
  if (static_cast<int>(sessions_.size()) + pending_ >= max_sessions_)
    throw ESoapLimitError("Too many open SOAP sessions");
  if (!peer.empty()) {
    if (CountOf(per_peer_, peer) >= max_per_peer_)
      throw ESoapLimitError("Too many open SOAP sessions from this address");
    if (CountOf(waiting_per_peer_, peer) >= max_waiting_per_peer_) {
      // Logins the list has not noted yet make room.
      PromoteFrom(peer);
      if (CountOf(waiting_per_peer_, peer) >= max_waiting_per_peer_)
        throw ESoapLimitError("Too many open SOAP sessions from this address");
    }
    ++waiting_per_peer_[peer];
  }
  ++pending_;
}

void TSOAPUserList::Promote(TEntry& entry) {
  if (!entry.at_door) return;
  std::shared_ptr<TServerUser> user = entry.session->User();
  if (!user || !user->LoggedIn()) return;
  entry.at_door = false;
  entry.session->SetAtDoor(false);
  if (entry.peer.empty()) return;
  Decrement(waiting_per_peer_, entry.peer);
  ++per_peer_[entry.peer];
}

void TSOAPUserList::PromoteFrom(const std::string& peer) {
  for (auto& [id, entry] : sessions_)
    if (entry.at_door && entry.peer == peer) Promote(entry);
}

void TSOAPUserList::NoteLogin(Te3SOAPServerUser& session) {
  std::scoped_lock guard(lock_);
  auto it = sessions_.find(session.Id());
  if (it != sessions_.end()) Promote(it->second);
}

void TSOAPUserList::Uncount(const std::string& peer, bool atDoor) {
  if (peer.empty()) return;
  Decrement(atDoor ? waiting_per_peer_ : per_peer_, peer);
}

void TSOAPUserList::Unlist(std::map<std::string, TEntry>::iterator it) {
  Uncount(it->second.peer, it->second.at_door);
  sessions_.erase(it);
}

void TSOAPUserList::Remove(const std::string& serverUserID) {
  std::shared_ptr<Te3SOAPServerUser> removed;
  {
    std::scoped_lock guard(lock_);
    auto it = sessions_.find(UpperCase(serverUserID));
    if (it == sessions_.end()) return;
    removed = std::move(it->second.session);
    Unlist(it);
  }
  // The logout runs here, outside the lock, unless a request still holds it.
}

int TSOAPUserList::Count() const {
  std::scoped_lock guard(lock_);
  return static_cast<int>(sessions_.size());
}

int TSOAPUserList::CountFrom(const std::string& peerAddress) const {
  std::scoped_lock guard(lock_);
  int n = 0;
  for (const auto& [id, entry] : sessions_)
    if (!entry.peer.empty() && entry.peer == peerAddress) ++n;
  return n;
}

void TSOAPUserList::SetMaxSessions(int count) {
  std::scoped_lock guard(lock_);
  max_sessions_ = count;
}

void TSOAPUserList::SetMaxSessionsPerAddress(int count) {
  std::scoped_lock guard(lock_);
  max_per_peer_ = count;
}

void TSOAPUserList::SetMaxWaitingSessionsPerAddress(int count) {
  std::scoped_lock guard(lock_);
  max_waiting_per_peer_ = count;
}

int TSOAPUserList::CountWaitingFrom(const std::string& peerAddress) const {
  std::scoped_lock guard(lock_);
  int n = 0;
  for (const auto& [id, entry] : sessions_)
    if (entry.at_door && !entry.peer.empty() && entry.peer == peerAddress) ++n;
  return n;
}

// REQUIRES: lock_ held.
void TSOAPUserList::StartThreadLocked() {
  if ((idle_timeout_.count() > 0 || login_timeout_.count() > 0) && !idle_thread_.joinable()) {
    stopping_ = false;
    idle_thread_ = std::thread([this] { RunThreadBody("TSOAPUserList.RunIdleThread", [this] { RunIdleThread(); }); });
  }
}

void TSOAPUserList::SetIdleTimeout(std::chrono::milliseconds timeout) {
  {
    std::scoped_lock guard(lock_);
    idle_timeout_ = timeout;
    StartThreadLocked();
  }
  idle_wake_.notify_all();  // the thread picks up the new period
}

void TSOAPUserList::SetLoginTimeout(std::chrono::milliseconds timeout) {
  {
    std::scoped_lock guard(lock_);
    login_timeout_ = timeout;
    StartThreadLocked();
  }
  idle_wake_.notify_all();
}

int TSOAPUserList::ExpireIdle(TClock::time_point now) {
  struct TExpired {
    std::shared_ptr<Te3SOAPServerUser> session;
    TClock::duration time;
    bool atDoor;
  };
  std::vector<TExpired> expired;
  {
    std::scoped_lock guard(lock_);
    if (idle_timeout_.count() <= 0 && login_timeout_.count() <= 0) return 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      TEntry& entry = it->second;
      std::shared_ptr<Te3SOAPServerUser>& session = entry.session;
      // A session that a request holds (the list's reference and another)
      // is in use, however long it has been running.
      if (session.use_count() > 1) {
        ++it;
        continue;
      }
      Promote(entry);
      const TClock::duration idle = now - session->LastUsed();
      const TClock::duration waited = now - entry.opened;
      const bool late = entry.at_door && login_timeout_.count() > 0 && waited >= login_timeout_;
      if (!late && (idle_timeout_.count() <= 0 || idle < idle_timeout_)) {
        ++it;
        continue;
      }
      expired.push_back(TExpired{std::move(session), late ? waited : idle, late});
      Unlist(it++);
    }
  }
  for (auto& e : expired) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(e.time).count();
    SoapLog(kLogStart, "SOAP session " + e.session->Id() +
                           (e.atDoor ? " ended: not logged in " + std::to_string(seconds) + " s after its opening"
                                     : " logged out after " + std::to_string(seconds) + " s without a request"));
    e.session.reset();  // the logout, outside the lock
  }
  if (!expired.empty()) ReturnFreeMemory();
  return static_cast<int>(expired.size());
}

void TSOAPUserList::RunIdleThread() {
  std::unique_lock guard(lock_);
  while (!stopping_) {
    if (idle_timeout_.count() <= 0 && login_timeout_.count() <= 0) {
      idle_wake_.wait(guard);
      continue;
    }
    // A session goes at most a quarter of its time-out (or a minute) late.
    auto shortest = std::chrono::milliseconds::max();
    for (auto t : {idle_timeout_, login_timeout_})
      if (t.count() > 0) shortest = std::min(shortest, t);
    const auto period = std::clamp<std::chrono::milliseconds>(
        shortest / 4, std::chrono::milliseconds(10), std::chrono::minutes(1));
    // A trim of free memory left pending (asked too soon after the last
    // one, here or by the workers) runs when its interval is over.
    const TClock::time_point trim = PendingFreeMemoryTime();
    const TClock::time_point wake = TClock::now() + period;
    idle_wake_.wait_until(guard, trim != TClock::time_point{} ? std::min(trim, wake) : wake);
    if (stopping_) break;
    guard.unlock();
    try {
      ReturnPendingFreeMemory();
      ExpireIdle(TClock::now());
    } catch (...) {
      LogThreadFailure("TSOAPUserList.ExpireIdle");  // the next round tries again
    }
    guard.lock();
  }
}

void TSOAPUserList::StopIdleThread() {
  std::thread thread;
  {
    std::scoped_lock guard(lock_);
    stopping_ = true;
    thread = std::move(idle_thread_);
  }
  idle_wake_.notify_all();
  if (thread.joinable()) thread.join();
}

void TSOAPUserList::Clear() {
  std::vector<std::shared_ptr<Te3SOAPServerUser>> sessions;
  {
    std::scoped_lock guard(lock_);
    sessions.reserve(sessions_.size());
    for (auto& [id, entry] : sessions_) sessions.push_back(std::move(entry.session));
    sessions_.clear();
    per_peer_.clear();
    waiting_per_peer_.clear();
  }
  // A session's logout mostly waits on the database; at the program's stop
  // the database bound leaves the logouts a few seconds in all, so a few
  // run at once (as they do on the workers while the program runs), as far
  // as there is room for their threads beside the database work.
  std::atomic<size_t> next{0};
  auto logOut = [&] {
    for (size_t i; (i = next++) < sessions.size();) sessions[i].reset();
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min(kClearThreads, sessions.size());
  const size_t room = wanted > 1 ? 1 + ThreadsBesideDatabaseWork(wanted - 1) : 1;
  for (size_t k = 1; k < room; ++k) {
    try {
      helpers.emplace_back(logOut);
    } catch (const std::system_error&) {
      break;  // no thread: the ones running do the rest
    }
  }
  logOut();
  for (std::thread& t : helpers) t.join();
}

namespace {
std::mutex g_list_lock;  // guards g_list
std::unique_ptr<TSOAPUserList> g_list;
// g_list's object, read without the lock: every request looks its session
// up here, and a process-wide lock would make them all take one line.
std::atomic<TSOAPUserList*> g_list_now{nullptr};
}  // namespace

TSOAPUserList& SOAPUserList() {
  if (TSOAPUserList* list = g_list_now.load(std::memory_order_acquire)) return *list;
  std::scoped_lock guard(g_list_lock);
  if (!g_list) {
    g_list = std::make_unique<TSOAPUserList>();
    g_list_now.store(g_list.get(), std::memory_order_release);
  }
  return *g_list;
}

void FreeSOAPUserList() {
  std::unique_ptr<TSOAPUserList> list;
  {
    std::scoped_lock guard(g_list_lock);
    g_list_now.store(nullptr, std::memory_order_release);
    list = std::move(g_list);
  }
  list.reset();  // stops the idle thread, then logs the sessions out
}

}  // namespace kuvo
