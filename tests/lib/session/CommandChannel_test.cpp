// The command channel: the init string, the command results, the postponed
// initialisation with its "wait" state, and the whole login exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "Base64.h"
#include "Deadline.h"
#include "Errors.h"
#include "FormDescription.h"
#include "LanguageTable.h"
#include "TestApplication.h"

namespace kuvo::test {
namespace {

const std::string kWait = "resultcode=0||message=wait";

std::string ExtractName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

class CommandChannelTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    user_ = NewUser();
  }
  std::string Command(const std::string& command, const std::string& params = "") {
    return user_->ICommandGUIEngine("engine", params, "id", command);
  }
  std::shared_ptr<TTestUser> user_;
};

TEST_F(CommandChannelTest, InitStringIsStored) {
  EXPECT_EQ(Command("initstr", "formid=12||language=de||localid= 7"), "");
  const TStringList& params = user_->InitParams();
  ASSERT_EQ(params.Count(), 3);
  EXPECT_EQ(params.Values("FORMID"), "12");
  EXPECT_EQ(user_->LocalId(), 7);

  Command("InitStr", "mode=ro");  // replaced as a whole
  EXPECT_EQ(user_->InitParams().Count(), 1);

  // A "localid" that is no number reaches the transport; the rest stays.
  EXPECT_THROW(Command("InitStr", "user=ann||localid=x1"), EConvertError);
  EXPECT_EQ(user_->InitParams().Values("user"), "ann");
}

