#include "ProcessEnd.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "AppLog.h"
#include "ControlClass.h"
#include "FirebirdEnv.h"
#include "FormDescription.h"
#include "LanguageTable.h"
#include "LookupCache.h"
#include "ertLog.h"
#include "ThreadBody.h"

namespace kuvo {
namespace {

// ShutdownFirebird on a thread of its own; false when it has not returned
// within the wait (the thread is left running).
bool EndDatabaseLibrary() {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  try {
    std::thread([ended] {
      RunThreadBody("EndOfProcess", [] { ShutdownFirebird(); });
      try {
        ended->set_value();
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    LogCurrentAppError("EndOfProcess");
    return true;  // no thread: nothing was started that could still run
  }
  return done.wait_for(kDatabaseEndWait) == std::future_status::ready;
}

}  // namespace

void StartOfProcess() { StartERTLog(); }

int EndOfProcess(int exitCode) {
  TextFormCache().Clear();
  XmlFormCache().Clear();
  FreePrototypes();
  FreeAvailableLanguageList();
  ReleaseLookupCaches();
  const bool ended = EndDatabaseLibrary();
  if (!ended)
    LogAppError("EndOfProcess", "the database library did not end within " +
                                    std::to_string(kDatabaseEndWait.count()) + " s; the process ends without it");
  StopERTLog();
  if (!ended) {
    std::fflush(nullptr);
    std::_Exit(exitCode);
  }
  return exitCode;
}

}  // namespace kuvo
