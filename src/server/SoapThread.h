#pragma once
// The SOAP workers and their pool. The network thread hands each request to a
// worker (Prepare), which parses it, finds the SOAP session, runs the method,
// writes the reply itself, runs the session's postponed command and then asks
// the network thread to return it to the idle queue.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "SoapLimits.h"

namespace kuvo {

class TSoapHttpConnection;
class TSOAPServerLink;
class TSOAPThreadPool;
class Te3SOAPParser;

class TSOAPThread {
 public:
  // Starts the thread. A worker of a pool asks pool to retire it after the
  // pool's idle time without a request. Throws std::system_error when the
  // thread does not start.
  explicit TSOAPThread(TSOAPThreadPool* pool = nullptr);
  // Stops the thread and waits for it (after its current request).
  ~TSOAPThread();
  TSOAPThread(const TSOAPThread&) = delete;
  TSOAPThread& operator=(const TSOAPThread&) = delete;

  // Network thread: gives the worker the request and wakes it. The worker
  // parses the body (a body that does not load is answered with a fault);
  // the connection keeps its body until the reply is out.
  void Prepare(std::shared_ptr<TSoapHttpConnection> connection,
               std::shared_ptr<TSOAPServerLink> server, const TSoapLimits& limits);
  // Sets the terminate flag and wakes the worker.
  void Stop();
  void Join();
  // The number of requests answered (for tests).
  int RequestCount() const { return request_count_.load(); }
  // Whether the thread has left its loop (joining it then does not wait).
  bool Ended() const { return ended_.load(); }

 private:
  void Execute();
  void RunLoop();
  std::shared_ptr<TSoapHttpConnection> ProcessRequest();
  void AnswerRequest(Te3SOAPParser& parser, TSoapHttpConnection& connection);
  static void SendReply(Te3SOAPParser& parser, TSoapHttpConnection& connection);
  void Signal();

  // Worker lock: held by Prepare for the hand-over and by ProcessRequest for
  // the whole processing. Lock order: lock_, then the session list or a
  // session, then the application lock; any of them, then a log lock.
  std::mutex lock_;
  bool ready_ = false;  // guarded by lock_
  std::shared_ptr<TSoapHttpConnection> connection_;  // guarded by lock_
  // The last request's parser, kept until the next request or the end of
  // the worker.
  std::unique_ptr<Te3SOAPParser> parser_;  // guarded by lock_
  TSoapLimits limits_;                     // guarded by lock_
  // The parser may hold attachment files: freed by the worker at the end of
  // the request.
  bool drop_parser_ = false;  // guarded by lock_
  std::shared_ptr<TSOAPServerLink> server_;          // guarded by lock_

  // The wake event (auto-reset by the worker after each wake-up).
  std::mutex event_lock_;
  std::condition_variable event_;
  bool signaled_ = false;  // guarded by event_lock_
  std::atomic<bool> terminated_{false};
  std::atomic<int> request_count_{0};
  std::atomic<bool> ended_{false};
  TSOAPThreadPool* const pool_;  // owns this worker; may be null
  std::thread thread_;  // last: starts after the fields above exist
};

// Takes the oldest idle worker, or a new one when none is idle and the pool
// is below its cap; nullptr when it is at its cap. Throws std::system_error
// when a new worker's thread does not start. Thread-safe.
TSOAPThread* AcquireSOAPThread();
// Puts a busy worker back into the idle queue; nothing for any other worker.
void ReleaseSOAPThread(TSOAPThread* worker);
// Workers in the pool (idle and busy), for tests and statistics.
int SOAPThreadCount();
int IdleSOAPThreadCount();
// The pool's cap and the idle time after which a worker ends (both at least
// 1); workers already waiting keep the old idle time for their current wait.
void ConfigureSOAPThreadPool(int maxWorkers, std::chrono::milliseconds idleTime);
// Test seam: called before each new worker's thread starts; it may throw
// (std::system_error) to stand for a thread that cannot be started.
void SetSOAPThreadStartHookForTesting(void (*hook)());
// Program end: stops every worker, waits for each, frees them.
void ReleaseSOAPThreadPool();

}  // namespace kuvo
