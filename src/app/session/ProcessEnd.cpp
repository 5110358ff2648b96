#include "ProcessEnd.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "AppLog.h"
#include "ControlClass.h"
#include "DetachReaper.h"
#include "FirebirdEnv.h"
#include "FormDescription.h"
#include "LanguageTable.h"
#include "LocalDataSet.h"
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
  // The connections' detaches, which run apart, end before the library
  // does; one that has no answer is left to the end of the process (the
  // server drops the connection then), and so is the library, which knows
  // that connection still.
  bool ended = WaitForDetaches(std::chrono::steady_clock::now() + kDetachEndWait);
  if (!ended)
    LogAppError("EndOfProcess", std::to_string(DetachesUnderWay()) +
                                    " closed database connection(s) had no answer to their detach within " +
                                    std::to_string(kDetachEndWait.count()) + " s; the process ends without them");
  else if (const int left = OpensGivenUpUnderWay(); left > 0) {
    // The library's end waits for the opens under way, which a stalled
    // handshake holds: the process ends without it at once.
    ended = false;
    LogAppError("EndOfProcess", std::to_string(left) +
                                    " database open(s) given up at their time-out were still under way; the process "
                                    "ends without the database library");
  } else if (!(ended = EndDatabaseLibrary()))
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
