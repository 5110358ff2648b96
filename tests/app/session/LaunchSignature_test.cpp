// The launch signature of the login parameters: HMAC-SHA256 over the
// parameter string, a time stamp, and the setting that asks for it.
#include "LaunchSignature.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ApplicationLogger.h"
#include "ServerUser.h"
#include "Settings.h"
#include "TempDir.h"

namespace kuvo::test {
namespace {

const std::string kKey = "s3cret launch key";
// A fixed "now" in seconds, passed to the check, so the age cases do not depend on the clock.
constexpr int64_t kNow = 1'900'000'000;

// The signature covers exactly params, so anything appended after it is not covered.
std::string Signed(const std::string& params, const std::string& key = kKey) {
  return params + "||launchsig=" + LaunchSignatureOf(params, key);
}

TEST(LaunchSignature, KnownAnswer) {
  // RFC 4231, test case 2.
  EXPECT_EQ(LaunchSignatureOf("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(LaunchSignature, Table) {
  // The time stamp is 10 seconds old, inside the 300-second limit.
  const std::string base = "user=100||accessrights=si||launchtime=" + std::to_string(kNow - 10) + "||formid=7";
  const std::string good = Signed(base);
  std::string flipped = good;
  // Flipping the last hex digit keeps the length and lower case, so the format stays valid and
  // only the comparison fails.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string params;
    TLaunchCheck expected;
  } cases[] = {
      {"valid", good, TLaunchCheck::kValid},
      {"valid, time just ahead", Signed("user=100||launchtime=" + std::to_string(kNow + 30)), TLaunchCheck::kValid},
      {"wrong key", Signed(base, "another key"), TLaunchCheck::kBadSignature},
      {"stale", Signed("user=100||launchtime=" + std::to_string(kNow - 301)), TLaunchCheck::kStale},
      {"far ahead", Signed("user=100||launchtime=" + std::to_string(kNow + 3600)), TLaunchCheck::kStale},
      {"missing signature", base, TLaunchCheck::kMissing},
      {"missing time", Signed("user=100||formid=7"), TLaunchCheck::kMissing},
      {"tampered user", "user=101" + good.substr(8), TLaunchCheck::kBadSignature},
      {"added parameter", base + "||accessrights=hi||launchsig=" + LaunchSignatureOf(base, kKey),
       TLaunchCheck::kBadSignature},
      {"parameter after the signature", good + "||user=101", TLaunchCheck::kMalformed},
      {"flipped signature digit", flipped, TLaunchCheck::kBadSignature},
      {"upper-case signature", base + "||launchsig=" + std::string(64, 'A'), TLaunchCheck::kMalformed},
      {"short signature", base + "||launchsig=abc", TLaunchCheck::kMalformed},
      {"two times", Signed(base + "||launchtime=" + std::to_string(kNow)), TLaunchCheck::kMalformed},
      {"time not a number", Signed("user=1||launchtime=12x"), TLaunchCheck::kMalformed},
      {"two signatures", Signed(good), TLaunchCheck::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a maximum age of 300 seconds, kNow - 301 is stale, kNow + 30 passes, and kNow + 3600 is
    // too far ahead.
    EXPECT_EQ(CheckLaunchSignature(c.params, kKey, 300, kNow), c.expected);
  }
}

// The setting in a home of the test's own: off without it; with it, a
// session's login passes once with a fresh signature.
class LaunchSignatureSetting : public ::testing::Test {
 protected:
  // The program's folder points into dir_, so the settings are read from dir_/config.
  void SetUp() override { SetExeNameForTesting(dir_ / "bin/kuvoport"); }
  void TearDown() override { SetExeNameForTesting(""); }
  bool Login(const std::string& params) {
    TServerUser session;
    session.ICommandGUIEngine("", params, "", "InitStr");
    // LaunchAllowed decides from the parameters that InitStr gave the session.
    return LaunchAllowed(session);
  }
  TempDir dir_;
};

TEST_F(LaunchSignatureSetting, OnlyWithTheKeyFileAndEachSignatureOnce) {
  dir_.Write("config/kuvoport.conf", "[General]\r\n");
  EXPECT_TRUE(Login("user=100"));
  dir_.Write("config/kuvoport.conf", "[General]\r\nLaunchKeyFile=config/launch.key\r\n");
  EXPECT_FALSE(Login("user=100"));  // the key file is missing: nobody logs in
  dir_.Write("config/launch.key", kKey + "\n");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string fresh = Signed("user=100||launchtime=" + std::to_string(now));
  EXPECT_FALSE(Login("user=100"));
  EXPECT_TRUE(Login(fresh));
  EXPECT_FALSE(Login(fresh));  // replayed
  // With the default age limit, a signature 400 seconds old is refused.
  EXPECT_FALSE(Login(Signed("user=100||launchtime=" + std::to_string(now - 400))));
  dir_.Write("config/kuvoport.conf", "[General]\r\nLaunchKeyFile=config/launch.key\r\nLaunchMaxAge=600\r\n");
  // LaunchMaxAge=600 lets the same string pass, which also shows that the earlier refusal did not
  // count it as used.
  EXPECT_TRUE(Login(Signed("user=100||launchtime=" + std::to_string(now - 400))));
}

}  // namespace
}  // namespace kuvo::test
