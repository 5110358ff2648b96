/*
 * Fills a TSoapLimits from the settings file's General section, starting from the struct's
 * defaults and keeping each default where the value is missing, not a number or out of range.
 * Counts are capped at 1 << 30 so they fit an int, and keys that also accept 0 are read apart from
 * ReadPositive. FromSettings ends by calling BodySettingsFrom; the share methods work on the
 * finished struct, turning a per-address value of 0 into a quarter of the matching total.
 */
#include "SoapLimits.h"

#include <sched.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

// Any value that does not parse or is not above 0 gives def, so a 0 in the file also means the
// default.
int64_t ReadPositive(const std::string& conf, const char* key, int64_t def) {
  std::optional<int64_t> v =
      TryStrToInt64(ReadIniString(conf, ini::kGeneral, key, ""));
  return v && *v > 0 ? *v : def;
}

// The cap keeps the cast in range: 5000000000 becomes 1073741824 rather than wrapping.
int ReadCount(const std::string& conf, const char* key, int def) {
  return static_cast<int>(std::min<int64_t>(ReadPositive(conf, key, def), 1 << 30));
}

}  // namespace

// Counts the CPUs in the affinity mask; if that call fails, falls back to hardware_concurrency,
// which may report 0, hence the floor of 1.
int AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// 8 cores give 4 threads, 2 cores give 2.
int DefaultNetworkThreads() { return std::min(4, AvailableCores()); }

TSoapLimits TSoapLimits::FromSettings(const std::string& confFile) {
  TSoapLimits l;
  l.maxRequestBytes = ReadPositive(confFile, "SOAPMaxRequestSize", l.maxRequestBytes);
  l.maxMimePartBytes = ReadPositive(confFile, "SOAPMaxPartSize", l.maxMimePartBytes);
  l.maxSessions = static_cast<int>(
      std::min<int64_t>(ReadPositive(confFile, "SOAPMaxSessions", l.maxSessions), 1 << 30));
  l.maxParameters = ReadCount(confFile, "SOAPMaxParameters", l.maxParameters);
  l.maxAttributes = ReadCount(confFile, "SOAPMaxAttributes", l.maxAttributes);
  l.maxMimeParts = ReadCount(confFile, "SOAPMaxMimeParts", l.maxMimeParts);
  l.maxAttachments = ReadCount(confFile, "SOAPMaxAttachments", l.maxAttachments);
  l.maxSessionsPerAddress =
      ReadCount(confFile, "SOAPMaxSessionsPerAddress", l.maxSessionsPerAddress);
  // Read directly rather than through ReadPositive so that 0 (never) is kept and not turned into
  // the default.
  std::optional<int64_t> idle =
      TryStrToInt64(ReadIniString(confFile, ini::kGeneral, "SOAPSessionTimeout", ""));
  if (idle && *idle >= 0) l.sessionIdleSeconds = *idle;
  l.maxWaitingSessionsPerAddress =
      ReadCount(confFile, "SOAPMaxWaitingSessionsPerAddress", l.maxWaitingSessionsPerAddress);
  std::optional<int64_t> login =
      TryStrToInt64(ReadIniString(confFile, ini::kGeneral, "SOAPLoginTimeout", ""));
  if (login && *login >= 0) l.loginTimeoutSeconds = std::min<int64_t>(*login, 1 << 30);
  l.maxStoredReplyBytes = ReadPositive(confFile, "SOAPMaxStoredReply", l.maxStoredReplyBytes);
  l.maxStoredReplyBytesTotal = ReadPositive(confFile, "SOAPMaxStoredReplies", l.maxStoredReplyBytesTotal);
  // Passes 0, not the field, as the default: a missing value leaves 0, which PerAddress of the
  // stored-reply ledger reads as a quarter of the total.
  l.maxStoredReplyBytesPerAddress = ReadPositive(confFile, "SOAPMaxStoredRepliesPerAddress", 0);
  l.maxBodyBytesInFlight = ReadPositive(confFile, "SOAPMaxBodyMemory", l.maxBodyBytesInFlight);
  l.maxReplyBytesInFlight = ReadPositive(confFile, "SOAPMaxReplyMemory", l.maxReplyBytesInFlight);
  l.maxReplyBytesPerAddress =
      ReadPositive(confFile, "SOAPMaxReplyMemoryPerAddress", l.maxReplyBytesPerAddress);
  l.maxConnections = ReadCount(confFile, "SOAPMaxConnections", l.maxConnections);
  l.maxConnectionsPerAddress = ReadCount(confFile, "SOAPMaxConnectionsPerAddress", 0);
  std::optional<int64_t> reserve =
      TryStrToInt64(ReadIniString(confFile, ini::kGeneral, "SOAPDescriptorReserve", ""));
  if (reserve && *reserve >= 0) l.descriptorReserve = static_cast<int>(std::min<int64_t>(*reserve, 1 << 20));
  // 0 stays 0 when the key is missing, meaning DefaultNetworkThreads when the endpoint starts;
  // e.g. 100 is capped to 64.
  l.networkThreads = static_cast<int>(
      std::min<int64_t>(ReadPositive(confFile, "SOAPNetworkThreads", 0), 64));
  l.maxWorkers = ReadCount(confFile, "SOAPMaxWorkers", l.maxWorkers);
  // Only "0" after trimming turns it off; any other text keeps it on.
  l.returnFreeMemory = Trim(ReadIniString(confFile, ini::kGeneral, "SOAPReturnFreeMemory", "1")) != "0";
  // The default is given in milliseconds and the setting in whole seconds: 60000 ms becomes 60,
  // and the result goes back to milliseconds.
  auto seconds = [&](const char* key, std::chrono::milliseconds def) {
    int64_t s = std::min<int64_t>(ReadPositive(confFile, key, def.count() / 1000), 1 << 30);
    return std::chrono::milliseconds(std::chrono::seconds(s));
  };
  l.workerIdleTime = seconds("SOAPWorkerIdleTime", l.workerIdleTime);
  l.headTimeout = seconds("SOAPHeadTimeout", l.headTimeout);
  l.headGrace = seconds("SOAPHeadGrace", l.headGrace);
  std::optional<int64_t> headRate =
      TryStrToInt64(ReadIniString(confFile, ini::kGeneral, "SOAPMinHeadRate", ""));
  if (headRate && *headRate >= 0) l.minHeadBytesPerSecond = *headRate;
  l.bodyTimeout = seconds("SOAPBodyTimeout", l.bodyTimeout);
  l.keepAliveTimeout = seconds("SOAPKeepAliveTimeout", l.keepAliveTimeout);
  l.BodySettingsFrom(confFile);

  // One session's share of the workers.
  l.maxWorkersPerSession = ReadCount(confFile, "SOAPMaxWorkersPerSession", l.maxWorkersPerSession);
  l.maxWaitingPerSession = ReadCount(confFile, "SOAPMaxWaitingPerSession", l.maxWaitingPerSession);
  l.maxDatabaseWorkers = ReadCount(confFile, "SOAPDatabaseWorkers", l.maxDatabaseWorkers);

  // The temp folder.
  l.maxTempBytes = ReadPositive(confFile, "SOAPMaxTempFolder", l.maxTempBytes);
  l.maxTempBytesPerAddress = ReadPositive(confFile, "SOAPMaxTempFolderPerAddress", 0);
  return l;
}

