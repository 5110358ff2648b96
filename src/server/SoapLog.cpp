#include "SoapLog.h"

#include "ApplicationLogger.h"
#include "ServerApplication.h"

namespace kuvo {

bool SoapLogWants(int level) {
  TServerApplication* app = ServerApplication();
  return app && level <= app->GetLogLevel();
}

namespace {

// Room for a line's own words beside a client text that was cut already.
constexpr size_t kLineMax = 2 * kLogTextMax;

}  // namespace

void SoapLog(int level, const std::string& text) {
  TServerApplication* app = ServerApplication();
  if (!app) return;
  try {
    if (text.size() <= kLineMax) return app->Log(level, text);
    app->Log(level, CapClientText(text, kLineMax));
  } catch (...) {
    // Logging never fails towards the caller.
  }
}

}  // namespace kuvo
