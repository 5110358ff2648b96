/*
 * Tests a server session end to end: how replies are framed, how event text is parsed into INPUT,
 * the INPUT and cache readers, user information, work-folder confinement, per-session logs and
 * refusal after the stop hand-over. Each test gets a fresh logged-in user from the fixture.
 * ReplyOf registers a session handler that fills OUTPUT, dispatches it through Event and returns
 * the reply text. A framed reply is a "{" line, then a ";" line after each name/value pair, then
 * "}", with every line ending in CRLF.
 */
#include "ServerUser.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "FileUtils.h"
#include "SessionLogs.h"
#include "Settings.h"
#include "StrUtils.h"
#include "TestApplication.h"

namespace kuvo::test {
namespace {

class ServerUserTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    user_ = NewUser();
    Login(*user_);
  }
  // Registers a session handler that queues the given entries, runs it and
  // returns the reply.
  std::string ReplyOf(std::vector<std::pair<std::string, Variant>> output) {
    // The entries are captured by value, so the handler owns them. Later calls re-register
    // "Test_OnRun", and the second ReplyOf in ReplyFixture relies on that replacing the earlier
    // handler.
    user_->RegisterHandler("Test_OnRun", [output](TServerUser& u) {
      for (const auto& [name, value] : output) u.SetOutput(name, value);
    });
    return Event(*user_, "Test_OnRun");
  }
  std::shared_ptr<TTestUser> user_;
};

TEST_F(ServerUserTest, ReplyValuesAreWrittenByKind) {
  struct Case {
    const char* what;
    Variant value;
    const char* line;
  } cases[] = {
      {"true", Variant(true), "1"},
      {"false", Variant(false), "0"},
      {"-5", Variant(int32_t{-5}), "-5"},
      {"int8", Variant(int8_t{-8}), "-8"},
      {"int64", Variant(int64_t{123456}), "123456"},
      // Unsigned 32-bit values go out as the 32-bit value: two's complement.
      {"uint32 7", Variant(uint32_t{7}), "7"},
      {"uint32 2^31 - 1", Variant(uint32_t{2147483647}), "2147483647"},
      {"uint32 2^31", Variant(uint32_t{2147483648u}), "-2147483648"},
      {"uint32 max", Variant(uint32_t{4294967295u}), "-1"},
      {"array of uint32", Variant::Array({Variant(uint32_t{4294967294u}), Variant("x")}), "-2<|>x"},
      {"single", Variant(2.5f), "2"},  // to a 32-bit integer, ties to even
      {"double", Variant(1.5), "1.5"},
      {"empty text", Variant(""), "snil"},
      {"text with break", Variant("a\r\nb"), "a||b"},
      {"unassigned", Variant(), "snil"},
      {"null", Variant::Null(), "snil"},
      {"array", Variant::Array({Variant(int32_t{1}), Variant("x"), Variant(false)}), "1<|>x<|>0"},
      {"empty array", Variant::Array({}), "snil"},
      {"array of one empty text", Variant::Array({Variant("")}), "snil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For Variant(true) the expected reply is "{\r\n;\r\nV\r\n1\r\n;\r\n}\r\n": the name line and
    // value line sit between ";" lines.
    EXPECT_EQ(ReplyOf({{"V", c.value}}), std::string("{\r\n;\r\nV\r\n") + c.line + "\r\n;\r\n}\r\n");
  }
}

TEST_F(ServerUserTest, ReplyFixture) {
  // The duplicate name "B" goes out twice, in insertion order, without being merged; empty text is
  // written as "snil" and array elements are joined with "<|>".
  EXPECT_EQ(ReplyOf({{"A", Variant(true)},
                     {"B", Variant(int32_t{-5})},
                     {"C", Variant("")},
                     {"D", Variant::Array({Variant(int32_t{1}), Variant("x"), Variant(false)})},
                     {"B", Variant("again")}}),
            "{\r\n;\r\nA\r\n1\r\n;\r\nB\r\n-5\r\n;\r\nC\r\nsnil\r\n;\r\n"
            "D\r\n1<|>x<|>0\r\n;\r\nB\r\nagain\r\n;\r\n}\r\n");
  // An empty OUTPUT still gives the frame, with a single ";" line.
  EXPECT_EQ(ReplyOf({}), "{\r\n;\r\n}\r\n");
  EXPECT_EQ(user_->Output().Count(), 0);  // OUTPUT is cleared after each reply
}

TEST_F(ServerUserTest, FixedEmptyReplies) {
  // An empty event name gets kFixedEmptyReply instead of a framed reply.
  EXPECT_EQ(Event(*user_, ""), kFixedEmptyReply);
  // An event text without its "}" line: logged with the whole text.
  EXPECT_EQ(user_->IExecuteEvent("", "", "", "FormTest_OnShow", "{\r\n;\r\nA\r\n1\r\n;\r\n"),
            kFixedEmptyReply);
  // The parse failure goes to the extended log together with the received text, marked by
  // "-stream-begin-".
  std::string log = ExtendedLog();
  EXPECT_NE(log.find("An error occured in TServerUser.ParsingStream. Message: List index out of bounds (5)"),
            std::string::npos);
  EXPECT_NE(log.find("-stream-begin-"), std::string::npos);
  EXPECT_EQ(user_->Output().Count(), 0);  // the handler did not run
  // Without the application object nothing happens at all.
  SetServerApplication(nullptr);
  // Once no application object is set, Event returns an empty string, not even the fixed reply.
  EXPECT_EQ(Event(*user_, "FormTest_OnShow"), "");
}

// From the stop signal on, a session's logout rows are handed over only
// while no request holds it; once they are, none of its operations runs
// any more (a change it made would be missing from the rows).
TEST_F(ServerUserTest, TheStopsHandOverWaitsForTheRequestAndThenRefusesEveryOperation) {
  // Lock stands in for a request that holds the session, and the hand-over is refused while it is
  // held.
  user_->Lock();
  EXPECT_FALSE(user_->HandOverLogoutWritesIfIdle());
  user_->Unlock();
  EXPECT_TRUE(user_->HandOverLogoutWritesIfIdle());
  // A second hand-over after a successful one still returns true.
  EXPECT_TRUE(user_->HandOverLogoutWritesIfIdle());
  const std::function<void()> operations[] = {
      [&] { Event(*user_, "FormTest_OnShow"); },
      [&] { user_->ICommandGUIEngine("", "", "", "InitStr"); },
      [&] { user_->IGetFile("a.txt", "", ""); },
      [&] { user_->ISetFile("", "", ""); },
      [&] { user_->IOnMessage("ClientError", ""); },
  };
  for (size_t i = 0; i < std::size(operations); ++i) {
    SCOPED_TRACE(i);
    // Each operation must throw runtime_error carrying kRefusedAtTheStop; reaching ADD_FAILURE
    // means the operation ran.
    try {
      operations[i]();
      ADD_FAILURE() << "ran after the hand-over";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kRefusedAtTheStop);
    }
  }
  EXPECT_EQ(user_->Output().Count(), 0);
}

