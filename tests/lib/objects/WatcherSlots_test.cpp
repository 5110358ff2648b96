// Watcher entries kept by their numbers: a stale number or another watcher's
// number drops nothing, numbers are used again, and an object that goes
// tells the numbered watchers too, once each.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "o3Object.h"

namespace kuvo {
namespace {

struct TSlotWatcher final : IO3ObjectWatcher {
  int heard = 0;
  void WatchedObjectGone(To3Object&) override { ++heard; }
};

TEST(WatcherSlots, NumbersDropOnlyTheirOwnEntry) {
  TO3WatcherList list;
  TSlotWatcher a, b, c;
  const uint32_t sa = list.AddSlot(&a);
  const uint32_t sb = list.AddSlot(&b);
  list.Add(&c);
  list.RemoveSlot(sa, &b);  // not b's number
  list.RemoveSlot(99, &a);  // no such number
  list.RemoveSlot(sa, &a);
  list.RemoveSlot(sa, &a);  // twice: nothing more
  EXPECT_FALSE(list.Empty());
  const uint32_t sc = list.AddSlot(&c);
  EXPECT_EQ(sc, sa) << "a dropped number is used again";
  std::vector<IO3ObjectWatcher*> taken = list.Take();
  EXPECT_EQ(taken, (std::vector<IO3ObjectWatcher*>{&c, &c, &b}));
  EXPECT_TRUE(list.Empty());
  list.RemoveSlot(sb, &b);  // stale after Take
  EXPECT_TRUE(list.Empty());
}

TEST(WatcherSlots, EveryDroppedNumberComesBackOnce) {
  TO3WatcherList list;
  std::vector<TSlotWatcher> watchers(20);
  std::vector<uint32_t> slots;
  for (TSlotWatcher& w : watchers) slots.push_back(list.AddSlot(&w));
  std::set<uint32_t> dropped;
  for (size_t i = 3; i < watchers.size(); i += 4) {
    list.RemoveSlot(slots[i], &watchers[i]);
    list.RemoveSlot(slots[i], &watchers[i]);  // a stale number of a free entry
    dropped.insert(slots[i]);
  }
  TSlotWatcher late;
  std::set<uint32_t> reused;
  for (size_t n = 0; n < dropped.size(); ++n) reused.insert(list.AddSlot(&late));
  EXPECT_EQ(reused, dropped);
  EXPECT_EQ(list.AddSlot(&late), watchers.size()) << "no free number is left";
  const std::vector<IO3ObjectWatcher*> taken = list.Take();
  EXPECT_EQ(taken.size(), watchers.size() + 1);
  EXPECT_EQ(std::count(taken.begin(), taken.end(), &late), static_cast<long>(dropped.size()) + 1);
}

TEST(WatcherSlots, AnObjectThatGoesTellsNumberedWatchers) {
  auto object = std::make_unique<To3Object>();
  TSlotWatcher kept, dropped;
  object->AddWatcherSlot(&kept);
  const uint32_t slot = object->AddWatcherSlot(&dropped);
  object->RemoveWatcherSlot(slot, &dropped);
  object.reset();
  EXPECT_EQ(kept.heard, 1);
  EXPECT_EQ(dropped.heard, 0);
}

}  // namespace
}  // namespace kuvo