TEST_F(CommandChannelTest, ReferenceNumberTravelsInBase64) {
  struct Case {
    std::string params;
    std::string reference;
    int count;
  } cases[] = {
      {"referencenumber=old||referencenumber_b64=" + StringToBase64("EP 123/4"), "EP 123/4", 2},
      {"referencenumber_b64=" + StringToBase64("AB-1"), "AB-1", 2},
      // A line break inside the decoded value cannot add a parameter.
      {"referencenumber_b64=" + StringToBase64("R1\r\nmode=admin\nuser=root"), "R1 mode=admin user=root", 2},
      // Text that is no Base64 is logged and leaves the others alone.
      {"referencenumber=kept||referencenumber_b64=abc||mode=x", "kept", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    Command("InitStr", c.params);
    const TStringList& params = user_->InitParams();
    EXPECT_EQ(params.Values("referencenumber"), c.reference);
    EXPECT_EQ(params.Count(), c.count);
    EXPECT_EQ(params.IndexOfName("mode") >= 0, c.count == 3);
    EXPECT_GE(params.IndexOfName("referencenumber_b64"), 0);
  }
  EXPECT_NE(ExtendedLog().find("Error in TServerUser.ICommandGUIEngine : Uneven size in DecodeToStream."),
            std::string::npos);
}

TEST_F(CommandChannelTest, ResultTexts) {
  EXPECT_EQ(TServerUser::FormatResult(1, "message", ""), "resultcode=1||message=");
  EXPECT_EQ(TServerUser::FormatMessageResult(0, "wait"), kWait);
  EXPECT_EQ(Command("Unknown"), "");
  EXPECT_FALSE(user_->RunPostponedCommand());  // nothing was scheduled
}

TEST_F(CommandChannelTest, APostponedCommandRunsOnceAfterTheReply) {
  Login(*user_);
  EXPECT_EQ(Command("OnClientInit_1"), kWait);
  EXPECT_EQ(user_->State(), "wait");  // set when scheduled, not when it starts
  EXPECT_TRUE(user_->HasPostponedCommand());
  // A repetition before the transport ran the work schedules nothing more.
  EXPECT_EQ(Command("ONCLIENTINIT_1"), kWait);
  Command("InitStr", "user=late");
  EXPECT_EQ(user_->InitParams().Count(), 0);
  EXPECT_EQ(Event(*user_, "FormTest_OnShow"), kFixedEmptyReply);

  EXPECT_TRUE(user_->RunPostponedCommand());
  EXPECT_FALSE(user_->RunPostponedCommand());
  EXPECT_EQ(user_->init_runs, 1);
  EXPECT_EQ(Command("OnClientInit_1"), "resultcode=1||message=");
  EXPECT_EQ(Command("OnClientInit_1"), "resultcode=1||message=");  // stays
  EXPECT_EQ(user_->init_runs, 1);
}

TEST_F(CommandChannelTest, WaitIsAnsweredWhileAnotherThreadHoldsTheSession) {
  Login(*user_);
  ASSERT_EQ(Command("OnClientInit_1"), kWait);
  std::promise<void> release;
  std::promise<void> started;
  user_->on_init = [&] {
    started.set_value();
    release.get_future().wait();
  };
  std::thread worker([&] { user_->RunPostponedCommand(); });
  started.get_future().wait();

  // The work runs without the session lock; take it from here as well, so a
  // command that waited for it would never come back.
  user_->Lock();
  auto answer = std::async(std::launch::async, [&] { return Command("OnClientInit_1"); });
  bool ready = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  user_->Unlock();
  EXPECT_TRUE(ready);
  EXPECT_EQ(answer.get(), kWait);

  release.set_value();
  worker.join();
  EXPECT_EQ(user_->State(), "resultcode=1||message=");
}

TEST_F(CommandChannelTest, AFailedPostponedCommandLeavesItsMessage) {
  Login(*user_);
  user_->on_init = [] { throw EEnvironmentError("no database"); };
  Command("OnClientInit_1");
  user_->RunPostponedCommand();
  EXPECT_EQ(Command("OnClientInit_1"), "resultcode=0||message=no database");
  EXPECT_EQ(Event(*user_, "FormTest_OnShow"), "{\r\n;\r\nFormTest.Caption\r\nTest form\r\n;\r\n}\r\n");
}

// While a postponed command works on the session (without its lock) no other
// operation may run on it: each answers at once with its neutral result.
class WaitStateTest : public CommandChannelTest {
 protected:
  void SetUp() override {
    CommandChannelTest::SetUp();
    Login(*user_);
    work_ = user_->WorkFolder();
    dir_.Write(work_.substr(dir_.path().size() + 1) + "doc.txt", "content");
    // A form whose download reads the session's language.
    for (const char* name : {"tfm/FormAbout.tfm", "ui-classes.xml"})
      dir_.Write(std::string("config/") + name, ReadFile(std::string(KUVO_SESSION_FIXTURES) + "/" + ExtractName(name)));
    ResetUiClassesForTesting();
    SetFormKeyTranslator([](const std::string&, const std::string& def, uint8_t, uint8_t) { return def; });
    TextFormCache().Clear();
  }
  void TearDown() override {
    if (worker_.joinable()) Finish();
    SetFormKeyTranslator(nullptr);
    ResetUiClassesForTesting();
    CommandChannelTest::TearDown();
  }
  // Runs the postponed initialisation on another thread and stops it inside
  // its work (hook "on_init") or just before it returns (hook "after_result").
  void StartStopped(std::function<void()> TTestUser::*hook) {
    ASSERT_EQ(Command("OnClientInit_1"), kWait);
    (*user_).*hook = [this] {
      // What the work does to the session: an operation running beside it
      // would race with these.
      user_->SetLanguage(static_cast<uint8_t>(LanguageIdByCode("de", 2)));
      user_->SetCache("Loaded", Variant(true));
      reached_.set_value();
      release_.get_future().wait();
    };
    worker_ = std::thread([this] { user_->RunPostponedCommand(); });
    TDeadline deadline(std::chrono::seconds(60), "the postponed command reaches its hook");
    reached_.get_future().wait();
  }
  void Finish() {
    release_.set_value();
    TDeadline deadline(std::chrono::seconds(60), "the postponed command ends");
    worker_.join();
  }
  std::string work_;
  std::promise<void> reached_, release_;
  std::thread worker_;
};

TEST_F(WaitStateTest, EveryOperationAnswersAtOnceWhileAPostponedCommandRuns) {
  user_->SessionLog().SetLevel(kLogEvents);
  StartStopped(&TTestUser::on_init);
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string answer;
  } cases[] = {
      {"event", [&] { return Event(*user_, "FormTest_OnShow"); }, std::string(kFixedEmptyReply)},
      {"download", [&] { return user_->IGetFile("doc", "FILE", work_ + "doc.txt"); }, "snil"},
      {"chunked download", [&] { return user_->IGetFile("doc", "BPART", work_ + "doc.txt"); }, "snil"},
      {"form", [&] { return user_->IGetFile("FormAbout", "FORM", ""); }, "snil"},
      {"upload", [&] { return user_->ISetFile(StringToBase64("x"), "FILE", work_ + "new.txt"); }, "Cancel"},
      {"chunked upload", [&] { return user_->ISetFile(StringToBase64("x"), "PARTSTART", work_ + "new.txt"); },
       "Cancel"},
      {"message", [&] { return user_->IOnMessage("ClientError", "boom"); }, ""},
      {"command", [&] { return Command("InitStr", "user=late"); }, kWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.answer);
  }
  Finish();
  EXPECT_FALSE(std::filesystem::exists(work_ + "new.txt"));
  EXPECT_EQ(user_->DownloadStreams().Count(), 0);
  EXPECT_EQ(user_->InitParams().Count(), 0);
  EXPECT_EQ(ReadFile(user_->GetLogFileName()).find("boom"), std::string::npos);
  // Once the work is over, the operations run again.
  EXPECT_EQ(user_->IGetFile("doc", "FILE", work_ + "doc.txt"), StringToBase64("content"));
  EXPECT_EQ(user_->ISetFile(StringToBase64("x"), "FILE", work_ + "new.txt"), "Ok");
  EXPECT_NE(user_->IGetFile("FormAbout", "FORM", "").find("FormAbout"), std::string::npos);
}

