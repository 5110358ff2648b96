#pragma once
// Every call into the Firebird client is bounded in time. A watchdog thread
// looks at the calls under way; one that has not returned after the request
// time-out (the setting "DatabaseRequestTimeout" of section "Location",
// seconds, default 60) has its attachment aborted (cancelOperation with
// fb_cancel_abort, which closes the client's socket of a server that does
// not answer, or shuts the attachment down in the embedded engine). The call
// then fails with the time-out message, the attachment counts as lost, and
// the connection opens a new one on its next use (after a short hold-off, so
// that the request that timed out fails at once instead of waiting for a
// server that does not answer a second time).
//
// When the program stops, every call under way and every later one ends by
// the stop deadline (a request's by the requests' deadline before it);
// after it, calls fail at once.
//
// Threads that wait on the database may be counted by their owner (the SOAP
// worker pool keeps the workers that wait on the database to a share of its
// workers): the wait hooks run around every watched call.
#include <firebird/Interface.h>

#include <chrono>
#include <string>

#include "DatabaseError.h"

namespace kuvo {

class TDatabaseWatchdog;

// The time-out of one database call. Read from the settings at the first
// call unless set before; SetDatabaseRequestTimeout sets it for the process
// (at least 1 second).
std::chrono::milliseconds DatabaseRequestTimeout();
void SetDatabaseRequestTimeout(std::chrono::milliseconds timeout);
// Reads "DatabaseRequestTimeout" (section "Location") of confFile; a missing,
// non-numeric or non-positive value gives 60 s.
std::chrono::milliseconds ReadDatabaseRequestTimeout(const std::string& confFile);

// The program stops: calls still running at deadline are aborted, later ones
// fail at once; on the threads that answer clients' requests
// (MarkRequestThread) already at requestsDeadline (at most deadline), so
// that a request whose call has no answer ends, and its session's logout is
// written by the stop, before the stop's own calls end. Never undone.
void BeginDatabaseStop(std::chrono::steady_clock::time_point deadline,
                       std::chrono::steady_clock::time_point requestsDeadline =
                           std::chrono::steady_clock::time_point::max());
bool DatabaseStopping();
// The deadline of BeginDatabaseStop for the calling thread's calls (the
// requests' one on a thread that answers requests); time_point::max()
// before the stop.
std::chrono::steady_clock::time_point DatabaseStopDeadline();
// The calling thread answers clients' requests (a SOAP worker, a CORBA
// servant's thread) from now on.
void MarkRequestThread();

// The message of a call that the watchdog ended for want of an answer. Shown
// to users.
std::string DatabaseTimeoutMessage();
// The message of an open refused, without asking the database, during the
// hold-off after it did not answer; left: the rest of the hold-off. Shown
// to users.
std::string DatabaseHeldOffMessage(std::chrono::milliseconds left);
// The message of the calls refused past the stop's deadline (never sent to
// the database), and of a call under way that the deadline ended (sent: the
// database may have carried it out). Shown to users.
inline constexpr const char* kDatabaseStoppingMessage =
    "The server is stopping: the database was not asked.";
inline constexpr const char* kDatabaseStopEndedMessage =
    "The server is stopping: the database call was ended before its answer came.";

// Run (on the calling thread) before a watched call starts and after it
// ended; enter may throw EDatabaseError to refuse the call (leave is then not
// run). Set once by the owner of the threads; null for none.
void SetDatabaseWaitHooks(void (*enter)(), void (*leave)());


// Marks an attachment as the embedded engine's (or no longer): the watchdog
// ends its calls by cancelling the statement (fb_cancel_raise) rather than
// aborting the attachment, which the engine in this process does not
// survive in every state (an abort that meets the attachment's detach waits
// for ever). An attachment is unmarked before it is released.
void MarkEmbeddedAttachment(Firebird::IAttachment* attachment, bool embedded);

namespace fb {

// What a watch is for. A call is ended by the watchdog after the time-out.
// A detach is never ended (the client frees the connection inside its
// detach, and an abort meanwhile would use what was freed), never refused
// and never counted by the wait hooks (it runs apart, DetachReaper.h); one
// that has had no answer for a time-out is logged once.
enum class TWatch { kCall, kDetach };

// One watched call on attachment (may be null: an attach, which is bounded
// by the client's connect time-out, is then only counted). Nested guards on
// one thread watch once, by the outermost. Throws EDatabaseError when the
// program has stopped past its deadline or the enter hook refuses.
class TWatchedCall {
 public:
  explicit TWatchedCall(Firebird::IAttachment* attachment, TWatch kind = TWatch::kCall);
  ~TWatchedCall();
  TWatchedCall(const TWatchedCall&) = delete;
  TWatchedCall& operator=(const TWatchedCall&) = delete;
  // Whether the watchdog aborted this call's attachment.
  bool Aborted() const;
  // Whether it was made on a thread that answers requests.
  bool Request() const { return request_; }

 private:
  friend class kuvo::TDatabaseWatchdog;
  Firebird::IAttachment* attachment_ = nullptr;
  std::chrono::steady_clock::time_point start_;
  bool active_ = false;   // the outermost guard of its thread: registered
  bool counted_ = false;  // the leave hook is due
  bool aborted_ = false;  // guarded by the watchdog's lock
  bool detach_ = false;   // TWatch::kDetach
  bool request_ = false;  // made on a thread that answers requests (MarkRequestThread)
  bool reported_ = false;  // a detach logged as unanswered; the watchdog's lock
  TWatchedCall* prev_ = nullptr;  // the watchdog's list of calls under way
  TWatchedCall* next_ = nullptr;
};

// The error of a call that failed: the time-out message (connection lost)
// when the watchdog aborted it, else the client's own error.
EDatabaseError WatchedError(const TWatchedCall& call, const Firebird::FbException& e);

// Runs f under a watch of attachment; a Firebird error becomes EDatabaseError.
template <typename F>
auto WatchedCall(Firebird::IAttachment* attachment, F&& f) -> decltype(f()) {
  TWatchedCall watch(attachment);
  try {
    return f();
  } catch (const Firebird::FbException& e) {
    throw WatchedError(watch, e);
  }
}

}  // namespace fb
}  // namespace kuvo
