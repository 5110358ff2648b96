#include "StopHandOver.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "DatabaseMemory.h"
#include "ServerApplication.h"
#include "ServerUser.h"
#include "StopWrites.h"
#include "ThreadBody.h"

namespace kuvo {
namespace {

// How often the sessions whose request was under way are looked at again.
constexpr std::chrono::milliseconds kIdleLookPause{50};

struct THandOver {
  std::mutex lock;  // guards end; a leaf lock
  std::condition_variable ended;
  bool end = false;
  std::thread writer;  // started and joined by the stop's thread alone
};
THandOver& HandOver() {
  static THandOver* const hand_over = new THandOver;
  return *hand_over;
}

// The thread's work. It holds the sessions (which lend their connections
// to the batch) until it ends.
void HandOverAndWrite(std::vector<std::shared_ptr<TServerUser>> sessions) {
  THandOver& hand_over = HandOver();
  std::vector<bool> handed(sessions.size(), false);
  for (;;) {
    bool busy = false;
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (!handed[i]) handed[i] = sessions[i]->HandOverLogoutWritesIfIdle();
      busy = busy || !handed[i];
    }
    WriteStopWritesSoFar();
    std::unique_lock guard(hand_over.lock);
    if (!busy || hand_over.ended.wait_for(guard, kIdleLookPause, [&] { return hand_over.end; })) return;
  }
}

}  // namespace

void StartHandingOverIdleSessions() {
  TServerApplication* app = ServerApplication();
  THandOver& hand_over = HandOver();
  if (!app || hand_over.writer.joinable() || ThreadsBesideDatabaseWork(1) != 1) return;
  RunThreadBody("StartHandingOverIdleSessions", [&] {
    try {
      hand_over.writer = std::thread([sessions = app->Users()]() mutable {
        RunThreadBody("HandOverAndWrite", [&] { HandOverAndWrite(std::move(sessions)); });
      });
    } catch (const std::system_error&) {
      // No thread to be had: the stop writes every row at its end.
    }
  });
}

void EndHandingOverIdleSessions() {
  THandOver& hand_over = HandOver();
  {
    std::scoped_lock guard(hand_over.lock);
    hand_over.end = true;
  }
  hand_over.ended.notify_all();
}

void JoinIdleSessionsWriter() {
  THandOver& hand_over = HandOver();
  if (hand_over.writer.joinable()) hand_over.writer.join();
}

}  // namespace kuvo
