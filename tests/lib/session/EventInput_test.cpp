// An event's INPUT: held only while its event runs, bounded in bytes and
// entries, parsed into a compact list, and quoted in the logs only up to the
// client-text cap.
#include <gtest/gtest.h>

#include <random>

#include "EventInput.h"
#include "FileUtils.h"
#include "ServerUser.h"
#include "SessionGuard.h"
#include "SessionSettings.h"
#include "TestApplication.h"

namespace kuvo::test {
namespace {

// Builds an event text of pairs N0, N1, … each holding value. EntriesText(4, "vvvv") takes 6 bytes
// to open, 4 × 13 for the entries and 3 to close, 61 bytes in all.
std::string EntriesText(int entries, const std::string& value = "v") {
  std::string text = "{\r\n;\r\n";
  for (int i = 0; i < entries; ++i) text += "N" + std::to_string(i) + "\r\n" + value + "\r\n;\r\n";
  return text + "}\r\n";
}

// Fixture with one logged-in session. Its Test_Count handler returns how many INPUT entries it saw
// and counts its own runs.
class EventInputTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    user_ = NewUser();
    Login(*user_);
    user_->RegisterHandler("Test_Count", [this](TServerUser& u) {
      // runs_ lets the bound tests prove that a refused event never reached the handler.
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
  // The cases cover a handled event, a handler that throws, an event with no handler and a text
  // missing its closing brace. After each one INPUT must be empty.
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
  // The handler itself did see all three entries while its event ran.
  EXPECT_EQ(user_->IExecuteEvent("", "", "", "Test_Count", EntriesText(3)),
            "{\r\n;\r\nCount\r\n3\r\n;\r\n}\r\n");
}

// The event text is read straight into INPUT, without its list of lines: the
// same pairs, and the same failures, as reading it through the stream.
TEST_F(EventInputTest, TextIsReadLikeTheStream) {
  // Echoes every INPUT pair back as output, so the reply shows exactly what was parsed.
  user_->RegisterHandler("Test_EchoAll", [](TServerUser& u) {
    const TEventInput& input = u.Input();
    for (int i = 0; i < input.Count(); ++i) u.SetOutput(std::string(input.Names(i)), input.Values(i));
  });
  // Line endings of each kind, the snil and || forms, text after the closing brace, texts cut
  // short, a text without its opening brace, and non-ASCII bytes.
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
      // The stream route runs between Lock and Unlock. A null reply becomes kFixedEmptyReply so
      // both routes can be compared as text.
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
  // Bounds of 60 bytes and 4 entries. EntriesText(4, "vvv") is 57 bytes and passes; "vvvv" makes
  // 61 and is refused.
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
    // An empty refusal marks a case that must run.
    if (!*c.refusal) {
      EXPECT_EQ(user_->IExecuteEvent("", "", "", "Test_Count", c.text), "{\r\n;\r\nCount\r\n4\r\n;\r\n}\r\n");
      EXPECT_EQ(runs_, before + 1);
      continue;
    }
    // A refused event throws EEventInputLimit naming the event and the bound it broke. The handler
    // never runs, INPUT stays empty and the refusal reaches the extended log.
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

// A missing, non-numeric, negative or zero setting falls back to the built-in default.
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

// A parsed INPUT takes at most three times its text, however small its
// entries; and it holds what the text says.
TEST_F(EventInputBounds, ParsedInputTakesAtMostThreeTimesItsText) {
  // Each case's last entry is checked against the text as well as its size.
  struct Case {
    const char* what;
    std::string text;
    int entries;
  } cases[] = {
      {"tiny entries, LF", [] {
         // Each entry here is 13 bytes, so 20,000 of them give about 260,000 bytes and a bound
         // near 780,000.
         std::string t = "{\n;\n";
         for (int i = 0; i < 20000; ++i) t += "N" + std::to_string(1000000 + i) + "\nv\n;\n";
         return t + "}\n";
       }(), 20000},
      {"tiny entries, CR LF", EntriesText(20000), 20000},
      {"one-letter names, empty values", [] {
         std::string t = "{\n;\n";
         for (int i = 0; i < 20000; ++i) t += "A\nsnil\n;\n";
         return t + "}\n";
       }(), 20000},
      {"values with line breaks", EntriesText(2000, "one||two||three"), 2000},
      {"one entry", EntriesText(1, std::string(1 << 16, 'x')), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t bytes = 0;
    std::string last;
    user_->RegisterHandler("Test_Size", [&](TServerUser& u) {
      bytes = u.Input().MemoryBytes();
      ASSERT_EQ(u.Input().Count(), c.entries);
      last = std::string(u.Input().Names(c.entries - 1)) + "=" + u.Input().Values(c.entries - 1).ToText();
    });
    user_->IExecuteEvent("", "", "", "Test_Size", c.text);
    EXPECT_GT(bytes, 0u);
    // The 3× bound must hold even for one-letter names and empty values.
    EXPECT_LE(bytes, 3 * c.text.size()) << bytes << " bytes for " << c.text.size();
    // Recovers the last value from the text. It finds the last ';' before '}', steps back over
    // line breaks to the value's end, and goes back to the preceding '\n' for its start. snil then
    // becomes empty and each || becomes CR LF. For "A\nsnil\n;\n}\n" this yields "".
    const size_t end = c.text.rfind(";", c.text.rfind("}"));
    const size_t valueEnd = c.text.find_last_not_of("\r\n", end - 1) + 1;
    const size_t valueStart = c.text.find_last_of("\n", valueEnd - 1) + 1;
    std::string value = c.text.substr(valueStart, valueEnd - valueStart);
    if (value == "snil") value.clear();
    for (size_t p = value.find("||"); p != std::string::npos; p = value.find("||", p)) value.replace(p, 2, "\r\n");
    EXPECT_EQ(last.substr(last.find('=') + 1), value);
  }
}

// The compact list behaves as the general list of named values does, through
// any mix of additions, replacements (growing, shrinking, changing kind) and
// deletions, and the room it holds stays bounded by what it holds.
TEST(EventInputList, BehavesLikeTheVariantList) {
  // The fixed seed makes the 1500 steps repeat exactly.
  std::mt19937 random(46);
  const Variant values[] = {Variant(""),       Variant("v"),          Variant("a longer text value"),
                            Variant(true),     Variant(int32_t{7}),   Variant::WideText("wide"),
                            Variant("a||b"),   Variant(std::string(300, 'z'))};
  // Name and NAME both appear, so IndexOf must treat letter case as TVarList does.
  const char* names[] = {"A", "b", "Name", "NAME", "edt.Text", "x"};
  TEventInput compact;
  TVarList model;
  for (int step = 0; step < 1500; ++step) {
    SCOPED_TRACE(step);
    const char* name = names[random() % std::size(names)];
    const Variant& value = values[random() % std::size(values)];
    // Half the steps add; the rest split between SetValue and deleting a random index, when any
    // exist.
    switch (random() % 4) {
      case 0:
      case 1:
        EXPECT_EQ(compact.Add(name, value), model.Add(name, value));
        break;
      case 2:
        compact.SetValue(name, value);
        model.SetValue(name, value);
        break;
      case 3:
        if (model.Count() > 0) {
          const int index = static_cast<int>(random() % static_cast<unsigned>(model.Count()));
          compact.Delete(index);
          model.Delete(index);
        }
        break;
    }
    ASSERT_EQ(compact.Count(), model.Count());
    for (const char* n : names) EXPECT_EQ(compact.IndexOf(n), model.IndexOf(n)) << n;
    for (int i = 0; i < model.Count(); ++i) {
      ASSERT_EQ(compact.Names(i), model.Names(i)) << i;
      const Variant& expected = model.Objects(i).Value();
      ASSERT_EQ(compact.Values(i), expected) << i;
      ASSERT_EQ(compact.Values(i).VarType(), expected.VarType()) << i;
      // TextAt gives a value only for string-kind entries.
      EXPECT_EQ(compact.TextAt(i).has_value(), expected.VarType() == TVarType::varString) << i;
    }
    // Room for what the entries hold: buffers at most twice their contents,
    // and bytes no entry uses no more than those in use.
    size_t held = 0;
    // Each entry is reckoned as its name, 16 bytes, and its text or else 4 bytes plus a Variant.
    // The list may hold up to four times that plus 256.
    for (int i = 0; i < model.Count(); ++i)
      held += model.Names(i).size() + 16 + (compact.TextAt(i) ? compact.TextAt(i)->size() : 4 + sizeof(Variant));
    EXPECT_LE(compact.MemoryBytes(), 4 * held + 256);
  }
  // Indexes outside the list throw EListError.
  EXPECT_THROW(compact.Names(compact.Count()), EListError);
  EXPECT_THROW(compact.Delete(-1), EListError);
  // Clear must give back all of its room, not just drop the entries.
  compact.Clear();
  EXPECT_EQ(compact.Count(), 0);
  EXPECT_EQ(compact.MemoryBytes(), 0u);
}

// A large INPUT text is quoted up to the cap, with its length, in the session
// log (events at level 3) and the extended log (a text without its end); so
// are the names of refused file requests.
using ClientTextCapped = EventInputTest;

TEST_F(ClientTextCapped, InTheSessionLogs) {
  // The restart is needed because DebugMode=3 is read at start-up and logs events at level 3. A 1
  // MiB name, value and file name then pass through every entry point.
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
  // All these calls quote the 1 MiB text, yet each log stays within a small multiple of
  // kLogTextMax and records the full length in bytes.
  EXPECT_LT(sessionLog.size(), 40u * kLogTextMax) << sessionLog.substr(0, 2000);
  EXPECT_LT(extended.size(), 16u * kLogTextMax) << extended.substr(0, 2000);
  EXPECT_NE(sessionLog.find("(" + std::to_string(text.size()) + " bytes)"), std::string::npos);
  EXPECT_NE(extended.find("-stream-begin-"), std::string::npos);
  EXPECT_NE(extended.find("An attempt to get file"), std::string::npos);
}

}  // namespace
}  // namespace kuvo::test
