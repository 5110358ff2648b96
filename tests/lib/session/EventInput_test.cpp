// An event's INPUT: held only while its event runs, bounded in bytes and
// entries, and quoted in the logs only up to the client-text cap.
#include <gtest/gtest.h>

#include "FileUtils.h"
#include "ServerUser.h"
#include "SessionGuard.h"
#include "SessionSettings.h"
#include "TestApplication.h"

namespace kuvo::test {
namespace {

std::string EntriesText(int entries, const std::string& value = "v") {
  std::string text = "{\r\n;\r\n";
  for (int i = 0; i < entries; ++i) text += "N" + std::to_string(i) + "\r\n" + value + "\r\n;\r\n";
  return text + "}\r\n";
}

class EventInputTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    user_ = NewUser();
    Login(*user_);
    user_->RegisterHandler("Test_Count", [this](TServerUser& u) {
      ++runs_;
      u.SetOutput("Count", Variant(u.Input().Count()));
    });
  }
  std::shared_ptr<TTestUser> user_;
  int runs_ = 0;
};

using EventInputFreedAfterEvent = EventInputTest;

// The handler sees INPUT; after the event, whatever its end, nothing of it
// stays in the session.
TEST_F(EventInputFreedAfterEvent, InputLivesOnlyWhileItsEventRuns) {
  struct Case {
    const char* what;
    std::string name;
    std::string text;
  } cases[] = {
      {"handled", "Test_Count", EntriesText(3)},
      {"handler raises", "FormTest_btnFail_OnClick", EntriesText(3)},
      {"nobody handles it", "Nobody_Handles", EntriesText(3)},
      {"text without its end", "Test_Count", "{\r\n;\r\nA\r\nb\r\n;\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    user_->IExecuteEvent("", "", "", c.name, c.text);
    EXPECT_EQ(user_->Input().Count(), 0);
  }
  EXPECT_EQ(user_->IExecuteEvent("", "", "", "Test_Count", EntriesText(3)),
            "{\r\n;\r\nCount\r\n3\r\n;\r\n}\r\n");
}

// The event text is read straight into INPUT, without its list of lines: the
// same pairs, and the same failures, as reading it through the stream.
TEST_F(EventInputTest, TextIsReadLikeTheStream) {
  user_->RegisterHandler("Test_EchoAll", [](TServerUser& u) {
    const TVarList& input = u.Input();
    for (int i = 0; i < input.Count(); ++i) u.SetOutput(input.Names(i), input.Objects(i).Value());
  });
  const std::string cases[] = {
      "",
      "\n",
      "{\r\n;\r\n}\r\n",
      "{\n;\nname\nvalue\n;\n}",
      "{\r;\rname\rvalue\r;\r}\r",
      "{\r\n;\r\nsnil\r\nsnil\r\n;\r\nlower\r\na||b\r\n;\r\n  }  \r\nafter\r\n",
      "{\r\n;\r\nA\r\n\r\n;\r\n",
      "{\r\n;\r\nA\r\n",
      "{\r\n",
      "x\r\ny\r\n}\r\n",
      "{\r\n;\r\n}\r\n\r\n\n\r",
      "{\r\n;\r\n\xc3\xa4\r\n\x01\r\n;\r\n}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const std::string direct = user_->IExecuteEvent("", "", "", "Test_EchoAll", text);
    std::string viaStream;
    {
      user_->Lock();
      TMemoryTextStream stream(text);
      std::unique_ptr<TMemoryTextStream> reply = user_->ExecuteEvent("Test_EchoAll", stream);
      user_->Unlock();
      viaStream = reply ? reply->Text() : std::string(kFixedEmptyReply);
    }
    EXPECT_EQ(direct, viaStream);
  }
}

using EventInputBounds = EventInputTest;

TEST_F(EventInputBounds, BeyondEitherBoundTheEventIsRefusedUnparsed) {
  user_->SetEventInputLimits(60, 4);
  struct Case {
    const char* what;
    std::string text;
    const char* refusal;  // "" when the event runs
  } cases[] = {
      {"within both bounds", EntriesText(4), ""},
      {"at the byte bound", EntriesText(4, "vvv"), ""},
      {"one entry more", EntriesText(5), "5 entries, beyond the limit of 4"},
      {"one byte more", EntriesText(4, "vvvv"), "61 bytes, beyond the limit of 60"},
      {"bare line feeds count as lines", "{\n;\nA\n\n;\nB\n\n;\nC\n\n;\nD\n\n;\nE\n\n;\n}\n",
       "5 entries, beyond the limit of 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = runs_;
    if (!*c.refusal) {
      EXPECT_EQ(user_->IExecuteEvent("", "", "", "Test_Count", c.text), "{\r\n;\r\nCount\r\n4\r\n;\r\n}\r\n");
      EXPECT_EQ(runs_, before + 1);
      continue;
    }
    try {
      user_->IExecuteEvent("", "", "", "Test_Count", c.text);
      ADD_FAILURE() << "not refused";
    } catch (const EEventInputLimit& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("Event Test_Count refused"), std::string::npos) << e.what();
    }
    EXPECT_EQ(runs_, before);
    EXPECT_EQ(user_->Input().Count(), 0);
    EXPECT_NE(ExtendedLog().find(c.refusal), std::string::npos);
  }
}

TEST_F(EventInputBounds, BoundsComeFromTheSettings) {
  struct Case {
    const char* conf;
    int64_t bytes;
    int entries;
  } cases[] = {
      {"", kDefaultEventInputMaxSize, kDefaultEventInputMaxEntries},
      {"EventInputMaxSize=1000\nEventInputMaxEntries=7\n", 1000, 7},
      {"EventInputMaxSize=x\nEventInputMaxEntries=-3\n", kDefaultEventInputMaxSize, kDefaultEventInputMaxEntries},
      {"EventInputMaxSize=0\nEventInputMaxEntries=0\n", kDefaultEventInputMaxSize, kDefaultEventInputMaxEntries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    WriteConf(std::string("[General]\nIPAddress=192.0.2.1\n") + c.conf);
    TSessionSettings s = ReadSessionSettings();
    EXPECT_EQ(s.event_input_max_size, c.bytes);
    EXPECT_EQ(s.event_input_max_entries, c.entries);
  }
  // A new session takes them.
  WriteConf("[General]\nIPAddress=192.0.2.1\nEventInputMaxEntries=2\n");
  std::shared_ptr<TTestUser> user = NewUser();
  Login(*user);
  EXPECT_THROW(user->IExecuteEvent("", "", "", "Test_Count", EntriesText(3)), EEventInputLimit);
  EXPECT_NO_THROW(user->IExecuteEvent("", "", "", "Test_Count", EntriesText(2)));
}

// A large INPUT text is quoted up to the cap, with its length, in the session
// log (events at level 3) and the extended log (a text without its end); so
// are the names of refused file requests.
using ClientTextCapped = EventInputTest;

TEST_F(ClientTextCapped, InTheSessionLogs) {
  StopApplication();
  WriteConf("[General]\nIPAddress=192.0.2.1\nDebugMode=3\n");
  StartApplication();
  user_ = NewUser();
  Login(*user_);
  const std::string big(1 << 20, 'x');
  const std::string text = EntriesText(1, big);
  user_->IExecuteEvent("", "", "", "Nobody_" + big, text);
  user_->IExecuteEvent("", "", "", "Nobody_Handles", "{\r\n;\r\nA\r\n" + big + "\r\n");
  user_->IGetFile(big, "FILE", "../" + big);
  user_->IGetFile("../" + big, "FILE", "");
  user_->ISetFile("", "FILE", "../" + big);
  EXPECT_NO_THROW(user_->ICommandGUIEngine("e", big, "1", "InitStr"));
  user_->IOnMessage("ClientError", big);
  const std::string sessionLog = ReadFile(user_->GetLogFileName());
  const std::string extended = ExtendedLog();
  EXPECT_LT(sessionLog.size(), 40u * kLogTextMax) << sessionLog.substr(0, 2000);
  EXPECT_LT(extended.size(), 16u * kLogTextMax) << extended.substr(0, 2000);
  EXPECT_NE(sessionLog.find("(" + std::to_string(text.size()) + " bytes)"), std::string::npos);
  EXPECT_NE(extended.find("-stream-begin-"), std::string::npos);
  EXPECT_NE(extended.find("An attempt to get file"), std::string::npos);
}

}  // namespace
}  // namespace kuvo::test
