#pragma once
// The SOAP workers and their pool. A network thread queues each complete
// request (SubmitSOAPRequest); a worker takes it, parses it, finds the SOAP
// session, runs the method, writes the reply itself, runs the session's
// postponed command and then goes on with the connection: a next request
// that arrives soon is read and answered by the same worker, so that a busy
// client costs no hand-over between threads; otherwise the connection goes
// back to its network thread and the worker to the pool. A request that
// names a session takes one of the session's few turns first
// (TSOAPSessionTurns): without one it waits outside the pool, parsed, until
// a worker of the session finishes and goes on with it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FreeMemory.h"
#include "SoapLimits.h"
#include "SoapSessionTurns.h"

namespace kuvo {

class TSoapHttpConnection;
class TSOAPThreadPool;
class Te3SOAPParser;

class TSOAPThread {
 public:
  // Starts the thread; it answers first (nullptr for none), then takes
  // requests from pool (may be null: then it ends after first). Throws
  // std::system_error when the thread does not start.
  explicit TSOAPThread(TSOAPThreadPool* pool = nullptr,
                       std::shared_ptr<TSoapHttpConnection> first = nullptr);
  // Stops the thread and waits for it (after its current request).
  ~TSOAPThread();
  TSOAPThread(const TSOAPThread&) = delete;
  TSOAPThread& operator=(const TSOAPThread&) = delete;

  // Sets the terminate flag and wakes the worker.
  void Stop();
  void Join();
  // The number of requests answered (for tests).
  int RequestCount() const { return request_count_.load(); }
  // Whether the thread has left its loop (joining it then does not wait).
  bool Ended() const { return ended_.load(); }

 private:
  friend class TSOAPThreadPool;

  // The thread's function: Work, inside a guard that nothing escapes.
  void Execute(std::shared_ptr<TSoapHttpConnection> first);
  void Work(std::shared_ptr<TSoapHttpConnection> first);
  // Answers the request; the result is the next request for this worker:
  // the connection's next one when it is ready, or a request of the same
  // session that waited for its turn, or none.
  TSOAPWork ProcessRequest(TSOAPWork work);
  // kWaiting: the request waits for its session's turn (it moved to the
  // pool's turns); kRefused: answered with the busy fault. turn: the
  // session's share whose turn is held while the request is answered.
  enum class TServed { kAnswered, kRefused, kWaiting };
  TServed Serve(const std::shared_ptr<TSoapHttpConnection>& connection, TSOAPTurn& turn);
  void AnswerRequest(Te3SOAPParser& parser, TSoapHttpConnection& connection);
  static void SendReply(Te3SOAPParser& parser, TSoapHttpConnection& connection);

  // The last request's parser, kept until the next request or the end of
  // the worker (worker thread only).
  std::unique_ptr<Te3SOAPParser> parser_;
  // Fields of the pool's sleeping list, guarded by the pool's lock: the
  // request handed to this worker while it slept, and its wake event.
  std::shared_ptr<TSoapHttpConnection> handed_;
  std::condition_variable wake_;
  std::atomic<bool> terminated_{false};
  std::atomic<int> request_count_{0};
  std::atomic<bool> ended_{false};
  TSOAPThreadPool* const pool_;  // owns this worker; may be null
  std::thread thread_;  // last: starts after the fields above exist
};

// Queues a complete request for a worker: the worker that slept last is
// woken, else a new worker starts while the pool is below its cap; beyond
// the cap the request waits, first come first served. Throws
// std::system_error when a new worker's thread does not start (the request
// is then not queued). Thread-safe. The worker that parses a request naming
// a session leaves it with the session's turns when the session holds its
// share of workers (the connection's maxWorkersPerSession), or answers it
// with the busy fault when maxWaitingPerSession of them wait already.
void SubmitSOAPRequest(std::shared_ptr<TSoapHttpConnection> connection);
// Workers in the pool (idle and busy), for tests and statistics.
int SOAPThreadCount();
int IdleSOAPThreadCount();
// Requests waiting in the pool for a worker.
int WaitingSOAPRequestCount();
// Requests of the session (its id, letter case ignored) that hold a worker,
// and those that wait outside the pool for the session's turn.
TSOAPSessionLoad SOAPSessionLoad(const std::string& sessionId);
// The pool's cap and the idle time after which a worker ends (both at least
// 1); workers already waiting keep the old idle time for their current wait.
void ConfigureSOAPThreadPool(int maxWorkers, std::chrono::milliseconds idleTime);
// The workers that may wait on the database at once ("SOAPDatabaseWorkers";
// 0: half of the cap); they do not count against the cap.
void ConfigureSOAPDatabaseShare(int workers);
// Test seam: called before each new worker's thread starts; it may throw
// (std::system_error) to stand for a thread that cannot be started.
void SetSOAPThreadStartHookForTesting(void (*hook)());
// Program end: stops every worker, waits for each, frees them.
void ReleaseSOAPThreadPool();


}  // namespace kuvo