TEST_F(ServerUserTest, AHandlerThatRaisesStillSendsItsOutput) {
  // The handler queues two entries before it raises, and the reply still carries both of them.
  EXPECT_EQ(Event(*user_, "FormTest_btnFail_OnClick"),
            "{\r\n;\r\nFormTest.edtA.Text\r\nfirst\r\n;\r\nFormTest.edtB.Text\r\nsecond\r\n;\r\n}\r\n");
  std::string log = ExtendedLog();
  size_t at = log.find("ExecuteProcedure(FormTest_btnFail_OnClick)). Message: the handler failed");
  ASSERT_NE(at, std::string::npos);
  // Searching again from just past the first match shows the failure was logged only once.
  EXPECT_EQ(log.find("ExecuteProcedure(", at + 1), std::string::npos);
}

TEST_F(ServerUserTest, AnUnwritableValueDoesNotPoisonLaterReplies) {
  // "Kept" is queued before the failing reply; the check below shows it outlives that reply.
  user_->SetOutput("Kept", Variant("k"));
  // Both entries make the reply fall back to kFixedEmptyReply, and the extended log records the
  // OUTPUT list and that "Huge" was dropped.
  EXPECT_EQ(ReplyOf({{"Huge", Variant(int64_t{1} << 40)}, {"Bad", Variant::Unknown()}}), kFixedEmptyReply);
  std::string log = ExtendedLog();
  EXPECT_NE(log.find("-outputlist-begin-"), std::string::npos);
  EXPECT_NE(log.find("OUTPUT entry \"Huge\" dropped"), std::string::npos);
  // The writable entry goes out with the next reply; the broken ones are gone.
  EXPECT_EQ(Event(*user_, "Nothing_Registered"), "{\r\n;\r\nKept\r\nk\r\n;\r\n}\r\n");
  EXPECT_EQ(ReplyOf({{"Next", Variant(int32_t{1})}}), "{\r\n;\r\nNext\r\n1\r\n;\r\n}\r\n");
}

