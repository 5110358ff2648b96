// The database layer against the same work done directly through the Firebird
// OO API, in one run on one fresh embedded database (asynchronous writes):
//   NextId       100,000 generator values
//   Insert       100,000 rows through TFullQuery (Append, four fields, Post)
//                in one Edit transaction; directly: one prepared INSERT
//   KeyedSelect  100,000 selects of one row by key (open, read four fields,
//                close); directly: one prepared SELECT, cursor per key
//   InsertPlain  the inserts through a TLocalQuery with parameters (no record
//                buffer), against the same direct work: the statement path
//                alone, without the full query's buffered records
//   Open         200 opens of a connection, each closed again (the layer's
//                close hands a server's detach to its reaper)
// KUVO_BENCH_SERVER=HOST/PORT reaches the database through that Firebird
// server (which must read the file under KUVO_BENCH_DIR) in place of the
// embedded engine, and KUVO_BENCH_ROWS sets the rows of each run (a round
// trip each through a server).
// Each pair reports rows/s (wall clock); the Overhead entry gives the layer's
// extra time over the direct work in percent (best time_layer / best
// time_direct - 1), timed by the CPU time of the benchmark's thread (the
// embedded engine works in the calling thread), which a busy machine
// disturbs less than the wall clock.
// Run from a Release build: build-rel/bench/database_bench
#include <benchmark/benchmark.h>
#include <firebird/Interface.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "BenchDatabase.h"
#include "ChildProcess.h"
#include "FirebirdEnv.h"
#include "FullQuery.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"

namespace {

using namespace kuvo;
using Clock = std::chrono::steady_clock;
const int kRows = [] {
  const char* rows = std::getenv("KUVO_BENCH_ROWS");
  return rows && *rows ? std::max(1, std::atoi(rows)) : 100000;
}();
constexpr int kOpens = 200;

std::map<std::string, double> g_seconds;  // best thread CPU time per benchmark name

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and thread CPU time since construction.
struct TStopwatch {
  Clock::time_point wall = Clock::now();
  double cpu = ThreadSeconds();
  double Wall() const { return std::chrono::duration<double>(Clock::now() - wall).count(); }
  double Cpu() const { return ThreadSeconds() - cpu; }
};

const std::string& DatabasePath() {
  static std::string path = [] {
    std::string dir = KUVO_BENCH_DIR;
    std::filesystem::create_directories(dir);
    kuvo::bench::UseBenchFirebird(dir);
    std::string db = dir + "/bench.fdb";
    kuvo::bench::CreateBenchDatabase(db, false);
    TLocalDataSet setup;
    const char* server = std::getenv("KUVO_BENCH_SERVER");
    if (server && *server) db = std::string(server) + ":" + db;
    setup.SetDatabasePath(db);
    if (!setup.Connect() || !setup.ExecSQL("CREATE GENERATOR GEN_BENCH"))
      throw std::runtime_error("cannot prepare " + db);
    return db;
  }();
  return path;
}

// A fresh table of the benchmark rows (dropped first when it exists).
void RecreateTable(const std::string& table) {
  TLocalDataSet db;
  db.SetDatabasePath(DatabasePath());
  db.Connect();
  db.ExecSQL("DROP TABLE " + table);
  db.ExecSQL("CREATE TABLE " + table +
             " (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40), AMOUNT DOUBLE PRECISION,"
             " CREATED DATE)");
}

void Remember(const std::string& name, double seconds) {
  auto it = g_seconds.find(name);
  if (it == g_seconds.end() || seconds < it->second) g_seconds[name] = seconds;
}

void Record(benchmark::State& state, const std::string& name, const TStopwatch& watch) {
  double wall = watch.Wall();
  Remember(name, watch.Cpu());
  state.SetIterationTime(wall);
  state.counters["rows/s"] = benchmark::Counter(kRows / wall);
}

std::string NameOf(int i) { return "item " + std::to_string(i); }

// ---- directly through the OO API --------------------------------------------

class TDirect {
 public:
  TDirect() : master_(Firebird::fb_get_master_interface()), raw_(master_->getStatus()), st_(raw_) {
    Firebird::IXpbBuilder* dpb =
        master_->getUtilInterface()->getXpbBuilder(&st_, Firebird::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&st_, isc_dpb_user_name, "SYSDBA");
    dpb->insertString(&st_, isc_dpb_password, "masterkey");
    Firebird::IProvider* provider = master_->getDispatcher();
    att_ = provider->attachDatabase(&st_, DatabasePath().c_str(), dpb->getBufferLength(&st_),
                                    dpb->getBuffer(&st_));
    provider->release();
    dpb->dispose();
  }
  ~TDirect() {
    att_->detach(&st_);
    raw_->dispose();
  }
  Firebird::ITransaction* Start(bool readOnly) {
    const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read_committed, isc_tpb_rec_version,
                                 isc_tpb_nowait, isc_tpb_read};
    return att_->startTransaction(&st_, readOnly ? sizeof tpb : sizeof tpb - 1, tpb);
  }
  Firebird::IStatement* Prepare(Firebird::ITransaction* tra, const char* sql) {
    return att_->prepare(&st_, tra, 0, sql, 1, Firebird::IStatement::PREPARE_PREFETCH_METADATA);
  }
  Firebird::ThrowStatusWrapper* St() { return &st_; }

