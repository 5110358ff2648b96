#pragma once
// A deadline for a wait in a test's set-up or tear-down that has no time-out
// of its own (joining a thread, a promise set on another thread): when the
// wait is not over in time, the test process ends with a message naming it,
// so a stuck fixture shows up as a failed test, not as a hang until CTest's
// time-out.
//
//   { TDeadline deadline(std::chrono::seconds(30), "the network thread ends");
//     thread_.join(); }
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kuvo::test {

class TDeadline {
 public:
  TDeadline(std::chrono::milliseconds limit, std::string what)
      : what_(std::move(what)), watchdog_([this, limit] { Watch(limit); }) {}
  ~TDeadline() {
    {
      std::scoped_lock guard(lock_);
      over_ = true;
    }
    changed_.notify_all();
    watchdog_.join();
  }
  TDeadline(const TDeadline&) = delete;
  TDeadline& operator=(const TDeadline&) = delete;

 private:
  void Watch(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    if (changed_.wait_for(guard, limit, [this] { return over_; })) return;
    std::fprintf(stderr, "deadline: \"%s\" did not happen within %lld ms\n", what_.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::abort();
  }

  const std::string what_;
  std::mutex lock_;  // guards over_
  std::condition_variable changed_;
  bool over_ = false;
  std::thread watchdog_;  // last: starts once the members above exist
};

}  // namespace kuvo::test
