#pragma once
// The process-wide list of SOAP sessions, by session id (letter case
// ignored).
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kuvo {

class Te3SOAPParser;
class Te3SOAPServerUser;

// Thread-safe. Lock order: worker lock, then lock_, then the application lock
// (through the session's constructor). Sessions are made and destroyed (their
// logout) outside lock_.
class TSOAPUserList {
 public:
  // With an id: the session, or nullptr when none has it; the request takes
  // the session's namespace. Without one: a new session, whose id and
  // namespace go into the request; throws EKuvoError "Path %s is incorrect"
  // for any path but the service path, and ESoapLimitError when the limit of
  // open sessions is reached.
  std::shared_ptr<Te3SOAPServerUser> FindOrCreate(const std::string& serverUserID,
                                                  const std::string& path,
                                                  Te3SOAPParser& request);
  std::shared_ptr<Te3SOAPServerUser> Find(const std::string& serverUserID) const;
  // Removes the session; it is logged out and freed as soon as no request
  // uses it any more.
  void Remove(const std::string& serverUserID);
  int Count() const;
  void SetMaxSessions(int count);
  // Removes every session (program end).
  void Clear();

 private:
  mutable std::mutex lock_;  // guards the fields below
  std::map<std::string, std::shared_ptr<Te3SOAPServerUser>> sessions_;  // key: upper case
  int pending_ = 0;  // sessions being made outside the lock
  int max_sessions_ = 10000;
};

// The process-wide list, created on first use.
TSOAPUserList& SOAPUserList();
// Program end: every remaining session is logged out and freed.
void FreeSOAPUserList();

}  // namespace kuvo
