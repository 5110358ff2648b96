#include "DetachReaper.h"

#include <ibase.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ApplicationLogger.h"
#include "DatabaseWatch.h"
#include "FbClient_internal.h"
#include "ThreadBody.h"

namespace kuvo {

namespace {

using Clock = std::chrono::steady_clock;

// How long the end of a process (its exit) waits for the detaches under way:
// the client's statics go with the exit.
constexpr std::chrono::seconds kExitWait{2};
// How soon the supervisor looks again at what waits after it started
// threads for it.
constexpr std::chrono::milliseconds kLookAgain{50};

// A closed connection: its attachment, the transactions still running, and
// when it was handed over.
struct TClosed {
  Firebird::IAttachment* attachment = nullptr;
  std::vector<Firebird::ITransaction*> running;
  Clock::time_point handed;
};

// Rolls the transactions back and detaches the attachment; what fails drops
// the client's object. Never throws.
void Detach(TClosed& closed) noexcept {
  try {
    fb::TStatus status;
    fb::TWatchedCall watch(nullptr, fb::TWatch::kDetach);
    for (Firebird::ITransaction* transaction : closed.running) {
      try {
        transaction->rollback(status());
      } catch (...) {
        transaction->release();  // the server rolls it back with the connection
      }
    }
    try {
      closed.attachment->detach(status());
      return;
    } catch (...) {
      // The server is gone, or the detach failed: the object goes below.
    }
    closed.attachment->release();
  } catch (...) {
    // No status object could be had: the objects are left to the process.
  }
}

// A connection whose detach has not begun: its socket is closed first (no
// call of it runs, so the abort meets nothing), so that the rollbacks and
// the detach fail at once instead of waiting for the server; the server
// rolls back and drops the attachment when the socket closes.
void CutAndDetach(TClosed& closed) noexcept {
  try {
    fb::TStatus status;
    closed.attachment->cancelOperation(status(), fb_cancel_abort);
  } catch (...) {
    // Already cut, or no status object: the detach below fails the same.
  }
  Detach(closed);
}

// Logs the line that line() makes; a line that cannot be made is lost.
template <class F>
void Log(F line) noexcept {
  RunThreadBody("DetachAside", [&] { ApplicationLogger().Log(kLogError, line()); });
}

class TReaper {
 public:
  static TReaper& Instance() {
    static TReaper* const reaper = [] {
      auto* r = new TReaper();
      std::atexit([] { Instance().Wait(std::chrono::steady_clock::now() + kExitWait); });
      return r;
    }();
    return *reaper;
  }

  void Hand(TClosed closed) noexcept {
    const Clock::time_point now = closed.handed = Clock::now();
    try {
      std::scoped_lock guard(lock_);
      waiting_.push_back(std::move(closed));
      ++under_way_;
      if (Live(now) < kDetachThreads && threads_ < kMaxDetachThreads && StartThread()) return;
      // The threads are busy (or none could be had): the supervisor sees to
      // what waits once they had their time.
      if (StartSupervisor()) {
        wake_.notify_all();
        return;
      }
      if (threads_ > 0) return;  // a running thread takes it, as before
    } catch (...) {
      Detach(closed);  // no room to queue it: here
      return;
    }
    // No thread at all: this one detaches what waits (its own connection
    // among them).
    for (TClosed next; Take(next);) Finish(next);
  }

  int UnderWay() {
    std::scoped_lock guard(lock_);
    return under_way_;
  }

  int Held() {
    std::scoped_lock guard(lock_);
    return HeldAt(Clock::now());
  }

  int Cut() {
    std::scoped_lock guard(lock_);
    return cut_;
  }

  bool Wait(std::chrono::steady_clock::time_point until) {
    std::unique_lock guard(lock_);
    return ended_.wait_until(guard, until, [this] { return under_way_ == 0; });
  }

 private:
  // A thread of the reaper: whether it detaches, and since when.
  struct TSlot {
    bool busy = false;
    Clock::time_point start;
  };
  using TSlots = std::list<TSlot>;

  TReaper() = default;

  // REQUIRES: lock_ held. The detaches held at now: without an answer for
  // kDetachPatience.
  int HeldAt(Clock::time_point now) const {
    int held = 0;
    for (const TSlot& slot : slots_) held += slot.busy && slot.start + kDetachPatience <= now;
    return held;
  }
  // REQUIRES: lock_ held. The threads that detach.
  int Busy() const {
    int busy = 0;
    for (const TSlot& slot : slots_) busy += slot.busy;
    return busy;
  }
  // REQUIRES: lock_ held. The threads whose detach is not held at now.
  int Live(Clock::time_point now) const { return threads_ - HeldAt(now); }

  // REQUIRES: lock_ held. Starts a thread that detaches what waits; false
  // when none could be had.
  bool StartThread() noexcept {
    try {
      slots_.emplace_back();
    } catch (...) {
      return false;
    }
    const TSlots::iterator slot = std::prev(slots_.end());
    try {
      std::thread([this, slot] { Run(slot); }).detach();
    } catch (...) {
      slots_.erase(slot);
      return false;
    }
    ++threads_;
    return true;
  }

  // REQUIRES: lock_ held. True when the supervisor runs.
  bool StartSupervisor() noexcept {
    if (supervising_) return true;
    try {
      std::thread([this] { Supervise(); }).detach();
      supervising_ = true;
    } catch (...) {
    }
    return supervising_;
  }

