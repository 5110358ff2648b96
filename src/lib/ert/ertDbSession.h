#pragma once
// The session services of the rule functions and of the database relation
// objects, over a session's data dictionary (its connection, reference
// tables and lookup caches) and its log.
//
// Ownership: the session and the dictionary are not owned and outlive this
// object; it owns the wrappers of the relation tables it hands out (valid
// while it lives). Thread safety: used only under the session's lock.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ertFunctions.h"
#include "o3DbRelation.h"

namespace kuvo {

class TFQDataBase;
class TFQTable;
class TServerUser;

class TErtDbSession : public IErtSession, public IDbRelationSession {
 public:
  TErtDbSession(TServerUser& user, TFQDataBase& dictionary);
  ~TErtDbSession() override;
  TErtDbSession(const TErtDbSession&) = delete;
  TErtDbSession& operator=(const TErtDbSession&) = delete;

  // IErtSession
  std::vector<std::string> LookupValues(const std::string& table, const std::string& column) override;
  std::string LookupValueByCode(const std::string& table, const std::string& column,
                                const std::string& code) override;
  void Log(int level, const std::string& caption, const std::string& text) override;

  // IDbRelationSession
  IDbRelationTable* FindRelationTable(const std::string& name) override;

 private:
  class TRelationTable;
  TServerUser& user_;
  TFQDataBase& dictionary_;
  std::map<TFQTable*, std::unique_ptr<TRelationTable>> tables_;
};

}  // namespace kuvo
