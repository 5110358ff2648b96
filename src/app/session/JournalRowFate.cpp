#include "JournalRowFate.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseWatch.h"
#include "FirebirdEnv.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "Transaction.h"

namespace kuvo {

namespace {

const std::vector<std::string> kOwnParams = {"read_committed", "rec_version", "nowait"};

// The engine's monitoring area, on an embedded attachment, only with the
// room it takes.
void PrepareMonitoring(const TLocalDataSet& connection) {
  if (NamesDatabaseServer(connection.DatabasePath())) return;
  if (const std::string refused = PrepareMonitoringSnapshot(connection.DatabasePath()); !refused.empty())
    throw EDatabaseError(refused);
}

// One statement with integer parameters in a transaction of its own,
// committed; for a select, the first value of its first row (0 without
// one). Errors propagate.
int64_t RunAlone(TLocalDataSet& connection, const std::string& sql, const std::map<std::string, int64_t>& params,
                 bool select) {
  TTransaction transaction(&connection, "JournalRowFate", kOwnParams);  // rolled back unless committed
  transaction.StartTransaction();
  int64_t value = 0;
  {
    std::unique_ptr<TLocalQuery> query = connection.NewLocalQuery();
    query->SetTransaction(&transaction);
    query->SetSQLText(sql);
    for (const auto& [name, v] : params) query->ParamByName(name).SetAsInt64(v);
    if (select) {
      query->Open();
      if (!query->Eof()) value = query->Fields(0).Value().AsInt64();
    } else {
      query->ExecSQL();
    }
  }
  transaction.Commit();
  return value;
}

}  // namespace

TRowWriter ReadRowWriter(TTransaction& transaction) {
  TLocalDataSet* connection = transaction.Database();
  if (!connection) throw EDatabaseError("Database not connected");
  std::unique_ptr<TLocalQuery> query = connection->NewLocalQuery();
  query->SetTransaction(&transaction);
  query->SetSQLText("SELECT CURRENT_CONNECTION, CURRENT_TRANSACTION FROM RDB$DATABASE");
  query->Open();
  if (query->Eof()) throw EDatabaseError("RDB$DATABASE has no row");
  return {query->Fields(0).Value().AsInt64(), query->Fields(1).Value().AsInt64()};
}

bool JournalRowCommitted(TLocalDataSet& connection, const TRowWriter& writer, int32_t userId, int32_t type) {
  using namespace std::chrono_literals;
  if (!connection.Connect()) throw EDatabaseError("the database cannot be opened");
  const std::map<std::string, int64_t> attachment = {{"Attachment", writer.attachment}};
  PrepareMonitoring(connection);
  RunAlone(connection, "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :Attachment", attachment, false);
  // An attachment ends once its work under way has (a commit the server
  // received is carried out or not): until then its transaction's fate is
  // open.
  const auto until = std::chrono::steady_clock::now() + DatabaseRequestTimeout();
  for (;;) {
    PrepareMonitoring(connection);
    if (RunAlone(connection, "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :Attachment",
                 attachment, true) == 0)
      break;
    if (std::chrono::steady_clock::now() >= until)
      throw EDatabaseError("the server still lists the attachment after the request time-out");
    std::this_thread::sleep_for(50ms);
  }
  return RunAlone(connection,
                  "SELECT COUNT(*) FROM Journal WHERE RDB$RECORD_VERSION = :Transaction AND UID = :UID "
                  "AND JNTYPE = :Type",
                  {{"Transaction", writer.transaction}, {"UID", userId}, {"Type", type}}, true) > 0;
}

}  // namespace kuvo
