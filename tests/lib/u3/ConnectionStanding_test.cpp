// The rule of standing at a connection cap: what each record stands as, and
// who gives way for a newcomer.
#include "ConnectionStanding.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kuvo::standing {
namespace {

using namespace std::chrono_literals;

// A SOAP-like front end: a second for the first bytes, 20 s between requests.
const TGraces kGraces{1s, 20s};

// All rows use the same graces, and they sit on both sides of each one. Silent for 900 ms is young
// and for 1000 ms is idle; 19000 ms between requests is between, and 20000 ms is idle. So reaching
// a grace exactly already counts as past it. A reconnect loop makes even a 10 ms old socket idle,
// and a logged-in session outranks both silence and waiting.
TEST(ConnectionStanding, EachRecordStandsSo) {
  const struct {
    const char* name;
    TDoing doing;
    int ageMs;
    uint64_t bytes;
    int64_t minimum;
    int creditMs;
    bool loggedIn;
    bool reconnecting;
    TKind kind;
    int64_t key;  // -1: since when (clock ticks); -2: not checked
  } rows[] = {
      {"just accepted, silent", TDoing::kOpened, 900, 0, 0, 0, false, false, TKind::kYoung, -1},
      {"accepted a second ago, silent", TDoing::kOpened, 1000, 0, 0, 0, false, false, TKind::kIdle, -1},
      {"just accepted, silent, of a reconnect loop", TDoing::kOpened, 10, 0, 0, 0, false, true, TKind::kIdle, -1},
      {"between requests within the grace", TDoing::kWaiting, 19000, 0, 0, 0, false, false, TKind::kBetween, -1},
      {"between requests past the grace", TDoing::kWaiting, 20000, 0, 0, 0, false, false, TKind::kIdle, -1},
      {"a head at the pace", TDoing::kReceiving, 2000, 1000, 500, 0, false, false, TKind::kPaced, -2},
      {"a head trickled, weighed from its first byte", TDoing::kReceiving, 2000, 10, 500, 0, false, false, TKind::kSlow, 0},
      {"a head trickled past a long grace", TDoing::kReceiving, 30000, 300, 500, 0, false, false, TKind::kSlow, 0},
      {"a body in its first second", TDoing::kReceiving, 900, 0, 1024, 1000, false, false, TKind::kPaced, -2},
      {"a body at 20 bytes a second", TDoing::kReceiving, 3000, 60, 1024, 1000, false, false, TKind::kSlow, 4},
      {"a body at half the pace", TDoing::kReceiving, 4000, 2048, 1024, 1000, false, false, TKind::kSlow, 9},
      {"a body at the pace", TDoing::kReceiving, 4000, 4096, 1024, 1000, false, false, TKind::kPaced, -2},
      {"a request without a minimum", TDoing::kReceiving, 60000, 0, 0, 1000, false, false, TKind::kPaced, -2},
      {"a reply not taken", TDoing::kSending, 5000, 0, 1024, 1000, false, false, TKind::kSlow, 2},
      {"a reply taken at the pace", TDoing::kSending, 5000, 5120, 1024, 1000, false, false, TKind::kPaced, -2},
      {"a request run", TDoing::kWorking, 60000, 0, 0, 0, false, false, TKind::kWorking, -2},
      {"idle, holding a logged-in session", TDoing::kWaiting, 60000, 0, 0, 0, true, false, TKind::kSession, -2},
      {"silent, holding a logged-in session", TDoing::kOpened, 60000, 0, 0, 0, true, false, TKind::kSession, -2},
  };
  // One now for every row: since is now minus the row's age, so StandingOf sees exactly the stated
  // age.
  const auto now = TClock::now();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Fields in order: what the connection is doing, since when, bytes moved, the minimum, the
    // credit, logged in, and reconnecting.
    TRecord record{row.doing, now - std::chrono::milliseconds(row.ageMs), row.bytes, row.minimum,
                   std::chrono::milliseconds(row.creditMs), row.loggedIn, row.reconnecting};
    const TStanding standing = StandingOf(record, now, kGraces);
    // Kinds are compared through their names, so a mismatch prints readable text rather than
    // numbers.
    EXPECT_STREQ(KindName(standing.kind), KindName(row.kind));
    if (row.key == -1) EXPECT_EQ(standing.key, record.since.time_since_epoch().count());
    if (row.key >= 0) EXPECT_EQ(standing.key, row.key);
  }
}

