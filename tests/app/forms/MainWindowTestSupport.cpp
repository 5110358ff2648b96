/*
 * Implements the main window fixture. SetUp writes the sample rule file, then creates, logs in and
 * initialises one session; TearDown closes that session and removes it before the database fixture
 * goes. Show and ClickButton send an event and its continuation and join their replies, while
 * Lines and Only format and filter replies.
 */
#include "MainWindowTestSupport.h"

#include <algorithm>

#include "SampleModel.h"
#include "StrUtils.h"
#include "VisiblePages.h"

namespace kuvo::test {

void MainWindowTest::SetUp() {
  InitDbTest::SetUp();
  dir_.Write("config/kuvoport_en.bin", SampleRuleFileBytes());
  user_ = NewInitUser(false);
  ASSERT_TRUE(user_);
  Login(*user_, "user=100||mode=-nw");
  Event("OnClientInit_1");
  ASSERT_TRUE(user_->Application);
  ASSERT_EQ(Pages().size(), 2u);
}

void MainWindowTest::TearDown() {
  if (user_) {
    // The client's done event is sent while the session is still registered; removal and release
    // follow.
    Event("Client.OnClientDone");
    application_->RemoveUser(*user_);
    user_.reset();
  }
  InitDbTest::TearDown();
}

TEntries MainWindowTest::Show(const std::string& resolution) {
  TEntries reply = Event("FormMain_OnShow", {{"Resolution", resolution}});
  TEntries done = Event("FormMain_OnShow_1");
  // The continuation's entries go after the first reply's, keeping send order.
  reply.insert(reply.end(), done.begin(), done.end());
  return reply;
}

TEntries MainWindowTest::ClickButton(int button) {
  TEntries reply = Event("FormMain_nvbMain_OnClickLookBar", {{"Sender", "nvbMain"}, {"Button", std::to_string(button)}});
  // The second pass sends no input and relies on what the first pass kept.
  TEntries second = Event("FormMain_nvbMain_OnClickLookBar");
  reply.insert(reply.end(), second.begin(), second.end());
  return reply;
}

std::vector<To3Page*> MainWindowTest::Pages() const { return VisiblePages(user_->Application.get()); }

std::string Lines(const TEntries& entries) {
  std::string text;
  for (const auto& [name, value] : entries) text += name + " = " + value + "\n";
  return text;
}

TEntries Only(const TEntries& entries, const std::vector<std::string>& names) {
  TEntries found;
  // SameText matches names regardless of letter case, and each entry is kept at most once.
  for (const auto& entry : entries)
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameText(n, entry.first); }))
      found.push_back(entry);
  return found;
}

}  // namespace kuvo::test
