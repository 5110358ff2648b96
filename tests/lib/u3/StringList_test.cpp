/*
 * Exercises the string list types: a sorted list with case-insensitive lookup and duplicate
 * handling, name=value lines and text splitting, objects that move with their strings, and the
 * locked global list under several threads. The thread tests rely on each call taking the list's
 * lock, and on WithLock and SetSorted holding it across several steps.
 */
#include "StringList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "Errors.h"

namespace kuvo {
namespace {

TEST(StringsListTest, SortedListFindsAndIgnoresDuplicates) {
  TStringList list;
  list.SetSorted(true);
  list.Add("b");
  list.Add("A");
  list.Add("c");
  // After sorting the list is A, b, c, so "B" matches "b" and Add returns that existing index, 1,
  // instead of inserting.
  EXPECT_EQ(list.Add("B"), 1);  // case-insensitive duplicate is ignored
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Strings(0), "A");
  EXPECT_EQ(list.IndexOf("C"), 2);
  int index = -1;
  // "bb" is absent, but Find still sets index to where it would be inserted, after "b", which is
  // 2.
  EXPECT_FALSE(list.Find("bb", index));
  EXPECT_EQ(index, 2);
  list.SetDuplicates(TDuplicates::dupError);
  EXPECT_THROW(list.Add("a"), EListError);
}

TEST(StringsListTest, NameValuesAndText) {
  TStringListExt list;
  // Lines may end in CR LF, a lone LF or a lone CR; all three split, giving four lines.
  list.SetText("formid=1\r\nlanguage=en\nempty=\rlast");
  EXPECT_EQ(list.Count(), 4);
  EXPECT_EQ(list.Values("LANGUAGE"), "en");
  EXPECT_EQ(list.Names(0), "formid");
  // A line with no '=' has no value, so "last" gives an empty string, while Values above matched
  // "language" regardless of case.
  EXPECT_EQ(list.Values("last"), "");
  list.SetValues("formid", "2");
  EXPECT_EQ(list.Strings(0), "formid=2");
  // Text joins with CR LF and ends with one, whatever separators the input used.
  EXPECT_EQ(list.Text(), "formid=2\r\nlanguage=en\r\nempty=\r\nlast\r\n");
  EXPECT_THROW(list.Strings(4), EListError);
}

TEST(StringsListTest, ObjectsTravelWithTheirStrings) {
  TStringList list;
  list.AddObject("z", std::make_shared<int>(26));
  list.AddObject("a", std::make_shared<int>(1));
  // Sort moves each object with its string, so the object holding 1 follows "a" to index 0.
  list.Sort();
  EXPECT_EQ(*std::static_pointer_cast<int>(list.Objects(0)), 1);
  list.Exchange(0, 1);
  EXPECT_EQ(list.Strings(0), "z");
}

TEST(StringsGlobalListTest, ConcurrentAddsToSortedListKeepEveryEntry) {
  TGlobalStringList list;
  list.SetSorted(true);
  list.SetDuplicates(TDuplicates::dupAccept);
  std::vector<std::thread> threads;
  // 8 threads times 500 adds give 4000 distinct entries; dupAccept keeps all, and the IndexOf
  // calls read while other threads insert.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        list.Add(std::to_string(t) + "-" + std::to_string(i));
        if (i % 50 == 0) list.IndexOf("3-3");
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(list.Count(), 4000);
  for (int i = 1; i < list.Count(); ++i) EXPECT_LE(list.Strings(i - 1), list.Strings(i));
}

TEST(StringsGlobalListTest, CompoundLookUpThenAdd) {
  TGlobalStringList cache;
  cache.SetSorted(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        cache.WithLock([&] {
          if (cache.IndexOf("key" + std::to_string(i)) < 0) cache.Add("key" + std::to_string(i));
        });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.Count(), 200);
}

// Sorting is switched on in one step under the list's lock: an entry added
// by another thread right after the entries were sorted, but before the list
// counts as sorted, would stay out of order for good.
class TSortHookList : public TGlobalStringList {
 public:
  std::function<void()> after_sort;
  void Sort() override {
    TGlobalStringList::Sort();
    if (after_sort) after_sort();
  }
};

TEST(StringsGlobalListTest, SettersHoldTheListLock) {
  TSortHookList list;
  list.Add("c");
  list.Add("a");
  std::atomic<bool> added{false};
  std::thread adder;
  // Runs inside Sort; the adder starts there so it races for the lock, and the loop waits at most
  // 100 times 2 ms for it to finish.
  list.after_sort = [&] {
    adder = std::thread([&] {
      list.Add("b");
      added = true;
    });
    // Room for the other thread to slip in; it cannot while the lock is held.
    for (int i = 0; i < 100 && !added; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  // SetSorted sorts and marks the list sorted before it lets go of the lock, so the adder's Add
  // waits and then inserts "b" in order.
  list.SetSorted(true);
  // The adder may stay blocked until SetSorted returns, so it is joined only now.
  adder.join();
  EXPECT_TRUE(list.Sorted());
  EXPECT_EQ(list.Text(), "a\r\nb\r\nc\r\n");
}

}  // namespace
}  // namespace kuvo