// An address is a reconnect loop after a second silent close soon after
// the first, for a while.
TEST(ConnectionStanding, SilentClosesMarkAReconnectLoop) {
  // The rows pin the memory's reach. Closes 900 ms apart mark a loop at 1000 ms but no longer at
  // 11000 ms, while closes 10500 ms apart never do. A loop that keeps closing every 900 ms is
  // still marked 9300 ms after its last close.
  const struct {
    const char* name;
    std::vector<int> closesAtMs;
    int askedAtMs;
    bool reconnecting;
  } rows[] = {
      {"none", {}, 0, false},
      {"one silent close", {0}, 100, false},
      {"two within the memory", {0, 900}, 1000, true},
      {"two within the memory, asked long after", {0, 900}, 11000, false},
      {"two further apart than the memory", {0, 10500}, 10600, false},
      {"a loop that goes on", {0, 900, 1800, 2700}, 12000, true},
  };
  const auto start = TClock::now();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh TSilentCloses for each row, so no close carries over from one row to the next.
    TSilentCloses silent;
    for (int at : row.closesAtMs) silent.Note(start + std::chrono::milliseconds(at));
    EXPECT_EQ(silent.Reconnecting(start + std::chrono::milliseconds(row.askedAtMs)), row.reconnecting);
  }
}

TEST(ConnectionStanding, WhoGivesWayOnWhichGround) {
  // Only idle and slow records give way when the ground is that nothing is being done. Young and
  // paced records do not give way for being below the pace. Young, between and idle records give
  // way beyond their address's share, while paced, working and session records do not on any
  // ground shown.
  const struct {
    TKind now;
    TGround ground;
    bool goes;
  } rows[] = {
      {TKind::kIdle, TGround::kNothingDoing, true},    {TKind::kSlow, TGround::kNothingDoing, true},
      {TKind::kBetween, TGround::kNothingDoing, false}, {TKind::kYoung, TGround::kBelowPace, false},
      {TKind::kPaced, TGround::kBelowPace, false},      {TKind::kYoung, TGround::kBeyondShare, true},
      {TKind::kBetween, TGround::kBeyondShare, true},   {TKind::kIdle, TGround::kBeyondShare, true},
      {TKind::kPaced, TGround::kBeyondShare, false},    {TKind::kWorking, TGround::kBeyondShare, false},
      {TKind::kSession, TGround::kBeyondShare, false},  {TKind::kSession, TGround::kNothingDoing, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(KindName(row.now)) + " picked on ground " + std::to_string(static_cast<int>(row.ground)));
    EXPECT_EQ(GivesWay(row.now, row.ground), row.goes);
  }
}

// Connections written as "kind:address:key" groups; the newcomer's address,
// and the one that goes first (its index) and on what ground, or -1.
struct TRoomRow {
  const char* name;
  std::vector<std::tuple<TKind, int, int64_t>> open;
  int newcomer;
  // An index into open, which is also the entry index built below; -1 means the newcomer is
  // refused and no pick is expected.
  int first;
  TGround ground;
};

// n identical connections of one kind and address, all with key 100 unless another is given.
std::vector<std::tuple<TKind, int, int64_t>> Many(TKind kind, int address, int n, int64_t key = 100) {
  return std::vector<std::tuple<TKind, int, int64_t>>(static_cast<size_t>(n), {kind, address, key});
}

