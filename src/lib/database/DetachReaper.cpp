#include "DetachReaper.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "DatabaseWatch.h"
#include "FbClient_internal.h"

namespace kuvo {

namespace {

// How long the end of a process (its exit) waits for the detaches under way:
// the client's statics go with the exit.
constexpr std::chrono::seconds kExitWait{2};

// Detaches attachment; a detach that fails drops the client's object. Never
// throws.
void Detach(Firebird::IAttachment* attachment) noexcept {
  try {
    fb::TStatus status;
    try {
      fb::TWatchedCall watch(nullptr, fb::TWatch::kDetach);
      attachment->detach(status());
      return;
    } catch (...) {
      // The server is gone, or the detach failed: the object goes below.
    }
    attachment->release();
  } catch (...) {
    // No status object could be had: the attachment is left to the process.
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

  void Hand(Firebird::IAttachment* attachment) noexcept {
    {
      std::scoped_lock guard(lock_);
      waiting_.push_back(attachment);
      ++under_way_;
      if (threads_ >= kDetachThreads) return;  // a running thread takes it
      ++threads_;
    }
    try {
      std::thread([this] { Run(); }).detach();
      return;
    } catch (...) {
      std::scoped_lock guard(lock_);
      --threads_;
    }
    // No thread: this one detaches what waits (its own attachment among them).
    while (Firebird::IAttachment* next = Take()) Finish(next);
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

  // The next attachment that waits; null when none does.
  Firebird::IAttachment* Take() {
    std::scoped_lock guard(lock_);
    if (waiting_.empty()) return nullptr;
    Firebird::IAttachment* next = waiting_.front();
    waiting_.pop_front();
    return next;
  }

  void Finish(Firebird::IAttachment* attachment) {
    Detach(attachment);
    {
      std::scoped_lock guard(lock_);
      --under_way_;
    }
    ended_.notify_all();
  }

  void Run() noexcept {
    for (;;) {
      Firebird::IAttachment* next = nullptr;
      {
        std::scoped_lock guard(lock_);
        if (waiting_.empty()) {
          --threads_;
          return;
        }
        next = waiting_.front();
        waiting_.pop_front();
      }
      Finish(next);
    }
  }

  std::mutex lock_;  // guards the three below; a leaf lock
  std::deque<Firebird::IAttachment*> waiting_;  // handed over, no thread yet
  int threads_ = 0;                             // threads running Run
  int under_way_ = 0;                           // waiting_ and those being detached
  std::condition_variable ended_;
};

}  // namespace

void DetachAside(Firebird::IAttachment* attachment) noexcept {
  if (attachment) TReaper::Instance().Hand(attachment);
}

int DetachesUnderWay() { return TReaper::Instance().UnderWay(); }

bool WaitForDetaches(std::chrono::steady_clock::time_point until) { return TReaper::Instance().Wait(until); }

}  // namespace kuvo
