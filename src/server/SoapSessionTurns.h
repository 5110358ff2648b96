#pragma once
// One session's share of the SOAP workers. At most a few requests of one
// session hold a worker at the same time; the session's further requests
// wait here, outside the pool, already parsed, in the order they came, and
// the worker that finishes one of the session's requests goes on with the
// next. A client that sends many requests naming one session id (answered
// one at a time under the session's lock anyway) thus holds a few workers,
// not every worker of the pool.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kuvo {

class TSoapHttpConnection;
class Te3SOAPParser;

// A turn of a session's share held by a request: from Enter (kRun), or
// from PassTurn when it handed the turn on, until PassTurn gives it back.
// While it is held the share stays in its table, so the turn is given back
// without a look-up. Not an owner: empty after PassTurn.
class TSOAPTurn {
 public:
  bool empty() const { return share_ == nullptr; }

 private:
  friend class TSOAPSessionTurns;
  struct TShare;
  TShare* share_ = nullptr;
};

// A request for a worker: its connection, and its parser when the request
// was read already (one that waited for its session's turn, which it then
// holds: turn).
struct TSOAPWork {
  TSOAPWork();
  explicit TSOAPWork(std::shared_ptr<TSoapHttpConnection> c, std::unique_ptr<Te3SOAPParser> p = nullptr);
  TSOAPWork(TSOAPWork&&) noexcept;
  TSOAPWork& operator=(TSOAPWork&&) noexcept;
  ~TSOAPWork();

  std::shared_ptr<TSoapHttpConnection> connection;
  std::unique_ptr<Te3SOAPParser> parser;
  TSOAPTurn turn;
};

// Requests of one session that hold a worker, and those waiting for a turn.
struct TSOAPSessionLoad {
  int running = 0;
  int waiting = 0;
};

// The key of a session's turns: the session id in upper case (the session
// list ignores letter case) and its hash, worked out once a request.
struct TSOAPTurnKey {
  std::string text;
  size_t hash = 0;
  bool empty() const { return text.empty(); }
  bool operator==(const TSOAPTurnKey& other) const { return hash == other.hash && text == other.text; }
};

// Thread-safe. The sessions are spread over shards by the hash of their
// key, each with a leaf lock of its own: requests of different sessions
// rarely meet on one lock, and a request that takes and gives back a turn
// costs one look-up and two short holds of its shard's lock, with no change
// to the table: a share whose last turn ended stays as it is for the
// session's next request, and idle shares go only when a shard holds more
// than kKeptIdle of them and a new session comes. A waiting request is owned
// here until a worker takes it over (PassTurn) or the program stops
// (TakeWaiting).
class TSOAPSessionTurns {
 public:
  enum class TEntry { kRun, kWait, kRefused };

  TSOAPSessionTurns();
  ~TSOAPSessionTurns();
  TSOAPSessionTurns(const TSOAPSessionTurns&) = delete;
  TSOAPSessionTurns& operator=(const TSOAPSessionTurns&) = delete;

  // The key of a session id. Empty for none: a request without one opens a
  // session and takes no turn.
  static TSOAPTurnKey Key(std::string_view sessionId);
  // A request of the session asks for a worker. kRun: fewer than maxRunning
  // (at least 1) of the session's requests held one; the caller holds a
  // turn now (turn) and gives it back with PassTurn. kWait: fewer than
  // maxWaiting of them waited; work has moved in here. kRefused: neither;
  // work stays with the caller.
  TEntry Enter(const TSOAPTurnKey& key, TSOAPWork& work, int maxRunning, int maxWaiting, TSOAPTurn& turn);
  // A request that held a turn of the session ends (turn is empty after).
  // handOn: the oldest waiting request whose connection is still open comes
  // back, and the turn goes over to it (the caller answers it; its turn
  // field holds the turn); otherwise, or with none waiting, the turn is
  // given up (connection empty).
  TSOAPWork PassTurn(TSOAPTurn& turn, bool handOn);
  TSOAPSessionLoad Load(const TSOAPTurnKey& key);
  // The requests still waiting, taken out: the program stops, and they are
  // answered so instead of being run.
  std::vector<TSOAPWork> TakeWaiting();

 private:
  using TShare = TSOAPTurn::TShare;
  struct THash {
    size_t operator()(const TSOAPTurnKey& key) const { return key.hash; }
  };
  using TShares = std::unordered_map<TSOAPTurnKey, TShare, THash>;
  // A cache line each: the requests of the sessions of other shards do not
  // take each other's lines.
  struct alignas(64) TShard {
    std::mutex lock;  // guards the fields below and its shares
    // Sessions with a turn held or requests waiting, and up to kKeptIdle
    // whose last turn ended (kept for their next request).
    TShares shares;
  };
  static constexpr size_t kKeptIdle = 32;
  static constexpr size_t kShards = 64;
  // The hash's high bits choose the shard, its low ones the bucket within.
  TShard& ShardOf(const TSOAPTurnKey& key) { return shards_[(key.hash >> (sizeof(size_t) * 4)) % kShards]; }

  std::array<TShard, kShards> shards_;
};

}  // namespace kuvo
