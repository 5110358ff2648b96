/*
 * Ends database client calls that run past the request time-out or past a stop deadline. Each
 * outermost TWatchedCall puts itself on a lock-guarded intrusive list when it is built and takes
 * itself off when it is destroyed. The list belongs to a watchdog thread that starts with the
 * first call. Every 200 ms, or sooner when BeginDatabaseStop wakes it, the thread cancels the
 * attachment of each call that is past due. Detach calls are never cancelled; each one is logged
 * once when it stays unanswered.
 */
#include "DatabaseWatch.h"

#include <ibase.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "ApplicationLogger.h"
#include "FbClient_internal.h"
#include "Settings.h"
#include "StrUtils.h"
#include "ThreadBody.h"

namespace kuvo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDefaultTimeout{60};
// How often the watchdog looks at the calls under way: the precision of the
// time-out.
constexpr std::chrono::milliseconds kWatchInterval{200};

std::atomic<int64_t> g_timeout_ms{0};  // 0: not read yet
std::atomic<int64_t> g_stop_deadline{0};  // steady clock ticks; 0: not stopping
std::atomic<int64_t> g_requests_deadline{0};  // the same, for the requests' calls
std::atomic<void (*)()> g_enter_hook{nullptr};
std::atomic<void (*)()> g_leave_hook{nullptr};
// Nesting depth of TWatchedCall on this thread; only the outermost one registers with the
// watchdog.
thread_local int t_depth = 0;
// Set by MarkRequestThread; it chooses which stop deadline this thread's calls obey.
thread_local bool t_request_thread = false;

Clock::time_point StopDeadline(bool request = false) {
  const int64_t ticks = (request ? g_requests_deadline : g_stop_deadline).load();
  // A zero tick count means no stop has begun, so the deadline is the far future and is never
  // reached.
  return ticks == 0 ? Clock::time_point::max() : Clock::time_point(Clock::duration(ticks));
}

}  // namespace

std::chrono::milliseconds ReadDatabaseRequestTimeout(const std::string& confFile) {
  const std::string text = Trim(ReadIniString(confFile, ini::kLocation, "DatabaseRequestTimeout", ""));
  const int64_t seconds = TryStrToInt64(text).value_or(0);
  // A missing, unparsable or non-positive value falls back to 60 seconds; larger values are capped
  // at 2^24 seconds.
  if (seconds <= 0) return kDefaultTimeout;
  return std::chrono::seconds(std::min<int64_t>(seconds, 1 << 24));
}

std::chrono::milliseconds DatabaseRequestTimeout() {
  int64_t ms = g_timeout_ms.load();
  if (ms == 0) {
    ms = ReadDatabaseRequestTimeout(GetAppConfFile()).count();
    int64_t expected = 0;
    // Two threads may read the file at once. The compare-exchange keeps the first value stored,
    // and the thread that loses adopts that value.
    if (!g_timeout_ms.compare_exchange_strong(expected, ms)) ms = expected;
  }
  return std::chrono::milliseconds(ms);
}

void SetDatabaseRequestTimeout(std::chrono::milliseconds timeout) {
  // Values below one second are raised to 1000 ms, which also keeps the stored value away from the
  // 0 that means unread.
  g_timeout_ms = std::max<int64_t>(timeout.count(), 1000);
}

std::string DatabaseTimeoutMessage() {
  // Rounded up: a 1500 ms time-out is reported as 2 seconds.
  const int64_t seconds = (DatabaseRequestTimeout().count() + 999) / 1000;
  return "The database did not answer within " + std::to_string(seconds) +
         " seconds; the request was cancelled. Please try again later.";
}

std::string DatabaseHeldOffMessage(std::chrono::milliseconds left) {
  // At least 1: both 200 ms and 0 ms are shown as 1 second.
  const int64_t seconds = std::max<int64_t>(1, (left.count() + 999) / 1000);
  return "The database did not answer a moment ago; the program asks it again in " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds") + ". Please try again then.";
}

void SetDatabaseWaitHooks(void (*enter)(), void (*leave)()) {
  g_enter_hook = enter;
  g_leave_hook = leave;
}


// The calls under way and the thread that aborts those past their time.
class TDatabaseWatchdog {
 public:
  static TDatabaseWatchdog& Instance() {
    static TDatabaseWatchdog watchdog;
    return watchdog;
  }

