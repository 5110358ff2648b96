#include "SoapUserList.h"

#include <algorithm>
#include <vector>

#include "ApplicationLogger.h"
#include "Errors.h"
#include "SoapHttpServer.h"
#include "SoapLimits.h"
#include "SoapLog.h"
#include "SoapParser.h"
#include "SoapServerUser.h"
#include "StrUtils.h"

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
    throw EKuvoError("Method " + CapClientText(request.MethodName()) + " is not supported!");
  Reserve(peerAddress);
  std::shared_ptr<Te3SOAPServerUser> session;
  try {
    session = std::make_shared<Te3SOAPServerUser>(NewSessionId());
  } catch (...) {
    std::scoped_lock guard(lock_);
    --pending_;
    Uncount(peerAddress);
    throw;
  }
  request.SetServerUserID(session->Id());
  request.SetNamespace(kSoapSessionNamespace);
  std::scoped_lock guard(lock_);
  --pending_;
  sessions_.emplace(session->Id(), TEntry{session, peerAddress});
  return session;
}

void TSOAPUserList::Reserve(const std::string& peer) {
  std::scoped_lock guard(lock_);
  if (static_cast<int>(sessions_.size()) + pending_ >= max_sessions_)
    throw ESoapLimitError("Too many open SOAP sessions");
  if (!peer.empty()) {
    auto it = per_peer_.find(peer);
    if (it != per_peer_.end() && it->second >= max_per_peer_)
      throw ESoapLimitError("Too many open SOAP sessions from this address");
    ++per_peer_[peer];
  }
  ++pending_;
}

void TSOAPUserList::Uncount(const std::string& peer) {
  if (peer.empty()) return;
  auto count = per_peer_.find(peer);
  if (count != per_peer_.end() && --count->second <= 0) per_peer_.erase(count);
}

void TSOAPUserList::Unlist(std::map<std::string, TEntry>::iterator it) {
  Uncount(it->second.peer);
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

void TSOAPUserList::SetIdleTimeout(std::chrono::milliseconds timeout) {
  {
    std::scoped_lock guard(lock_);
    idle_timeout_ = timeout;
    if (timeout.count() > 0 && !idle_thread_.joinable()) {
      stopping_ = false;
      idle_thread_ = std::thread([this] { RunIdleThread(); });
    }
  }
  idle_wake_.notify_all();  // the thread picks up the new period
}

int TSOAPUserList::ExpireIdle(TClock::time_point now) {
  std::vector<std::pair<std::shared_ptr<Te3SOAPServerUser>, TClock::duration>> expired;
  {
    std::scoped_lock guard(lock_);
    if (idle_timeout_.count() <= 0) return 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      std::shared_ptr<Te3SOAPServerUser>& session = it->second.session;
      const TClock::duration idle = now - session->LastUsed();
      // A session that a request holds (the list's reference and another)
      // is in use, however long it has been running.
      if (session.use_count() > 1 || idle < idle_timeout_) {
        ++it;
        continue;
      }
      expired.emplace_back(std::move(session), idle);
      Unlist(it++);
    }
  }
  for (auto& [session, idle] : expired) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
    SoapLog(kLogStart, "SOAP session " + session->Id() + " logged out after " +
                           std::to_string(seconds) + " s without a request");
    session.reset();  // the logout, outside the lock
  }
  return static_cast<int>(expired.size());
}

void TSOAPUserList::RunIdleThread() {
  std::unique_lock guard(lock_);
  while (!stopping_) {
    if (idle_timeout_.count() <= 0) {
      idle_wake_.wait(guard);
      continue;
    }
    // A session goes at most a quarter of the timeout (or a minute) late.
    const auto period = std::clamp<std::chrono::milliseconds>(
        idle_timeout_ / 4, std::chrono::milliseconds(10), std::chrono::minutes(1));
    idle_wake_.wait_for(guard, period);
    if (stopping_) break;
    guard.unlock();
    try {
      ExpireIdle(TClock::now());
    } catch (...) {
      SoapLog(kLogError, "TSOAPUserList.ExpireIdle Error: unknown error");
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
  std::map<std::string, TEntry> sessions;
  {
    std::scoped_lock guard(lock_);
    sessions.swap(sessions_);
    per_peer_.clear();
  }
  sessions.clear();
}

namespace {
std::mutex g_list_lock;  // guards g_list
std::unique_ptr<TSOAPUserList> g_list;
}  // namespace

TSOAPUserList& SOAPUserList() {
  std::scoped_lock guard(g_list_lock);
  if (!g_list) g_list = std::make_unique<TSOAPUserList>();
  return *g_list;
}

void FreeSOAPUserList() {
  std::unique_ptr<TSOAPUserList> list;
  {
    std::scoped_lock guard(g_list_lock);
    list = std::move(g_list);
  }
  list.reset();  // stops the idle thread, then logs the sessions out
}

}  // namespace kuvo
