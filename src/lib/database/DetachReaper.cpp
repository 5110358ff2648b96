#include "DetachReaper.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "DatabaseWatch.h"
#include "FbClient_internal.h"

namespace kuvo {

namespace {

// How long the end of a process (its exit) waits for the detaches under way:
// the client's statics go with the exit.
constexpr std::chrono::seconds kExitWait{2};

// A closed connection: its attachment and the transactions still running.
struct TClosed {
  Firebird::IAttachment* attachment = nullptr;
  std::vector<Firebird::ITransaction*> running;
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
    try {
      std::scoped_lock guard(lock_);
      waiting_.push_back(std::move(closed));
      ++under_way_;
      if (threads_ >= kDetachThreads) return;  // a running thread takes it
      ++threads_;
    } catch (...) {
      Detach(closed);  // no room to queue it: here
      return;
    }
    try {
      std::thread([this] { Run(); }).detach();
      return;
    } catch (...) {
      std::scoped_lock guard(lock_);
      --threads_;
    }
    // No thread: this one detaches what waits (its own connection among them).
    for (TClosed next; Take(next);) Finish(next);
  }

  int UnderWay() {
    std::scoped_lock guard(lock_);
    return under_way_;
  }

  bool Wait(std::chrono::steady_clock::time_point until) {
    std::unique_lock guard(lock_);
    return ended_.wait_until(guard, until, [this] { return under_way_ == 0; });
  }

 private:
  TReaper() = default;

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

  void Run() noexcept {
    for (;;) {
      TClosed next;
      {
        std::scoped_lock guard(lock_);
        if (waiting_.empty()) {
          --threads_;
          return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      Finish(next);
    }
  }

  std::mutex lock_;  // guards the three below; a leaf lock
  std::deque<TClosed> waiting_;  // handed over, no thread yet
  int threads_ = 0;                             // threads running Run
  int under_way_ = 0;                           // waiting_ and those being detached
  std::condition_variable ended_;
};

}  // namespace

void DetachAside(Firebird::IAttachment* attachment, std::vector<Firebird::ITransaction*> running) noexcept {
  if (attachment) TReaper::Instance().Hand(TClosed{attachment, std::move(running)});
}

int DetachesUnderWay() { return TReaper::Instance().UnderWay(); }

bool WaitForDetaches(std::chrono::steady_clock::time_point until) { return TReaper::Instance().Wait(until); }

}  // namespace kuvo
