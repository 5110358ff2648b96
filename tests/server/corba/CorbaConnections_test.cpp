// The connection table and the helpers of the servants, without an ORB.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

#include "CorbaConnections.h"
#include "CorbaTestSupport.h"
#include "Corba_internal.h"
#include "Errors.h"
#include "StrUtils.h"

namespace kuvo::test {
namespace {

// Each test gets a fresh table, started with a callback that records every deactivated id in
// deactivated_ under lock_. The tests call WaitIdle before they read that set.
class CorbaConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.Start([this](const std::string& id) {
      std::scoped_lock guard(lock_);
      deactivated_.insert(id);
    });
  }
  // Returns a copy taken under the lock, so the assertions compare a snapshot rather than the live
  // set.
  std::set<std::string> Deactivated() {
    std::scoped_lock guard(lock_);
    return deactivated_;
  }

  TCorbaConnections table_;
  std::mutex lock_;  // guards deactivated_
  std::set<std::string> deactivated_;
};

// Every connection that reached an object holds it (a corbaloc client makes
// its engine over the factory's connection and calls it over another): it
// ends when the last of them closes, in whichever order they close.
TEST_F(CorbaConnectionsTest, ObjectEndsWithTheLastConnectionThatReachedIt) {
  const std::string factory = "giop:tcp:127.0.0.1:1000", engine = "giop:tcp:127.0.0.1:2000";
  // Each pass uses its own id, A1 and then A2, so the deactivation from the first pass cannot
  // satisfy the count checks of the second.
  for (bool factoryFirst : {true, false}) {
    SCOPED_TRACE(factoryFirst ? "the factory's connection closes first" : "the engine's connection closes first");
    const std::string id = factoryFirst ? "A1" : "A2";
    table_.Notify(id, factory);
    table_.Notify(id, engine);
    // A repeated Notify of the same object and peer adds no second entry: PeersOf keeps each peer
    // once, in first-seen order, and CountOn(engine) stays 1.
    table_.Notify(id, engine);  // listed once
    // An empty peer marks an in-process call. The table records nothing for it, so ConnState("B1")
    // is the empty string.
    table_.Notify("B1", "");    // in-process: not listed
    EXPECT_EQ(table_.PeersOf(id), (std::vector<std::string>{factory, engine}));
    EXPECT_EQ(table_.ConnState(id), "Active");
    EXPECT_EQ(table_.ConnState("B1"), "");
    EXPECT_EQ(table_.CountOn(engine), 1);

    // The first close only removes that peer from the object's list. The object stays "Active"
    // because the other connection still holds it.
    table_.ConnectionClosed(factoryFirst ? factory : engine);
    // Deactivation is observed only after WaitIdle, so the count is checked after that call and
    // not right after ConnectionClosed.
    table_.WaitIdle();
    EXPECT_EQ(Deactivated().count(id), 0u);
    EXPECT_EQ(table_.ConnState(id), "Active");
    table_.ConnectionClosed(factoryFirst ? engine : factory);
    table_.WaitIdle();
    EXPECT_EQ(Deactivated().count(id), 1u);
    EXPECT_EQ(table_.Count(), 0);
    EXPECT_EQ(table_.CountOn(engine), 0);
  }
}

TEST_F(CorbaConnectionsTest, ClosedConnectionDeactivatesItsObjectsOnly) {
  table_.Notify("A1", "giop:tcp:127.0.0.1:1000");
  table_.Notify("A2", "giop:tcp:127.0.0.1:1000");
  table_.Notify("B1", "giop:tcp:127.0.0.1:2000");
  table_.ConnectionClosed("giop:tcp:127.0.0.1:1000");
  table_.WaitIdle();
  EXPECT_EQ(Deactivated(), (std::set<std::string>{"A1", "A2"}));
  EXPECT_EQ(table_.ConnState("A1"), "");
  EXPECT_EQ(table_.ConnState("B1"), "Active");

  // After Forget, closing B1's only connection must not call the callback for B1.
  table_.Forget("B1");
  table_.ConnectionClosed("giop:tcp:127.0.0.1:2000");
  table_.WaitIdle();
  EXPECT_EQ(Deactivated().count("B1"), 0u);
}

TEST_F(CorbaConnectionsTest, StoppedTableOnlyForgets) {
  table_.Notify("A1", "giop:tcp:127.0.0.1:1000");
  // Once the table is stopped, ConnectionClosed still drops the entry (Count becomes 0) but no
  // longer deactivates anything.
  table_.Stop();
  table_.ConnectionClosed("giop:tcp:127.0.0.1:1000");
  table_.WaitIdle();
  EXPECT_TRUE(Deactivated().empty());
  EXPECT_EQ(table_.Count(), 0);
}

TEST(CorbaSupportTest, PeerHostAndLocalCallers) {
  struct Case {
    const char* peer;
    const char* host;
    bool local;
  } cases[] = {
      {"giop:tcp:127.0.0.1:40112", "127.0.0.1", true},
      {"giop:tcp:[::1]:40112", "::1", true},
      {"giop:tcp:192.0.2.250:40112", "192.0.2.250", false},
      {"giop:tcp:[2001:db8::5]:1", "2001:db8::5", false},
      {"giop:unix:/tmp/x", "", false},
      {"", "", true},  // an in-process call
  };
  // The host is the part between "giop:tcp:" and the port, with IPv6 brackets removed. A unix peer
  // gives an empty host and is not local, while an empty peer is local.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(corba::PeerHost(c.peer), c.host);
    EXPECT_EQ(corba::IsLocalPeer(c.peer), c.local);
  }
}

TEST(CorbaSupportTest, CommaTextQuotesWhereNeeded) {
  // Plain items are joined as they are. Items with a space, comma, quote or tab are quoted, with
  // inner quotes doubled.
  EXPECT_EQ(corba::CommaText({"UserID=1", "UserInfo=QUJD", "USER_INFO_END"}), "UserID=1,UserInfo=QUJD,USER_INFO_END");
  EXPECT_EQ(corba::CommaText({"a b", "c,d", "say \"hi\"", "tab\there"}),
            "\"a b\",\"c,d\",\"say \"\"hi\"\"\",\"tab\there\"");
  EXPECT_EQ(corba::CommaText({}), "");
  // The reader of the program reads it back.
  std::vector<std::string> items{"a b", "c,d", "say \"hi\"", "plain"};
  // SplitCommaText must invert CommaText, including quoted items.
  EXPECT_EQ(SplitCommaText(corba::CommaText(items)), items);
}

TEST(CorbaSupportTest, ObjectIdsAsText) {
  PortableServer::ObjectId_var random = corba::RandomObjectId();
  std::string text = corba::ObjectIdToText(random);
  EXPECT_EQ(text.size(), 32u);
  PortableServer::ObjectId_var back = corba::TextToObjectId(text);
  EXPECT_EQ(corba::ObjectIdToText(back), text);
  PortableServer::ObjectId_var other = corba::RandomObjectId();
  EXPECT_NE(corba::ObjectIdToText(other), text);
  // Each of these strings must throw EConvertError instead of yielding an id.
  for (const char* bad : {"", "ABC", "XY", "0G"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(PortableServer::ObjectId_var id = corba::TextToObjectId(bad), EConvertError);
  }
}

}  // namespace
}  // namespace kuvo::test