 private:
  Firebird::IMaster* master_;
  Firebird::IStatus* raw_;
  Firebird::ThrowStatusWrapper st_;
  Firebird::IAttachment* att_ = nullptr;
};

// Offsets of a message's fields.
struct TLayout {
  std::vector<unsigned> off, null;
  std::vector<unsigned char> buf;
  TLayout(Firebird::ThrowStatusWrapper* st, Firebird::IMessageMetadata* m) {
    for (unsigned i = 0; i < m->getCount(st); ++i) {
      off.push_back(m->getOffset(st, i));
      null.push_back(m->getNullOffset(st, i));
    }
    buf.assign(m->getMessageLength(st), 0);
  }
  template <typename T>
  void Put(unsigned i, T v) {
    std::memcpy(&buf[off[i]], &v, sizeof v);
    std::memset(&buf[null[i]], 0, 2);
  }
  template <typename T>
  T Get(unsigned i) const {
    T v;
    std::memcpy(&v, &buf[off[i]], sizeof v);
    return v;
  }
};

ISC_TIMESTAMP ToTimestamp(double dt) {
  ISC_TIMESTAMP ts;
  ts.timestamp_date = static_cast<ISC_DATE>(static_cast<int>(dt) + 15018);
  ts.timestamp_time = static_cast<ISC_TIME>((dt - static_cast<int>(dt)) * 864000000.0 + 0.5);
  return ts;
}

// ---- the benchmarks -----------------------------------------------------------

void BM_NextId_Layer(benchmark::State& state) {
  TLocalDataSet db;
  db.SetDatabasePath(DatabasePath());
  db.Connect();
  for (auto _ : state) {
    TStopwatch watch;
    int64_t sum = 0;
    for (int i = 0; i < kRows; ++i) sum += db.NextId("BENCH", "ID");
    benchmark::DoNotOptimize(sum);
    Record(state, "NextId/layer", watch);
  }
}

void BM_NextId_Direct(benchmark::State& state) {
  TDirect d;
  auto* st = d.St();
  Firebird::ITransaction* tra = d.Start(true);
  Firebird::IStatement* stmt = d.Prepare(tra, "SELECT GEN_ID(GEN_BENCH,1) FROM rdb$database");
  Firebird::IMessageMetadata* out = stmt->getOutputMetadata(st);
  TLayout row(st, out);
  for (auto _ : state) {
    TStopwatch watch;
    int64_t sum = 0;
    for (int i = 0; i < kRows; ++i) {
      Firebird::IResultSet* rs = stmt->openCursor(st, tra, nullptr, nullptr, out, 0);
      if (rs->fetchNext(st, row.buf.data()) == Firebird::IStatus::RESULT_OK)
        sum += row.Get<int32_t>(0);
      rs->close(st);
    }
    benchmark::DoNotOptimize(sum);
    Record(state, "NextId/direct", watch);
  }
  out->release();
  stmt->free(st);
  tra->commit(st);
}

