#pragma once
// The process-wide list of SOAP sessions, by session id (letter case
// ignored), with the limits that keep one client from filling it: a cap on
// all sessions; per client address a cap on its logged-in sessions and one on
// those still at the door (opened, not logged in yet); the end of sessions
// not logged in within the login time-out, and the logout of sessions that
// stay idle too long.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "Errors.h"

namespace kuvo {

class Te3SOAPParser;
class Te3SOAPServerUser;

// A first request whose method no session answers ("Method %s is not
// supported!"): answered with a fault that names the method.
class ESoapMethodError : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

// Thread-safe. Lock order: worker lock, then lock_, then the application lock
// (through the session's constructor). Sessions are made and destroyed (their
// logout) outside lock_.
class TSOAPUserList {
 public:
  using TClock = std::chrono::steady_clock;

  TSOAPUserList() = default;
  // Stops the idle-session thread; the remaining sessions are logged out.
  ~TSOAPUserList();
  TSOAPUserList(const TSOAPUserList&) = delete;
  TSOAPUserList& operator=(const TSOAPUserList&) = delete;

  // With an id: the session, or nullptr when none has it; the request takes
  // the session's namespace. Without one: a new session, whose id and
  // namespace go into the request; throws EKuvoError "Path %s is incorrect"
  // for any path but the service path, ESoapMethodError "Method %s is not
  // supported!" for a request whose method is none of the six (no session is
  // opened for it), and ESoapLimitError when the limit of open sessions, or
  // of sessions from peerAddress, is reached.
  std::shared_ptr<Te3SOAPServerUser> FindOrCreate(const std::string& serverUserID,
                                                  const std::string& path,
                                                  Te3SOAPParser& request,
                                                  const std::string& peerAddress = "");
  // The session (nullptr when none has the id); counts as a use of it.
  std::shared_ptr<Te3SOAPServerUser> Find(const std::string& serverUserID) const;
  // Removes the session; it is logged out and freed as soon as no request
  // uses it any more.
  void Remove(const std::string& serverUserID);
  int Count() const;
  // Sessions opened from the address and still listed.
  int CountFrom(const std::string& peerAddress) const;
  // Of those, the ones counted at the door (not known as logged in).
  int CountWaitingFrom(const std::string& peerAddress) const;
  void SetMaxSessions(int count);
  // Logged-in sessions one client address may hold; an empty address (a
  // caller in the process) is not counted.
  void SetMaxSessionsPerAddress(int count);
  // Sessions one client address may hold at the door.
  void SetMaxWaitingSessionsPerAddress(int count);
  // Counts the session as logged in from now on when its session object is
  // (the worker calls it after each request of a session at the door).
  void NoteLogin(Te3SOAPServerUser& session);
  // Sessions without a request for this long are logged out by a thread of
  // the list; zero or less: never (the default).
  void SetIdleTimeout(std::chrono::milliseconds timeout);
  // Sessions not logged in this long after their opening end (by the same
  // thread); zero or less: never (the default).
  void SetLoginTimeout(std::chrono::milliseconds timeout);
  // Removes the sessions idle at the time now, and those at the door past
  // the login time-out, that no request uses, and returns how many; the
  // thread calls it with the current time.
  int ExpireIdle(TClock::time_point now);
  // Removes every session (program end), logging them out on up to
  // kClearThreads threads at once.
  void Clear();
  static constexpr size_t kClearThreads = 4;

 private:
  struct TEntry {
    std::shared_ptr<Te3SOAPServerUser> session;
    std::string peer;  // the address it was opened from ("" for none)
    TClock::time_point opened;
    bool at_door = true;  // counted in waiting_per_peer_, else in per_peer_
  };
  // Counts a session about to be made for the address (none for ""), or
  // throws ESoapLimitError at a limit.
  void Reserve(const std::string& peer);
  // REQUIRES: lock_ held. Counts the entry's session as logged in when it is.
  void Promote(TEntry& entry);
  // REQUIRES: lock_ held. Promotes the logged-in sessions of the address.
  void PromoteFrom(const std::string& peer);
  // REQUIRES: lock_ held.
  void Uncount(const std::string& peer, bool atDoor);
  void StartThreadLocked();
  // REQUIRES: lock_ held.
  void Unlist(std::map<std::string, TEntry>::iterator it);
  void RunIdleThread();
  void StopIdleThread();

  mutable std::mutex lock_;  // guards the fields below
  std::map<std::string, TEntry> sessions_;  // key: upper case
  std::unordered_map<std::string, int> per_peer_;  // logged-in sessions per address
  // Sessions at the door per address, pending ones included.
  std::unordered_map<std::string, int> waiting_per_peer_;
  int pending_ = 0;  // sessions being made outside the lock
  int max_sessions_ = 10000;
  int max_per_peer_ = 1000;
  int max_waiting_per_peer_ = 100;
  std::chrono::milliseconds idle_timeout_{0};
  std::chrono::milliseconds login_timeout_{0};
  bool stopping_ = false;
  std::condition_variable idle_wake_;
  std::thread idle_thread_;
};

// The process-wide list, created on first use.
TSOAPUserList& SOAPUserList();
// Program end: every remaining session is logged out and freed.
void FreeSOAPUserList();

}  // namespace kuvo