TEST_F(ServerUserTest, EventTextIsParsedIntoInput) {
  // INPUT as the handler sees it (it is gone once the event is over).
  TEventInput input;
  std::string firstOfTwo;
  // INPUT is copied out inside the handler because it is cleared once the event ends.
  user_->RegisterHandler("Test_Capture", [&](TServerUser& u) {
    input = u.Input();
    firstOfTwo = u.GetInputStr("edta.text");
  });
  // Two of the names differ only in case. "snil" is read back as empty text and "||" as a CRLF
  // break, mirroring the reply encoding.
  Event(*user_, "Test_Capture",
        {{"edtA.Text", ""}, {"edtB.Text", "snil"}, {"memo.Lines", "one||two"}, {"EDTA.TEXT", "second"}});
  ASSERT_EQ(input.Count(), 4);
  EXPECT_EQ(input.Names(0), "EDTA.TEXT");  // names in upper case
  EXPECT_EQ(input.Values(0), Variant(""));
  EXPECT_EQ(input.Values(1), Variant(""));
  EXPECT_EQ(input.Values(2), Variant("one\r\ntwo"));
  // GetInputStr returns the first of the duplicate names, so "second" is never seen.
  EXPECT_EQ(firstOfTwo, "");  // the first of two wins
  // An empty event text dispatches with an empty INPUT.
  input.Add("stale", Variant("x"));
  EXPECT_EQ(user_->IExecuteEvent("", "", "", "Test_Capture", ""), "{\r\n;\r\n}\r\n");
  EXPECT_EQ(input.Count(), 0);
}

TEST_F(ServerUserTest, InputReaders) {
  user_->Input().Clear();
  user_->SetInput("Num", Variant("12a"));
  user_->SetInput("Ok", Variant("42"));
  // "12a" is not a whole integer, so the result is 0 and a conversion failure is logged.
  EXPECT_EQ(user_->GetInputInt("num"), 0);
  EXPECT_EQ(user_->GetInputInt("OK"), 42);
  // A missing name also gives 0, but it logs "Could not found" instead of the conversion message,
  // as the checks below confirm.
  EXPECT_EQ(user_->GetInputInt("missing"), 0);
  struct Case {
    const char* text;
    bool expected;
  } bools[] = {{"1", true}, {"true", true}, {"TrUe", true}, {"0", false}, {"yes", false}, {"", false}};
  for (const auto& c : bools) {
    SCOPED_TRACE(c.text);
    // Setting an existing name replaces it, which is why INPUT ends up with three entries (Num,
    // Ok, Flag). Only "1" and "true" in any letter case read as true.
    user_->SetInput("Flag", Variant(c.text));  // replaces
    EXPECT_TRUE(user_->GetInputBool("flag") == c.expected);
  }
  EXPECT_FALSE(user_->GetInputBool("absent"));
  EXPECT_EQ(user_->Input().Count(), 3);

  std::string log = ReadFile(user_->GetLogFileName());
  EXPECT_NE(log.find("Could not convert INPUT parameter \"num\" into integer"), std::string::npos);
  EXPECT_NE(log.find("Could not found INPUT parameter \"missing\""), std::string::npos);
  EXPECT_EQ(log.find("\"missing\" into integer"), std::string::npos);
}

TEST_F(ServerUserTest, CacheAndOutputAccessors) {
  user_->SetCache("Step", Variant(int32_t{1}));
  // Cache names ignore case, so this replaces "Step", and the text "2" converts to 2.
  user_->SetCache("STEP", Variant("2"));
  EXPECT_EQ(user_->Cache().Count(), 1);
  EXPECT_EQ(user_->GetCacheInt("step"), 2);
  EXPECT_TRUE(user_->HasCache("Step"));
  EXPECT_FALSE(user_->HasCache("Other"));
  EXPECT_TRUE(user_->GetCache("Other").IsEmpty());
  user_->SetCache("Flag", Variant("TRUE"));
  EXPECT_TRUE(user_->GetCacheBool("flag"));
  user_->SetCache("Flag", Variant("maybe"));
  // "maybe" reads as false and logs the failure under the name as it was passed ("flag").
  EXPECT_FALSE(user_->GetCacheBool("flag"));
  EXPECT_NE(ReadFile(user_->GetLogFileName()).find("Could not convert Cache variable \"flag\" into boolean"),
            std::string::npos);

  user_->SetOutputStr("X", "1");
  // Unlike the cache, OUTPUT keeps both "X" entries.
  user_->SetOutputStr("X", "2");
  EXPECT_EQ(user_->Output().Count(), 2);
  user_->Output().Clear();
  TStringList files;
  // An empty file list adds nothing to OUTPUT.
  user_->GetFileListSize(files, "Done");
  EXPECT_EQ(user_->Output().Count(), 0);
  files.Add("a.pdf");
  files.Add("b.pdf");
  user_->GetFileListSize(files, "Done");
  ASSERT_EQ(user_->Output().Count(), 1);
  // Each file name is followed by CRLF, then "<|>" and the second argument come after the list.
  EXPECT_EQ(OutputValueText(user_->Output().Objects(0).Value()), "a.pdf\r\nb.pdf\r\n<|>Done");

  EXPECT_EQ(ValidationLevelToHoxCode(0), 3);
  EXPECT_EQ(ValidationLevelToHoxCode(2), 1);
  EXPECT_EQ(ValidationLevelToHoxCode(3), -1);
}

