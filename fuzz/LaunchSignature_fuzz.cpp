// The launch-signature check of a login's parameter string (outside text
// from the client). Checks that the decision depends only on the text, the
// key and the time; that a text the input signs with the right key passes
// exactly when its time fits; and that any change of a signed text's byte
// before the signature makes it fail.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "FuzzSupport.h"
#include "LaunchSignature.h"

using kuvo::CheckLaunchSignature;
using kuvo::LaunchSignatureOf;
using kuvo::TLaunchCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int64_t now = in.ConsumeIntegralInRange<int64_t>(0, 4'000'000'000);
  const int64_t maxAge = in.ConsumeIntegralInRange<int64_t>(1, 100'000);
  const std::string key = in.ConsumeRandomLengthString(64);
  const std::string text = in.ConsumeRemainingBytesAsString();

  const TLaunchCheck first = CheckLaunchSignature(text, key, maxAge, now);
  FUZZ_CHECK(first == CheckLaunchSignature(text, key, maxAge, now), "the same input decides alike");
  if (first == TLaunchCheck::kValid) {
    // Valid only with the signature of everything before it.
    const size_t at = text.rfind("||launchsig=");
    FUZZ_CHECK(at != std::string::npos && LaunchSignatureOf(text.substr(0, at), key) == text.substr(at + 12),
               "a valid text carries its own signature");
    FUZZ_CHECK(CheckLaunchSignature(text, key + "x", maxAge, now) != TLaunchCheck::kValid, "another key fails");
  }
  // The input's text signed with its time: valid exactly when the time
  // fits. A text with a "|" of its own is left out: its pipes could join the
  // "||" before the added time into another element.
  if (text.find("launchsig=") == std::string::npos && text.find("launchtime=") == std::string::npos &&
      text.find('|') == std::string::npos && text.size() < 4096) {
    const int64_t stamp = now - (now > maxAge ? maxAge : 0);
    const std::string params = text + "||launchtime=" + std::to_string(stamp);
    const std::string sent = params + "||launchsig=" + LaunchSignatureOf(params, key);
    FUZZ_CHECK(CheckLaunchSignature(sent, key, maxAge, now) == TLaunchCheck::kValid, "a fresh signed text passes");
    FUZZ_CHECK(CheckLaunchSignature(sent, key, maxAge, now + maxAge + 1) == TLaunchCheck::kStale,
               "a stale one fails");
    if (!params.empty()) {
      std::string changed = sent;
      changed[0] = static_cast<char>(changed[0] ^ 1);
      FUZZ_CHECK(CheckLaunchSignature(changed, key, maxAge, now) != TLaunchCheck::kValid, "a changed byte fails");
    }
  }
  return 0;
}
