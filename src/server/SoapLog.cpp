#include "SoapLog.h"

#include "ServerApplication.h"

namespace kuvo {

bool SoapLogWants(int level) {
  TServerApplication* app = ServerApplication();
  return app && level <= app->GetLogLevel();
}

void SoapLog(int level, const std::string& text) {
  if (TServerApplication* app = ServerApplication()) app->Log(level, text);
}

}  // namespace kuvo
