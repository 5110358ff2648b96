/*
 * Checks a login's parameter string against an HMAC-SHA256 signature made with a secret from a key
 * file. CheckLaunchSignature splits off the last signature element, checks its form and the single
 * launchtime element, recomputes the signature with LaunchSignatureOf, compares it in constant
 * time and then checks the time window. LaunchAllowed reads the settings and the key anew for each
 * login, runs the check at the current time and records each accepted signature in the
 * process-wide g_seen map, so a replay is refused. WarnWhenLaunchUnchecked uses the same settings
 * reader at start.
 */
#include "LaunchSignature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "ApplicationLogger.h"
#include "FileUtils.h"
#include "ServerUser.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

constexpr std::string_view kSigPrefix = "||launchsig=";
constexpr std::string_view kTimeName = "launchtime=";
constexpr int64_t kMaxAhead = 60;        // seconds a launcher's clock may be ahead
// A key file longer than this many bytes is refused.
constexpr size_t kMaxKeyFile = 64 * 1024;

bool IsLowerHex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Signatures accepted so far, with the time after which they are stale
// anyway; guarded by g_seen_lock. Bounded by the logins of one age window.
std::mutex g_seen_lock;
// Maps each accepted signature to the second after which it is dropped.
std::map<std::string, int64_t> g_seen;

// True when sig was not accepted before (and records it until expires).
bool FirstUse(const std::string& sig, int64_t now, int64_t expires) {
  std::scoped_lock guard(g_seen_lock);
  // Expired entries are pruned on every call; an entry whose expiry equals now is kept.
  for (auto it = g_seen.begin(); it != g_seen.end();) it = it->second < now ? g_seen.erase(it) : std::next(it);
  // emplace fails for a signature already present, which reports a replay.
  return g_seen.emplace(sig, expires).second;
}

bool ReadKey(const std::string& file, std::string& key) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  // One byte more than the limit is read, so a file that is too large shows up as 65537 bytes
  // read.
  std::string text(kMaxKeyFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxKeyFile) return false;
  // Only trailing blanks and line ends are removed; leading whitespace stays part of the key.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  key = text;
  return !key.empty();
}

}  // namespace

