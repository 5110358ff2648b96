#include "SoapLimits.h"

#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

int64_t ReadPositive(const std::string& conf, const char* key, int64_t def) {
  std::optional<int64_t> v =
      TryStrToInt64(ReadIniString(conf, ini::kGeneral, key, ""));
  return v && *v > 0 ? *v : def;
}

}  // namespace

TSoapLimits TSoapLimits::FromSettings(const std::string& confFile) {
  TSoapLimits l;
  l.maxRequestBytes = ReadPositive(confFile, "SOAPMaxRequestSize", l.maxRequestBytes);
  l.maxMimePartBytes = ReadPositive(confFile, "SOAPMaxPartSize", l.maxMimePartBytes);
  l.maxSessions = static_cast<int>(
      std::min<int64_t>(ReadPositive(confFile, "SOAPMaxSessions", l.maxSessions), 1 << 30));
  return l;
}

}  // namespace kuvo
