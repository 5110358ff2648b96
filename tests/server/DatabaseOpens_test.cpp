// The real program opening its databases: a hung Firebird port beside an
// embedded home, one silent database beside a healthy one, and a server
// that refuses the settings' login (the tools in tests/server/tools).
#include <gtest/gtest.h>

#include <cstdlib>

#include "FileUtils.h"
#include "SoapTestSupport.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;
using test::RunTool;
using test::TempDir;

std::string Tool(const char* name) { return std::string(KUVO_SERVER_TEST_TOOLS) + "/" + name; }

// A listener on the machine's Firebird port (127.0.0.1:3050) that accepts
// and never answers, in a network namespace of the test's own, with the
// program in it: logins of an embedded home (through SOAP, to the main
// window) save and log out, one after another and at once; a login while
// another program holds the file is refused at once naming it; the program
// never connects to the port and logs no database as not answering
// (tests/server/tools/hung_server_port.py).
TEST(HungServerPortLeavesTheEmbeddedHomeServing, LoginsSaveAndNothingIsHeldOff) {
#if defined(KUVO_THREAD_SANITIZER)
  // The program runs several times slower (on a busy machine up to twenty
  // times): its database time-out as well.
  ::setenv("KUVO_TEST_SLOWDOWN", "5", 1);
#endif
  TempDir dir;
  std::string output;
  const int rc = RunTool({"unshare", "-n", test::Python(), Tool("hung_server_port.py"), KUVO_PROGRAM, dir / "work"},
                         &output, 300s);
  if (rc == 77 || output.find("unshare: ") != std::string::npos)
    GTEST_SKIP() << "no network namespace of the test's own here: " << output;
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("\nOK"), std::string::npos) << output;
}

// The production database on a private server whose answers a relay keeps
// back, the demo database embedded: while a production login waits for its
// open, a demo session's save and logout and a new demo session's login,
// save and logout go through; a production save then gets the time-out box,
// and its next save within the hold-off says that the database was not
// asked (tests/server/tools/one_silent_database.py). About 45 s: the
// production login waits out its 30 s time-out.
TEST(OneSilentDatabaseHoldsNoOther, TheHealthyDatabaseServesWhileTheOtherWaits) {
  TempDir dir;
  std::string output;
  const int rc = RunTool({test::Python(), Tool("one_silent_database.py"), KUVO_PROGRAM, dir / "work"}, &output, 400s);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("\nOK"), std::string::npos) << output;
}

// A server home whose DataBasePassword the server does not know: each login
// is told at once that the server refused the program's login, after at
// most one connection to the server, the log says so, and once the settings
// are corrected the next login saves (tests/server/tools/wrong_database_password.py).
TEST(WrongDatabasePasswordIsToldAtOnce, OneTryPerLoginAndTheCauseInTheBox) {
  TempDir dir;
  std::string output;
  const int rc =
      RunTool({test::Python(), Tool("wrong_database_password.py"), KUVO_PROGRAM, dir / "work"}, &output, 300s);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("\nOK"), std::string::npos) << output;
}

}  // namespace
}  // namespace kuvo