  ~TDatabaseWatchdog() {
    {
      std::scoped_lock guard(lock_);
      ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Add(fb::TWatchedCall* call) {
    std::scoped_lock guard(lock_);
    call->next_ = head_;
    if (head_) head_->prev_ = call;
    head_ = call;
    // The thread starts with the first watched call; once ending_ is set, no thread is started.
    if (!thread_.joinable() && !ending_)
      thread_ = std::thread([this] { RunThreadBody("TDatabaseWatchdog.Run", [this] { Run(); }); });
  }

  void MarkEmbedded(Firebird::IAttachment* attachment, bool embedded) {
    std::scoped_lock guard(lock_);
    // This set decides the cancel mode that Run uses for the attachment.
    if (embedded) embedded_.insert(attachment);
    else embedded_.erase(attachment);
  }

  void Remove(fb::TWatchedCall* call) {
    std::scoped_lock guard(lock_);
    if (call->prev_) call->prev_->next_ = call->next_;
    else head_ = call->next_;
    if (call->next_) call->next_->prev_ = call->prev_;
    call->prev_ = call->next_ = nullptr;
  }

  bool Aborted(const fb::TWatchedCall* call) {
    std::scoped_lock guard(lock_);
    return call->aborted_;
  }

  void Wake() { wake_.notify_all(); }

 private:
  TDatabaseWatchdog() = default;

  void Run() {
    fb::TStatus status;
    std::unique_lock guard(lock_);
    while (!ending_) {
      // Waits at most one interval. Wake from BeginDatabaseStop cuts the wait short, so a new
      // deadline is acted on at once.
      wake_.wait_for(guard, kWatchInterval);
      if (ending_) break;
      const Clock::time_point now = Clock::now();
      const auto timeout = DatabaseRequestTimeout();
      const Clock::time_point stopOfAll = StopDeadline();
      const Clock::time_point stopOfRequests = StopDeadline(true);
      int unanswered = 0;
      for (fb::TWatchedCall* call = head_; call; call = call->next_) {
        // Detaches are only counted here and never cancelled; ReportUnansweredDetaches logs them
        // after the loop.
        if (call->detach_) {
          if (now >= call->start_ + timeout) ++unanswered;
          continue;
        }
        // A call is cancelled once: aborted_ stays set, so later rounds skip it.
        if (call->aborted_ || !call->attachment_) continue;
        const Clock::time_point stop = call->request_ ? stopOfRequests : stopOfAll;
        // A call ends at its time-out or at its stop deadline, whichever comes first. Request
        // threads use the requests' deadline, which BeginDatabaseStop sets no later than the
        // general one.
        if (now < std::min(call->start_ + timeout, stop)) continue;
        // The call's thread is inside the client with this attachment, and
        // cannot free it before Remove, which waits for this lock.
        call->aborted_ = true;
        try {
          const bool embedded = embedded_.count(call->attachment_) != 0;
          // Embedded attachments get fb_cancel_raise and all others fb_cancel_abort. A failed
          // cancel is logged, and the call stays marked aborted.
          call->attachment_->cancelOperation(status(), embedded ? fb_cancel_raise : fb_cancel_abort);
        } catch (const Firebird::FbException& e) {
          RunThreadBody("TDatabaseWatchdog.Run", [&] {
            ApplicationLogger().Log(kLogError, "An error occured in TDatabaseWatchdog. Message: " +
                                                   fb::FormatStatus(e.getStatus()));
          });
        }
        // The line is lost when it cannot be made; the watch goes on.
        RunThreadBody("TDatabaseWatchdog.Run", [&] {
          // The log line tells a stop from a time-out by comparing now with the deadline chosen
          // for this call.
          ApplicationLogger().Log(kLogError, now >= stop
                                                 ? std::string("A database call was ended: the server stops")
                                                 : "A database call was ended after " +
                                                       std::to_string(timeout.count() / 1000) +
                                                       " seconds without an answer from the database");
        });
      }
      ReportUnansweredDetaches(now, timeout, unanswered);
    }
  }

  // REQUIRES: lock_ held. One line for each detach that has had no answer
  // for a time-out, with the count of those.
  void ReportUnansweredDetaches(Clock::time_point now, std::chrono::milliseconds timeout, int unanswered) {
    for (fb::TWatchedCall* call = head_; call; call = call->next_) {
      // reported_ limits each detach to one line. unanswered is the count taken in Run's loop with
      // the same now and timeout.
      if (!call->detach_ || call->reported_ || now < call->start_ + timeout) continue;
      call->reported_ = true;
      RunThreadBody("TDatabaseWatchdog.Run", [&] {
        ApplicationLogger().Log(kLogError, "A closed database connection has had no answer to its detach for " +
                                               std::to_string(timeout.count() / 1000) +
                                               " seconds; it is left to end on its own (" +
                                               std::to_string(unanswered) + " such detach(es) under way)");
      });
    }
  }

  std::mutex lock_;  // guards the list, aborted_ and ending_; a leaf lock
  std::condition_variable wake_;
  fb::TWatchedCall* head_ = nullptr;
  std::unordered_set<Firebird::IAttachment*> embedded_;  // see MarkEmbeddedAttachment
  bool ending_ = false;
  std::thread thread_;
};

void MarkEmbeddedAttachment(Firebird::IAttachment* attachment, bool embedded) {
  if (attachment) TDatabaseWatchdog::Instance().MarkEmbedded(attachment, embedded);
}

void BeginDatabaseStop(Clock::time_point deadline, Clock::time_point requestsDeadline) {
  // The requests' first: a call that sees the stop begun sees its deadline.
  int64_t expected = 0;
  // Each deadline is set only by the first BeginDatabaseStop. It is stored as at least 1 tick so
  // it never reads as the 0 that means not stopping, and the requests' deadline is the earlier of
  // the two.
  g_requests_deadline.compare_exchange_strong(
      expected, std::max<int64_t>(std::min(deadline, requestsDeadline).time_since_epoch().count(), 1));
  expected = 0;
  g_stop_deadline.compare_exchange_strong(expected, std::max<int64_t>(deadline.time_since_epoch().count(), 1));
  TDatabaseWatchdog::Instance().Wake();
}

// True from the first BeginDatabaseStop on; nothing here resets it.
bool DatabaseStopping() { return g_stop_deadline.load() != 0; }

Clock::time_point DatabaseStopDeadline() { return StopDeadline(t_request_thread); }

void MarkRequestThread() { t_request_thread = true; }

namespace fb {

TWatchedCall::TWatchedCall(Firebird::IAttachment* attachment, TWatch kind) {
  // A call nested inside a watched call on this thread only raises the depth and is not registered
  // with the watchdog.
  if (t_depth > 0) {
    ++t_depth;
    return;
  }
  detach_ = kind == TWatch::kDetach;
  request_ = t_request_thread;
  // A detach keeps no attachment for Run to cancel, is not refused after the stop deadline, and
  // does not run the hooks.
  if (detach_) attachment = nullptr;  // never ended
  else if (DatabaseStopping() && Clock::now() >= StopDeadline(request_))
    throw EDatabaseError(kDatabaseStoppingMessage);
  if (auto enter = detach_ ? nullptr : g_enter_hook.load()) {
    enter();
    // counted_ makes the destructor call leave only for a call that ran enter.
    counted_ = true;
  }
  attachment_ = attachment;
  start_ = Clock::now();
  active_ = true;
  // The depth is raised before Add. If Add throws, the depth and the hook are undone here, because
  // no destructor runs for a constructor that throws.
  ++t_depth;
  try {
    TDatabaseWatchdog::Instance().Add(this);
  } catch (...) {
    --t_depth;
    if (counted_)
      if (auto leave = g_leave_hook.load()) leave();
    throw;
  }
}

TWatchedCall::~TWatchedCall() {
  --t_depth;
  if (!active_) return;
  // Remove waits for the watchdog lock, so it cannot return while Run is still cancelling this
  // call's attachment.
  TDatabaseWatchdog::Instance().Remove(this);
  if (counted_)
    if (auto leave = g_leave_hook.load()) leave();
}

// A nested object is not active, so it reports false even when the outer call was aborted.
bool TWatchedCall::Aborted() const { return active_ && TDatabaseWatchdog::Instance().Aborted(this); }

EDatabaseError WatchedError(const TWatchedCall& call, const Firebird::FbException& e) {
  // A failure that the watchdog did not cause is passed on as the client's own error.
  if (!call.Aborted()) return ToDatabaseError(e);
  // A cancel at or past the stop deadline is reported as ended by the stop, and any other cancel
  // as a time-out. Both are returned with isc_cancelled and marked as a lost connection.
  const std::string message = DatabaseStopping() && Clock::now() >= StopDeadline(call.Request())
                                  ? kDatabaseStopEndedMessage
                                  : DatabaseTimeoutMessage();
  ApplicationLogger().Log(kLogError, "An error occured in the database call. Message: " + FormatStatus(e.getStatus()));
  return EDatabaseError(message, isc_cancelled, true);
}

}  // namespace fb
}  // namespace kuvo