// With the defaults, 8 GiB / 4 gives 2 GiB; a per-address value above the total is cut to the
// total.
int64_t TSoapLimits::TempShare() const {
  if (maxTempBytesPerAddress > 0) return std::min(maxTempBytesPerAddress, maxTempBytes);
  return maxTempBytes / 4;
}

// 1000 connections give 250 per address; 3 give 0, raised to 1.
int TSoapLimits::ConnectionShare() const {
  const int cap = std::max(1, maxConnections);
  if (maxConnectionsPerAddress > 0) return std::min(maxConnectionsPerAddress, cap);
  return std::max(1, cap / 4);
}

// ---- request bodies: one address's share and the slowest pace -------------

void TSoapLimits::BodySettingsFrom(const std::string& confFile) {
  // Unlike ReadPositive, 0 is accepted, so the rate settings can switch a minimum off; negatives
  // and non-numbers yield nullopt.
  auto read = [&](const char* key) {
    std::optional<int64_t> v = TryStrToInt64(ReadIniString(confFile, ini::kGeneral, key, ""));
    return v && *v >= 0 ? v : std::nullopt;
  };
  if (auto share = read("SOAPMaxBodyMemoryPerAddress")) maxBodyBytesPerAddress = *share;
  if (auto rate = read("SOAPMinBodyRate")) minBodyBytesPerSecond = *rate;
  if (auto rate = read("SOAPMinReplyRate")) minReplyBytesPerSecond = *rate;
  // The window must be above 0; 0 keeps the default.
  if (auto window = read("SOAPBodyRateWindow"); window && *window > 0)
    bodyRateWindow = std::chrono::seconds(std::min<int64_t>(*window, 1 << 30));
}

// The default 512 MiB gives 128 MiB per address; the floor of 1 keeps the share positive for very
// small totals.
int64_t TSoapLimits::BodyShare() const {
  const int64_t total = std::max<int64_t>(1, maxBodyBytesInFlight);
  if (maxBodyBytesPerAddress > 0) return std::min(maxBodyBytesPerAddress, total);
  return std::max<int64_t>(1, total / 4);
}

}  // namespace kuvo
