#include "SoapUserList.h"

#include <vector>

#include "Errors.h"
#include "SoapHttpServer.h"
#include "SoapLimits.h"
#include "SoapParser.h"
#include "SoapServerUser.h"
#include "StrUtils.h"

namespace kuvo {

std::shared_ptr<Te3SOAPServerUser> TSOAPUserList::Find(const std::string& serverUserID) const {
  std::scoped_lock guard(lock_);
  auto it = sessions_.find(UpperCase(serverUserID));
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<Te3SOAPServerUser> TSOAPUserList::FindOrCreate(const std::string& serverUserID,
                                                               const std::string& path,
                                                               Te3SOAPParser& request) {
  if (!serverUserID.empty()) {
    std::shared_ptr<Te3SOAPServerUser> session = Find(serverUserID);
    if (session) request.SetNamespace(kSoapSessionNamespace);
    return session;
  }
  if (!SameText(path, kSoapServicePath)) throw EKuvoError("Path " + path + " is incorrect");
  {
    std::scoped_lock guard(lock_);
    if (static_cast<int>(sessions_.size()) + pending_ >= max_sessions_)
      throw ESoapLimitError("Too many open SOAP sessions");
    ++pending_;
  }
  std::shared_ptr<Te3SOAPServerUser> session;
  try {
    session = std::make_shared<Te3SOAPServerUser>(NewSessionId());
  } catch (...) {
    std::scoped_lock guard(lock_);
    --pending_;
    throw;
  }
  request.SetServerUserID(session->Id());
  request.SetNamespace(kSoapSessionNamespace);
  std::scoped_lock guard(lock_);
  --pending_;
  sessions_.emplace(session->Id(), session);
  return session;
}

void TSOAPUserList::Remove(const std::string& serverUserID) {
  std::shared_ptr<Te3SOAPServerUser> removed;
  {
    std::scoped_lock guard(lock_);
    auto it = sessions_.find(UpperCase(serverUserID));
    if (it == sessions_.end()) return;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  // The logout runs here, outside the lock, unless a request still holds it.
}

int TSOAPUserList::Count() const {
  std::scoped_lock guard(lock_);
  return static_cast<int>(sessions_.size());
}

void TSOAPUserList::SetMaxSessions(int count) {
  std::scoped_lock guard(lock_);
  max_sessions_ = count;
}

void TSOAPUserList::Clear() {
  std::map<std::string, std::shared_ptr<Te3SOAPServerUser>> sessions;
  {
    std::scoped_lock guard(lock_);
    sessions.swap(sessions_);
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
  if (list) list->Clear();
}

}  // namespace kuvo