void BM_Insert_Layer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    RecreateTable("BENCH_LAYER");
    TLocalDataSet db;
    db.SetDatabasePath(DatabasePath());
    db.Connect();
    auto q = db.NewFullQuery();
    q->SetSelectSQL("SELECT ID, NAME, AMOUNT, CREATED FROM BENCH_LAYER WHERE ID = -1");
    q->SetInsertSQL(
        "INSERT INTO BENCH_LAYER (ID, NAME, AMOUNT, CREATED) VALUES (:ID, :NAME, :AMOUNT, :CREATED)");
    state.ResumeTiming();
    TStopwatch watch;
    db.StartEdit();
    q->Open();
    TField& id = q->FieldByName("ID");
    TField& name = q->FieldByName("NAME");
    TField& amount = q->FieldByName("AMOUNT");
    TField& created = q->FieldByName("CREATED");
    for (int i = 1; i <= kRows; ++i) {
      q->Append();
      id.SetAsInteger(i);
      name.SetAsString(NameOf(i));
      amount.SetAsFloat(i * 1.5);
      created.SetAsDateTime(45000.5 + i / 1e6);
      q->Post();
    }
    db.CommitEdit();
    Record(state, "Insert/layer", watch);
  }
}

void BM_InsertPlain_Layer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    RecreateTable("BENCH_PLAIN");
    TLocalDataSet db;
    db.SetDatabasePath(DatabasePath());
    db.Connect();
    state.ResumeTiming();
    TStopwatch watch;
    db.StartEdit();
    auto q = db.NewLocalQuery();
    q->SetSQLText(
        "INSERT INTO BENCH_PLAIN (ID, NAME, AMOUNT, CREATED) VALUES (:ID, :NAME, :AMOUNT, :CREATED)");
    TParam& id = q->ParamByName("ID");
    TParam& name = q->ParamByName("NAME");
    TParam& amount = q->ParamByName("AMOUNT");
    TParam& created = q->ParamByName("CREATED");
    for (int i = 1; i <= kRows; ++i) {
      id.SetAsInteger(i);
      name.SetAsString(NameOf(i));
      amount.SetAsFloat(i * 1.5);
      created.SetAsDateTime(45000.5 + i / 1e6);
      q->ExecSQL();
    }
    db.CommitEdit();
    Record(state, "InsertPlain/layer", watch);
  }
}

void BM_Insert_Direct(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    RecreateTable("BENCH_DIRECT");
    TDirect d;
    auto* st = d.St();
    state.ResumeTiming();
    TStopwatch watch;
    Firebird::ITransaction* tra = d.Start(false);
    Firebird::IStatement* stmt = d.Prepare(
        tra, "INSERT INTO BENCH_DIRECT (ID, NAME, AMOUNT, CREATED) VALUES (?, ?, ?, ?)");
    Firebird::IMessageMetadata* in = stmt->getInputMetadata(st);
    TLayout msg(st, in);
    for (int i = 1; i <= kRows; ++i) {
      msg.Put<int32_t>(0, i);
      std::string name = NameOf(i);
      msg.Put<uint16_t>(1, static_cast<uint16_t>(name.size()));
      std::memcpy(&msg.buf[msg.off[1] + 2], name.data(), name.size());
      msg.Put<double>(2, i * 1.5);
      msg.Put<ISC_TIMESTAMP>(3, ToTimestamp(45000.5 + i / 1e6));
      stmt->execute(st, tra, in, msg.buf.data(), nullptr, nullptr);
    }
    in->release();
    stmt->free(st);
    tra->commit(st);
    Record(state, "Insert/direct", watch);
    Remember("InsertPlain/direct", watch.Cpu());
  }
}