// Concatenates the groups in order, so entry indexes run through the groups one after another.
std::vector<std::tuple<TKind, int, int64_t>> Join(std::initializer_list<std::vector<std::tuple<TKind, int, int64_t>>> parts) {
  std::vector<std::tuple<TKind, int, int64_t>> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(ConnectionStanding, WhoGivesWayForANewcomer) {
  using K = TKind;
  // Indexes follow the open list. In the first row the 30 young connections take 0 to 29, the slow
  // one 30 and the idle one 31, which is expected first. In the row of 1000 holders, addresses 1
  // and 2 fill 0 to 499, so 500 is the first connection of address 3, which holds 251, the most.
  const TRoomRow rows[] = {
      {"an idle one goes before slow ones, whatever is just accepted",
       Join({Many(K::kYoung, 1, 30), {{K::kSlow, 2, 0}, {K::kIdle, 3, 500}}}), 4, 31, TGround::kNothingDoing},
      {"the one idle longest first", {{K::kIdle, 1, 500}, {K::kIdle, 2, 300}, {K::kIdle, 3, 400}}, 1, 1,
       TGround::kNothingDoing},
      {"a head below the pace goes while a burst is just accepted",
       Join({Many(K::kYoung, 1, 10), {{K::kSlow, 2, 3}, {K::kSlow, 3, 1}}}), 1, 11, TGround::kBelowPace},
      {"idle ones of an office go before its busy burst, for another address",
       Join({Many(K::kYoung, 1, 10), Many(K::kIdle, 2, 40), Many(K::kPaced, 3, 3)}), 3, 10,
       TGround::kNothingDoing},
      {"between requests, an office beyond its share gives way to another address",
       Join({Many(K::kBetween, 1, 30), Many(K::kPaced, 2, 10)}), 3, 0, TGround::kBeyondShare},
      {"kept-alive holders from 4 addresses give way to an office",
       Join({Many(K::kBetween, 1, 250), Many(K::kBetween, 2, 250), Many(K::kBetween, 3, 251),
             Many(K::kBetween, 4, 249)}),
       5, 500, TGround::kBeyondShare},
      {"a holder's own newcomer is refused", Join({Many(K::kBetween, 1, 250), Many(K::kBetween, 2, 250)}), 1, -1,
       TGround::kBeyondShare},
      {"silent sockets from 8 addresses give way to an office at work",
       Join({Many(K::kYoung, 1, 4), Many(K::kYoung, 2, 4), Many(K::kYoung, 3, 4), Many(K::kYoung, 4, 4),
             Many(K::kYoung, 5, 4), Many(K::kYoung, 6, 4), Many(K::kYoung, 7, 4), Many(K::kYoung, 8, 4),
             Many(K::kWorking, 9, 8)}),
       9, 0, TGround::kBeyondShare},
      {"a flood address at its share is refused",
       Join({Many(K::kYoung, 1, 4), Many(K::kYoung, 2, 4), Many(K::kYoung, 3, 4), Many(K::kWorking, 9, 8)}), 1, -1,
       TGround::kBeyondShare},
      {"the address beyond its share by the most gives way",
       Join({Many(K::kYoung, 1, 5), Many(K::kYoung, 2, 9), Many(K::kPaced, 3, 6)}), 4, 5, TGround::kBeyondShare},
      {"of that address a connection between requests before one just accepted",
       Join({Many(K::kYoung, 1, 5), Many(K::kBetween, 1, 5, 900)}), 2, 5, TGround::kBeyondShare},
      {"an office alone keeps its burst", Many(K::kYoung, 1, 10), 1, -1, TGround::kBeyondShare},
      {"connections at the pace, at work or holding sessions never give way",
       Join({Many(K::kPaced, 1, 10), Many(K::kWorking, 2, 10), Many(K::kSession, 3, 10)}), 4, -1,
       TGround::kBeyondShare},
  };
  // Scratch and picks are kept across rows; each row looks only at what its own RankForRoom call
  // left in picks.
  TRoomScratch scratch;
  std::vector<TPick> picks;
  for (const TRoomRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<int, int> held;
    // Counts per address are taken over the whole row first, because every entry carries its
    // address's total.
    for (const auto& connection : row.open) ++held[std::get<1>(connection)];
    std::vector<TEntry> entries;
    for (const auto& [kind, address, key] : row.open)
      entries.push_back({{kind, key}, static_cast<uintptr_t>(address), entries.size(), held[address]});
    TRoomFound found;
    RankForRoom(entries, static_cast<uintptr_t>(row.newcomer), 16, scratch, picks, &found);
    int counted = 0;
    for (int n : found.counts) counted += n;
    // The counts in found must add up to the number of entries, whether or not a pick is made.
    EXPECT_EQ(counted, static_cast<int>(entries.size()));
    if (row.first < 0) {
      // The message is built only on failure, when picks is not empty, so front() is valid there.
      EXPECT_TRUE(picks.empty()) << "first pick " << picks.front().index;
      continue;
    }
    ASSERT_FALSE(picks.empty());
    EXPECT_EQ(picks.front().index, static_cast<size_t>(row.first));
    EXPECT_EQ(static_cast<int>(picks.front().ground), static_cast<int>(row.ground));
  }
}

}  // namespace
}  // namespace kuvo::standing
