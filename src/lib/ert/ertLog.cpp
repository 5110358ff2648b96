#include "ertLog.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "ApplicationLogger.h"
#include "Errors.h"
#include "Settings.h"

namespace kuvo {

namespace {

struct TErtLogState {
  std::mutex lock;  // guards logger (its existence, not its lines)
  std::unique_ptr<TApplicationLogger> logger;
  std::atomic<int> level{-1};  // a copy of the logger's level, read without the lock
};

TErtLogState& State() {
  static TErtLogState state;
  return state;
}

}  // namespace

void StartERTLog() {
  auto logger = std::make_unique<TApplicationLogger>(true);
  logger->SetFileName(GetAppLogDir() + "ERT.log");
  logger->SetLevel(ReadIniInteger(GetAppConfFile(), "General", "DebugMode", 1));
  TErtLogState& s = State();
  std::scoped_lock guard(s.lock);
  s.level.store(logger->Level());
  s.logger = std::move(logger);
}

void StopERTLog() {
  TErtLogState& s = State();
  std::unique_ptr<TApplicationLogger> gone;
  {
    std::scoped_lock guard(s.lock);
    s.level.store(-1);
    gone = std::move(s.logger);
  }
}

void ERTLog(int level, const std::string& text) {
  TErtLogState& s = State();
  if (level > s.level.load(std::memory_order_relaxed)) return;
  std::scoped_lock guard(s.lock);
  if (!s.logger) return;
  try {
    s.logger->Log(level, text);
  } catch (const ELogRaise&) {
    // A level-10 line raises by design; the rule engine only writes its text.
  }
}

int ERTLogLevel() { return State().level.load(std::memory_order_relaxed); }

std::string ERTLogFileName() {
  TErtLogState& s = State();
  std::scoped_lock guard(s.lock);
  return s.logger ? s.logger->FileName() : std::string();
}

}  // namespace kuvo