const char* LaunchCheckText(TLaunchCheck check) {
  switch (check) {
    case TLaunchCheck::kValid: return "valid";
    case TLaunchCheck::kMissing: return "no launch signature or time";
    case TLaunchCheck::kMalformed: return "malformed launch signature or time";
    case TLaunchCheck::kBadSignature: return "wrong launch signature";
    case TLaunchCheck::kStale: return "launch time out of range";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

std::string LaunchSignatureOf(const std::string& text, const std::string& key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length))
    return "";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Two hex digits per byte: SHA-256 gives 32 bytes, so 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

TLaunchCheck CheckLaunchSignature(const std::string& initString, const std::string& key, int64_t maxAgeSeconds,
                                  int64_t now) {
  // The last occurrence decides: "user=7||launchtime=100||launchsig=<64 hex>" signs
  // "user=7||launchtime=100".
  const size_t at = initString.rfind(kSigPrefix);
  if (at == std::string::npos) return TLaunchCheck::kMissing;
  const std::string signedText = initString.substr(0, at);
  const std::string sig = initString.substr(at + kSigPrefix.size());
  // Any text after the 64 digits changes the size, so a signature that is not the last element is
  // malformed.
  if (sig.size() != 64 || !IsLowerHex(sig)) return TLaunchCheck::kMalformed;
  // The time: exactly one element "launchtime=<digits>".
  int64_t time = -1;
  int found = 0;
  size_t start = 0;
  for (;;) {
    size_t end = signedText.find("||", start);
    std::string_view element(signedText.data() + start, (end == std::string::npos ? signedText.size() : end) - start);
    if (element.substr(0, kTimeName.size()) == kTimeName) {
      ++found;
      std::string_view digits = element.substr(kTimeName.size());
      // At most 12 digits keeps v * 10 + digit far inside int64_t.
      if (digits.empty() || digits.size() > 12) return TLaunchCheck::kMalformed;
      int64_t v = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return TLaunchCheck::kMalformed;
        v = v * 10 + (c - '0');
      }
      time = v;
    }
    // An element starting "launchsig=" within the signed text is malformed, so a second signature
    // earlier in the string is refused.
    if (element.substr(0, kSigPrefix.size() - 2) == kSigPrefix.substr(2)) return TLaunchCheck::kMalformed;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  if (found == 0) return TLaunchCheck::kMissing;
  if (found > 1) return TLaunchCheck::kMalformed;
  // The signature is checked before the time, so an unsigned string reports kBadSignature whatever
  // its time, and a stale one is reported only when correctly signed.
  const std::string expected = LaunchSignatureOf(signedText, key);
  if (expected.size() != sig.size() || CRYPTO_memcmp(expected.data(), sig.data(), sig.size()) != 0)
    return TLaunchCheck::kBadSignature;
  // With now 1000 and maxAgeSeconds 300, launch times 700 to 1060 pass.
  if (time < now - maxAgeSeconds || time > now + kMaxAhead) return TLaunchCheck::kStale;
  return TLaunchCheck::kValid;
}

TLaunchSettings ReadLaunchSettings(const std::string& confFile, const std::string& home) {
  TLaunchSettings s;
  std::string file = Trim(ToNativePath(ReadIniString(confFile, ini::kGeneral, "LaunchKeyFile", "")));
  // A path not starting with "/" is joined to the home directory.
  if (!file.empty() && file.front() != '/') file = RemoveTrailingDelimiter(home) + "/" + file;
  s.keyFile = file;
  s.maxAgeSeconds = ReadIniInteger(confFile, ini::kGeneral, "LaunchMaxAge", 300);
  // Zero or a negative setting falls back to 300 seconds.
  if (s.maxAgeSeconds <= 0) s.maxAgeSeconds = 300;
  return s;
}

bool LaunchAllowed(TServerUser& user) {
  const TLaunchSettings settings = ReadLaunchSettings(GetAppConfFile(), GetAppHomeDir());
  // An empty key file path turns the check off.
  if (settings.keyFile.empty()) return true;
  std::string key;
  if (!ReadKey(settings.keyFile, key)) {
    ApplicationLogger().Log(kLogError, "Login of session " + user.UID() + " refused: the launch key file \"" +
                                           settings.keyFile + "\" cannot be read or is empty");
    return false;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string& params = user.InitString();
  TLaunchCheck check = CheckLaunchSignature(params, key, settings.maxAgeSeconds, now);
  if (check == TLaunchCheck::kValid) {
    // Taken exactly as CheckLaunchSignature took it, which just found it to be 64 hex digits.
    const std::string sig = params.substr(params.rfind(kSigPrefix) + kSigPrefix.size());
    // A launchtime t passes only while now is at most t plus maxAgeSeconds, and t is at most now
    // plus 60, so keeping the signature until now + maxAgeSeconds + 60 covers every moment it
    // could pass again.
    if (FirstUse(sig, now, now + settings.maxAgeSeconds + kMaxAhead)) return true;
    ApplicationLogger().Log(kLogError, "Login of session " + user.UID() + " refused: a launch signature used before");
    return false;
  }
  ApplicationLogger().Log(kLogError,
                          "Login of session " + user.UID() + " refused: " + LaunchCheckText(check));
  return false;
}

void WarnWhenLaunchUnchecked(const std::string& listenAddress) {
  const std::string a = Trim(listenAddress);
  // Loopback means the two literal addresses, "localhost" or anything starting "127."; an empty
  // address counts as every address.
  const bool loopback = a == "127.0.0.1" || a == "::1" || a == "localhost" || a.rfind("127.", 0) == 0;
  if (loopback || !ReadLaunchSettings(GetAppConfFile(), GetAppHomeDir()).keyFile.empty()) return;
  ApplicationLogger().Log(kLogError, "The SOAP endpoint listens on " + (a.empty() ? std::string("every address") : a) +
                                         " without [General] LaunchKeyFile: clients choose their user and rights");
}

}  // namespace kuvo
