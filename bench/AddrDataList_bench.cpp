// The address book's person grid over 10,000 contacts with two registrations
// each: the grid paged through GetData in blocks of 50 rows (every row loads
// its person and reads its registrations), next to one plain select of the
// same rows through TLocalQuery. Both on one fresh embedded database with
// asynchronous writes. Counter: rows per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "BenchDatabase.h"
#include "AddrDataList.h"
#include "ChildProcess.h"
#include "FileUtils.h"
#include "FirebirdEnv.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "Settings.h"
#include "User.h"

namespace fs = std::filesystem;

namespace {

// Fills a fresh database once with 10,000 contacts and two registration rows for each, then times
// two ways of reading them. The first is the list's Reload followed by GetData over blocks of
// kBlockRows rows; the second is one select with the grid's ordering through a query. TAddrEnv is
// built on the first call to Env() as a function-local static, so both benchmarks share one
// connection and the fill runs once per process. Each benchmark adds the rows it read to a count
// that is reported as a rate.
constexpr int kContacts = 10000;
// Rows per GetData call: 10,000 rows make 200 calls per iteration.
constexpr int kBlockRows = 50;

struct TAddrEnv {
  // The order matters: the home sets the program name and Firebird's environment, then the
  // database file is created, then the connection is opened and user 100 loaded, and only then
  // does Fill write through that connection.
  TAddrEnv() {
    const std::string dir = KUVO_BENCH_DIR;
    kuvo::bench::MakeBenchHome(dir);
    const std::string path = dir + "/addressbook.fdb";
    kuvo::bench::CreateBenchDatabase(path);
    user = std::make_unique<kuvo::TUser>();
    user->Options().UserParam = 100;
    user->OpenConnection(path);
    user->LoadUser(100);
    Fill(*user->Connection());
  }

  // All inserts run in one edit between StartEdit and CommitEdit, and both prepared queries are
  // reused for every row with new parameters only. For example, i = 3 gives TYP 1, NAME "Name 3",
  // FIRST "First 3" and the registrations EP30 and EP31.
  static void Fill(kuvo::TLocalDataSet& db) {
    db.StartEdit();
    auto contact = db.NewLocalQuery();
    contact->SetSQLText(
        "INSERT INTO CONTACT (CPERS_ID, CNAMTYP, CNAMLEGL, CNAMQUAL, CSTREETDTLS, CCITY, CCOUNTRY, UZRTID) "
        "VALUES (:ID, :TYP, :NAME, :FIRST, 'Main St 1', 'Berlin', 'DE', 100)");
    auto registration = db.NewLocalQuery();
    registration->SetSQLText(
        "INSERT INTO CREGINFO (CPERS_ID, CREGNO_ID, CROUTE, CROLE, CREGNO) VALUES (:ID, :NO, 1, :NO, :REGNO)");
    for (int i = 1; i <= kContacts; ++i) {
      contact->ParamByName("ID").SetAsInteger(i);
      // Every third contact gets type 1 and the others type 2.
      contact->ParamByName("TYP").SetAsInteger(i % 3 == 0 ? 1 : 2);
      contact->ParamByName("NAME").SetAsString("Name " + std::to_string(i));
      // Taking i % 97 leaves 97 distinct first names, so they repeat across contacts.
      contact->ParamByName("FIRST").SetAsString("First " + std::to_string(i % 97));
      contact->ExecSQL();
      for (int n = 0; n < 2; ++n) {
        registration->ParamByName("ID").SetAsInteger(i);
        registration->ParamByName("NO").SetAsInteger(n);
        // Different contacts never share a number because n is 0 or 1: contact 12 gives EP120 and
        // EP121.
        registration->ParamByName("REGNO").SetAsString("EP" + std::to_string(i * 10 + n));
        registration->ExecSQL();
      }
    }
    db.CommitEdit();
  }

  std::unique_ptr<kuvo::TUser> user;
};

TAddrEnv& Env() {
  static TAddrEnv env;
  return env;
}

void BM_AddrGridPaging(benchmark::State& state) {
  kuvo::TUser& user = *Env().user;
  // The list is built once and then re-read by Reload in each iteration.
  kuvo::TAddrDataList list(user);
  int64_t rows = 0;
  for (auto _ : state) {
    list.Reload();
    // Paging follows RowCount after Reload: begin takes the values 0, 50, …, 9950.
    for (int32_t begin = 0; begin < list.RowCount; begin += kBlockRows) {
      list.GetData(begin, kBlockRows, 2);
      // Output is cleared after each block, so it does not grow across the 200 blocks.
      user.Output().Clear();
    }
    rows += list.RowCount;
  }
  // The row count is checked after the loop, against the last Reload.
  if (list.RowCount != kContacts) state.SkipWithError("the list does not hold every contact");
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddrGridPaging)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PlainSelect(benchmark::State& state) {
  kuvo::TUser& user = *Env().user;
  // The query is prepared and its parameter bound once; each iteration opens it, walks it and
  // closes it.
  auto query = user.Connection()->NewLocalQuery();
  query->SetSQLText(
      "SELECT CPers_ID, CNamTyp, CNamLegl, CNamQual, Upper(CNamLegl), Upper(CNamQual), C.* FROM Contact C "
      "JOIN EUSERS users ON users.uid = c.uzrtid AND users.uidparent = :ORGID ORDER BY 2, 5, 3, 6, 4");
  query->ParamByName("ORGID").SetAsInteger(user.OrgUID());
  int64_t rows = 0;
  for (auto _ : state) {
    query->Open();
    int count = 0;
    for (; !query->Eof(); query->Next()) {
      // Each row has one field read, so the fetch loop is not optimized away.
      benchmark::DoNotOptimize(query->FieldByName("CNamLegl").AsString());
      ++count;
    }
    query->Close();
    rows += count;
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainSelect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