void BM_KeyedSelect_Layer(benchmark::State& state) {
  TLocalDataSet db;
  db.SetDatabasePath(DatabasePath());
  db.Connect();
  auto q = db.NewLocalQuery();
  q->SetSQLText("SELECT ID, NAME, AMOUNT, CREATED FROM BENCH_LAYER WHERE ID = :ID");
  TParam& key = q->ParamByName("ID");
  for (auto _ : state) {
    TStopwatch watch;
    double sum = 0;
    size_t chars = 0;
    for (int i = 1; i <= kRows; ++i) {
      key.SetAsInteger(i);
      q->Open();
      sum += q->Fields(0).AsInteger() + q->Fields(2).AsFloat() + q->Fields(3).AsDateTime();
      chars += q->Fields(1).AsString().size();
      q->Close();
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(chars);
    Record(state, "KeyedSelect/layer", watch);
  }
}

void BM_KeyedSelect_Direct(benchmark::State& state) {
  TDirect d;
  auto* st = d.St();
  Firebird::ITransaction* tra = d.Start(true);
  Firebird::IStatement* stmt =
      d.Prepare(tra, "SELECT ID, NAME, AMOUNT, CREATED FROM BENCH_DIRECT WHERE ID = ?");
  Firebird::IMessageMetadata* in = stmt->getInputMetadata(st);
  Firebird::IMessageMetadata* out = stmt->getOutputMetadata(st);
  TLayout key(st, in), row(st, out);
  for (auto _ : state) {
    TStopwatch watch;
    double sum = 0;
    size_t chars = 0;
    for (int i = 1; i <= kRows; ++i) {
      key.Put<int32_t>(0, i);
      Firebird::IResultSet* rs = stmt->openCursor(st, tra, in, key.buf.data(), out, 0);
      if (rs->fetchNext(st, row.buf.data()) == Firebird::IStatus::RESULT_OK) {
        auto ts = row.Get<ISC_TIMESTAMP>(3);
        double created = static_cast<double>(ts.timestamp_date) - 15018 +
                         static_cast<double>(ts.timestamp_time) / 864000000.0;
        sum += row.Get<int32_t>(0) + row.Get<double>(2) + created;
        std::string name(reinterpret_cast<const char*>(&row.buf[row.off[1] + 2]),
                         row.Get<uint16_t>(1));
        chars += name.size();
      }
      rs->close(st);
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(chars);
    Record(state, "KeyedSelect/direct", watch);
  }
  in->release();
  out->release();
  stmt->free(st);
  tra->commit(st);
}

// Opens and closes of a connection through the layer.
void BM_Open_Layer(benchmark::State& state) {
  for (auto _ : state) {
    TStopwatch watch;
    for (int i = 0; i < kOpens; ++i) {
      TLocalDataSet db;
      db.SetDatabasePath(DatabasePath());
      if (!db.Connect()) throw std::runtime_error("cannot open " + DatabasePath());
    }
    Remember("Open/layer", watch.Cpu());
    state.SetIterationTime(watch.Wall());
    state.counters["opens/s"] = benchmark::Counter(kOpens / watch.Wall());
  }
}

void BM_Open_Direct(benchmark::State& state) {
  for (auto _ : state) {
    TStopwatch watch;
    for (int i = 0; i < kOpens; ++i) TDirect d;
    Remember("Open/direct", watch.Cpu());
    state.SetIterationTime(watch.Wall());
    state.counters["opens/s"] = benchmark::Counter(kOpens / watch.Wall());
  }
}

// The layer's extra time over the direct work, in percent, per pair.
void BM_Overhead(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(1e-9);
  for (const char* work : {"NextId", "Insert", "KeyedSelect", "InsertPlain", "Open"}) {
    auto layer = g_seconds.find(std::string(work) + "/layer");
    auto direct = g_seconds.find(std::string(work) + "/direct");
    if (layer != g_seconds.end() && direct != g_seconds.end())
      state.counters[std::string(work) + "_%"] = (layer->second / direct->second - 1) * 100;
  }
}

}  // namespace

// Three runs of each; the overhead compares the best runs.
#define KUVO_DB_BENCHMARK(fn) \
  BENCHMARK(fn)->Iterations(1)->Repetitions(3)->DisplayAggregatesOnly(true) \
      ->UseManualTime()->Unit(benchmark::kMillisecond)
KUVO_DB_BENCHMARK(BM_NextId_Layer);
KUVO_DB_BENCHMARK(BM_NextId_Direct);
KUVO_DB_BENCHMARK(BM_Insert_Layer);
KUVO_DB_BENCHMARK(BM_InsertPlain_Layer);
KUVO_DB_BENCHMARK(BM_Insert_Direct);
KUVO_DB_BENCHMARK(BM_KeyedSelect_Layer);
KUVO_DB_BENCHMARK(BM_KeyedSelect_Direct);
KUVO_DB_BENCHMARK(BM_Open_Layer);
KUVO_DB_BENCHMARK(BM_Open_Direct);
BENCHMARK(BM_Overhead)->Iterations(1)->UseManualTime();