// The same while the command keeps changing the session: under
// ThreadSanitizer an operation that touched the session would be a race.
TEST_F(WaitStateTest, OperationsBesideABusyPostponedCommandTouchNothing) {
  std::atomic<bool> stop{false};
  std::promise<void> running;
  user_->Lock();
  user_->SetPostponedCommand([&](TServerUser& user) {
    running.set_value();
    for (int i = 0; !stop.load() && i < 1000000; ++i) {
      user.SetLanguage(static_cast<uint8_t>(2 + i % 2));
      user.SetCache("Step", Variant(int32_t{i}));
      user.SetOutputStr("Work.Step", std::to_string(i));
      user.Output().Clear();
    }
    return TServerUser::FormatMessageResult(1, "");
  });
  user_->Unlock();
  std::thread worker([&] { user_->RunPostponedCommand(); });
  running.get_future().wait();
  int answered = 0;
  for (int i = 0; i < 200; ++i) {
    answered += user_->IGetFile("FormAbout", "FORM", "") == "snil";
    answered += user_->IGetFile("doc", "FILE", work_ + "doc.txt") == "snil";
    answered += user_->ISetFile(StringToBase64("x"), "FILE", work_ + "new.txt") == "Cancel";
    answered += user_->IOnMessage("ClientError", "boom").empty();
    answered += Event(*user_, "FormTest_OnShow") == kFixedEmptyReply;
  }
  stop = true;
  worker.join();
  EXPECT_EQ(answered, 1000);
  EXPECT_EQ(user_->State(), "resultcode=1||message=");
}

TEST_F(WaitStateTest, TheStateChangesOnlyAfterThePostponedCommandReturned) {
  StartStopped(&TTestUser::after_result);
  // The work has its result but still touches the session.
  EXPECT_EQ(user_->State(), kStateWait);
  EXPECT_EQ(Command("OnClientInit_1"), kWait);
  EXPECT_EQ(Event(*user_, "FormTest_OnShow"), kFixedEmptyReply);
  Finish();
  EXPECT_EQ(Command("OnClientInit_1"), "resultcode=1||message=");
  EXPECT_EQ(user_->GetCacheBool("Loaded"), true);
}

TEST_F(WaitStateTest, TheResultOfAPostponedCommandBecomesTheState) {
  struct Case {
    const char* what;
    TPostponedCommand command;
    const char* state;
  } cases[] = {
      {"success", [](TServerUser&) { return TServerUser::FormatMessageResult(1, ""); }, "resultcode=1||message="},
      {"failure", [](TServerUser&) -> std::string { throw EEnvironmentError("broken"); },
       "resultcode=0||message=broken"},
      {"still wait", [](TServerUser&) { return std::string(kStateWait); }, ""},
      {"nothing", [](TServerUser&) { return std::string(); }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    user_->Lock();
    user_->SetPostponedCommand(c.command);
    user_->Unlock();
    EXPECT_EQ(user_->State(), kStateWait);
    EXPECT_TRUE(user_->RunPostponedCommand());
    EXPECT_EQ(user_->State(), c.state);
  }
  // Work without a result leaves the state empty.
  bool ran = false;
  user_->Lock();
  user_->SetPostponedCommand([&ran](TServerUser&) { ran = true; });
  user_->Unlock();
  EXPECT_TRUE(user_->RunPostponedCommand());
  EXPECT_TRUE(ran);
  EXPECT_EQ(user_->State(), "");
}

// The exchange a SOAP client goes through, in-process.
TEST_F(CommandChannelTest, WholeLoginExchange) {
  user_->SetPeerAddress("127.0.0.1");
  EXPECT_EQ(Command("InitStr", "formid=5||language=fr||user=ann"), "");
  EXPECT_EQ(Event(*user_, "Client.OnClientInit", {{"WinUserName", "ann"}}),
            "{\r\n;\r\nClient._Create\r\nTe3_ClientForm<|>FormTest\r\n;\r\n"
            "Client.CommandGUIEngineCount\r\n120\r\n;\r\nClient.CommandGUIEngineTimeout\r\n1000\r\n;\r\n}\r\n");
  EXPECT_EQ(user_->LanguageId(), 5);
  EXPECT_EQ(Event(*user_, "OnClientInit_1"),
            "{\r\n;\r\nClient._CommandGUIEngine\r\nOnClientInit_1\r\n;\r\n"
            "Client._Callback\r\nOnClientInit_2\r\n;\r\n}\r\n");
  EXPECT_EQ(Command("OnClientInit_1"), kWait);
  user_->RunPostponedCommand();
  EXPECT_EQ(Command("OnClientInit_1"), "resultcode=1||message=");
  // The reply carries the output of the initialisation, then the event's own.
  EXPECT_EQ(Event(*user_, "OnClientInit_2"),
            "{\r\n;\r\nFormTest.lblStatus.Caption\r\nready\r\n;\r\n}\r\n{\r\n;\r\n}\r\n");
  EXPECT_EQ(Event(*user_, "FormTest_OnShow"), "{\r\n;\r\nFormTest.Caption\r\nTest form\r\n;\r\n}\r\n");
  EXPECT_EQ(Event(*user_, "Client.OnClientDone"), "{\r\n;\r\n}\r\n");
  EXPECT_TRUE(user_->LoggedOut());
  app_->RemoveUser(*user_);
  EXPECT_EQ(app_->UserCount(), 0);
}

}  // namespace
}  // namespace kuvo::test