TEST_F(ServerUserTest, UserInformation) {
  auto fresh = NewUser();
  // A session that never logged in has no IP line and an empty login.
  EXPECT_EQ(fresh->UserInfo(), fresh->UID() + "=" + GetAppConfFile() + "\r\nUser login: ");

  EXPECT_EQ(user_->UserInfo(),
            user_->UID() + "=" + GetAppConfFile() + "\r\nIP Address: 127.0.0.1\r\nUser login: tester");
  // After OnClientInit sends the Windows names, the login line gives way to "Windows domain:
  // CORP\ann".
  Event(*user_, "Client.OnClientInit", {{"WinUserName", "ann"}, {"WinDomainName", "CORP"}});
  EXPECT_EQ(user_->UserInfo(),
            user_->UID() + "=" + GetAppConfFile() + "\r\nIP Address: 127.0.0.1\r\nWindows domain: CORP\\ann");
}

TEST_F(ServerUserTest, WorkFolderConfinement) {
  const std::string folder = user_->WorkFolder();
  ASSERT_TRUE(IsDirectory(folder));
  EXPECT_NE(Pos("/data/temp/000", folder), 0u);
  dir_.Write("data/temp/elsewhere/x", "");
  // A link inside the folder points to a sibling folder, so a path through it resolves outside the
  // work folder.
  ASSERT_EQ(::symlink((dir_ / "data/temp/elsewhere").c_str(), (folder + "link").c_str()), 0);
  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {folder + "a.xml", true},
      {ReplaceAll(folder, "/", "\\") + "sub\\a.xml", true},  // "\" separators
      {folder + "sub/../a.xml", true},
      {folder + "../a.xml", false},
      {UpperCase(folder) + "a.xml", false},  // compared with letter case
      {folder + "link/x", false},            // a link out of the folder
      {folder.substr(0, folder.size() - 1), false},
      {"a.xml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(user_->IsInTempFolder(c.path), c.inside);
  }
  // Dropping the last reference ends the session, and the session removes its folder.
  user_.reset();  // the session removes its folder when it ends
  EXPECT_FALSE(IsDirectory(folder));
}

TEST_F(ServerUserTest, EachSessionHasItsOwnLog) {
  StopApplication();
  // DebugMode=4 becomes the session log level, as checked below.
  WriteConf("[General]\nIPAddress=192.0.2.1\nDebugMode=4\n");
  StartApplication();
  auto a = NewUser();
  auto b = NewUser();
  const std::string run = SessionLogRunTag();
  // Each session writes its own file, named log/kuvoport_<run tag>_<UID>.log.
  EXPECT_EQ(a->GetLogFileName(), dir_ / ("log/kuvoport_" + run + "_" + a->UID() + ".log"));
  EXPECT_EQ(b->GetLogFileName(), dir_ / ("log/kuvoport_" + run + "_" + b->UID() + ".log"));
  EXPECT_EQ(a->GetLogLevel(), 4);  // the server log's level
  EXPECT_NE(ReadFile(b->GetLogFileName()).find("UID: " + b->UID() + " TServerUser.Create"), std::string::npos);
  a->Log(3, "Caption", "Text");
  // Line breaks in a message are written as the escaped text "\r\n", so one entry stays on one
  // line; the same entry also reaches the server log.
  EXPECT_NE(ReadFile(a->GetLogFileName()).find("UID: " + a->UID() + " Caption\\r\\nText"), std::string::npos);
  EXPECT_NE(ServerLog().find("UID: " + a->UID() + " Caption"), std::string::npos);

  StopApplication();
  // LogDir is given with backslash separators and a trailing backslash, and the file still lands
  // in the logs folder.
  WriteConf("[General]\nIPAddress=192.0.2.1\n[Location]\nLogDir=" + dir_.path() + "\\logs\\\n");
  StartApplication();
  auto c = NewUser();
  EXPECT_EQ(c->GetLogFileName(), dir_ / ("logs/kuvoport_" + run + "_" + c->UID() + ".log"));
}

}  // namespace
}  // namespace kuvo::test