  // The next connection that waits; false when none does.
  bool Take(TClosed& next) {
    std::scoped_lock guard(lock_);
    if (waiting_.empty()) return false;
    next = std::move(waiting_.front());
    waiting_.pop_front();
    return true;
  }

  void Finish(TClosed& closed) {
    Detach(closed);
    {
      std::scoped_lock guard(lock_);
      --under_way_;
    }
    ended_.notify_all();
  }

  void Run(TSlots::iterator slot) noexcept {
    std::unique_lock guard(lock_);
    while (!waiting_.empty()) {
      TClosed next = std::move(waiting_.front());
      waiting_.pop_front();
      slot->busy = true;
      slot->start = Clock::now();
      guard.unlock();
      Detach(next);
      guard.lock();
      slot->busy = false;
      --under_way_;
      ended_.notify_all();
      if (cut_in_turn_ > 0) {  // a thread is free again: the cuts end
        const int cut = std::exchange(cut_in_turn_, 0);
        guard.unlock();
        Log([cut] {
          return std::to_string(cut) + " closed database connection(s) were cut without waiting for their detach while " +
                 std::to_string(kMaxDetachThreads) + " detaches were under way";
        });
        guard.lock();
      }
    }
    slots_.erase(slot);
    --threads_;
  }

  // Runs for the rest of the process once the threads were first all busy.
  void Supervise() noexcept {
    std::unique_lock guard(lock_);
    for (;;) {
      if (waiting_.empty()) {
        wake_.wait(guard);
        continue;
      }
      const Clock::time_point now = Clock::now();
      Clock::time_point next = NextHeld(now);
      // A new thread for each connection that waited its time, and for the
      // places of held detaches, but for the threads about to take one.
      size_t overdue = 0;
      while (overdue < waiting_.size() && waiting_[overdue].handed + kDetachPatience <= now) ++overdue;
      const int idle = threads_ - Busy();
      const size_t wanted = std::max<size_t>(overdue, std::max(0, kDetachThreads - Live(now)));
      bool started = true;
      size_t spawned = 0;
      for (size_t n = std::min(wanted, waiting_.size()); n > static_cast<size_t>(idle) && started; --n)
        if (threads_ < kMaxDetachThreads && (started = StartThread())) ++spawned;
        else break;
      if (spawned > 0 || idle > 0) {
        next = std::min(next, now + kLookAgain);  // once the threads took theirs
      } else if (overdue > 0 && (threads_ >= kMaxDetachThreads || !started)) {
        // No thread to be had for one that waited its time (all are busy,
        // or none can be made): it is cut and detached here, which takes no
        // wait on the server.
        CutTheFirst(guard);
        continue;
      } else if (overdue < waiting_.size()) {
        next = std::min(next, waiting_[overdue].handed + kDetachPatience);
      }
      if (next == Clock::time_point::max()) wake_.wait(guard);
      else wake_.wait_until(guard, next);
    }
  }

  // REQUIRES: guard holds lock_, a connection waits. Cuts and detaches it
  // (without the lock).
  void CutTheFirst(std::unique_lock<std::mutex>& guard) {
    TClosed closed = std::move(waiting_.front());
    waiting_.pop_front();
    ++cut_;
    const bool first = cut_in_turn_++ == 0;
    const int held = HeldAt(Clock::now());
    guard.unlock();
    if (first)
      Log([held] {
        return std::to_string(kMaxDetachThreads) + " detaches are under way, " + std::to_string(held) +
               " of them without an answer for " + std::to_string(kDetachPatience.count()) +
               " s or more; until one ends, a connection closed meanwhile is cut without waiting for its detach";
      });
    CutAndDetach(closed);
    guard.lock();
    --under_way_;
    ended_.notify_all();
  }

  // REQUIRES: lock_ held. When the next detach under way becomes held, if
  // it has no answer by then.
  Clock::time_point NextHeld(Clock::time_point now) const {
    Clock::time_point next = Clock::time_point::max();
    for (const TSlot& slot : slots_)
      if (slot.busy && now < slot.start + kDetachPatience) next = std::min(next, slot.start + kDetachPatience);
    return next;
  }

  std::mutex lock_;  // guards the members below; a leaf lock
  std::deque<TClosed> waiting_;  // handed over, no thread yet
  TSlots slots_;                 // one per thread running Run
  int threads_ = 0;              // threads running Run, at most kMaxDetachThreads
  int under_way_ = 0;            // waiting_ and those being detached
  int cut_ = 0;                  // cut by the supervisor, ever
  int cut_in_turn_ = 0;          // cut since a thread last ended a detach
  bool supervising_ = false;
  std::condition_variable ended_;
  std::condition_variable wake_;  // the supervisor's
};

}  // namespace

void DetachAside(Firebird::IAttachment* attachment, std::vector<Firebird::ITransaction*> running) noexcept {
  if (attachment) TReaper::Instance().Hand(TClosed{attachment, std::move(running), {}});
}

int DetachesUnderWay() { return TReaper::Instance().UnderWay(); }

int DetachesWithoutAnAnswer() { return TReaper::Instance().Held(); }

int DetachesCut() { return TReaper::Instance().Cut(); }

bool WaitForDetaches(std::chrono::steady_clock::time_point until) { return TReaper::Instance().Wait(until); }

}  // namespace kuvo
