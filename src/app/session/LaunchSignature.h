#pragma once
// The launch signature: an opt-in proof that a session's login parameters
// come from whatever launches the client, not from the client itself.
//
// Without the setting [General] LaunchKeyFile the server trusts the login
// parameters ("user=", "accessrights=", "formid=", ...) as the client sends
// them. With it (a file holding a secret; a relative path is taken from the
// home) a login is accepted only when its parameter string (the "InitStr"
// command's text, "name=value" elements joined by "||") carries
//   launchtime=<seconds since 1970-01-01 UTC>   anywhere, exactly once, and
//   launchsig=<HMAC-SHA256, 64 lowercase hex digits>   as its last element,
// where the signature is computed with the secret over the whole parameter
// string before "||launchsig=" (every byte as sent, launchtime included), and
// launchtime is at most [General] LaunchMaxAge seconds old (default 300) and
// at most 60 s ahead of this machine's clock. A signature is accepted once
// (a replayed login is refused). The secret is the key file's content with
// trailing blanks and line ends removed; a key file that cannot be read or
// is empty refuses every login.
#include <cstdint>
#include <string>

namespace kuvo {

class TServerUser;

enum class TLaunchCheck {
  kValid,
  kMissing,       // no launchsig or no launchtime
  kMalformed,     // launchsig not last, not 64 hex digits, launchtime twice or not a number
  kBadSignature,  // the signature does not fit the text and the key
  kStale,         // launchtime too old or too far ahead
};

const char* LaunchCheckText(TLaunchCheck check);

// Lowercase hex HMAC-SHA256 of text with key.
std::string LaunchSignatureOf(const std::string& text, const std::string& key);

// Checks initString (as sent) against key at time now (seconds since 1970).
TLaunchCheck CheckLaunchSignature(const std::string& initString, const std::string& key, int64_t maxAgeSeconds,
                                  int64_t now);

// The settings: "" key file when the check is off.
struct TLaunchSettings {
  std::string keyFile;
  int64_t maxAgeSeconds = 300;
};
TLaunchSettings ReadLaunchSettings(const std::string& confFile, const std::string& home);

// The check of a login: true when the settings do not ask for it, or when
// the session's parameter string passes it (and was not accepted before).
// Otherwise one log line naming the reason, and false.
bool LaunchAllowed(TServerUser& user);

// One log line at the program's start when the SOAP endpoint listens beyond
// the loopback address and no key file is set (every client is then trusted
// with its user id and rights).
void WarnWhenLaunchUnchecked(const std::string& listenAddress);

}  // namespace kuvo
