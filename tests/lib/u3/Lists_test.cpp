/*
 * Checks the list types through their public calls. A TLList subclass counts change notifications,
 * showing which operations notify and which bypass it, while every operation still range-checks.
 * TArrayList is shown to hold bare pointers whose count can shrink and grow. Class-info macros on
 * two test classes check the inheritance checks by name and by class info.
 */
#include "Lists.h"

#include <gtest/gtest.h>

#include "ClassInfo.h"
#include "Errors.h"

namespace kuvo {
namespace {

// Counts the change notifications of the list.
class TCountingList : public TLList {
 public:
  // Bumped by Notify: lnAdded counts into added, any other action into deleted.
  int added = 0, deleted = 0;

 protected:
  void Notify(intptr_t, TListNotification action) override {
    (action == TListNotification::lnAdded ? added : deleted)++;
  }
};

TEST(ListsTest, RawOperationsBypassNotificationButNotRangeChecks) {
  TCountingList list;
  list.SetCapacity(2);
  EXPECT_EQ(list.AddItem(10), 0);
  EXPECT_EQ(list.AddItem(20), 1);
  ASSERT_EQ(list.Count(), list.Capacity());
  // A full list grows rather than throwing, and AddItem returns the new item's index.
  EXPECT_EQ(list.AddItem(30), 2);  // grows when full
  EXPECT_GE(list.Capacity(), 3);
  list.SetItem(1, 21);
  // Two AddItem calls and a SetItem have run, yet added is still 0: these raw operations skip
  // Notify.
  EXPECT_EQ(list.added, 0);
  list.InsertItem(0, 5);  // through the list's own insert
  EXPECT_EQ(list.added, 1);
  EXPECT_EQ(list.Items(), (std::vector<intptr_t>{5, 10, 21, 30}));
  list.Delete(0);
  EXPECT_EQ(list.deleted, 1);

  // After Delete(0) three items remain, so -1 and 3 fall just outside the valid indices 0..2.
  for (int bad : {-1, 3}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(list.GetItem(bad), EListError);
    EXPECT_THROW(list.SetItem(bad, 1), EListError);
  }
  EXPECT_THROW(list.InsertItem(5, 1), EListError);
  EXPECT_EQ(list.IndexOf(30), 2);
  EXPECT_EQ(list.Remove(99), -1);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  // One notification from Delete(0) plus one for each of the three items Clear removed (10, 21,
  // 30) gives 4.
  EXPECT_EQ(list.deleted, 4);
}

TEST(ListsTest, ArrayListHoldsReferencesOnly) {
  TArrayList array(3);
  ASSERT_EQ(array.GetCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(array.GetItem(i), nullptr);
  TKuvoObject first, second;
  array.SetItem(0, &first);
  array.SetItem(1, &second);
  // Both objects live on the stack, so shrinking must drop the pointer without freeing it.
  array.SetCount(1);
  EXPECT_EQ(array.GetCount(), 1);
  EXPECT_EQ(array.GetItem(0), &first);
  EXPECT_THROW(array.GetItem(1), EListError);
  array.SetCount(2);
  // Growing back yields null, not the pointer that was dropped.
  EXPECT_EQ(array.GetItem(1), nullptr);
  EXPECT_THROW(array.SetCount(-1), EListError);
}

class TAnimal : public TKuvoObject {
  KUVO_CLASS_INFO(TAnimal, TKuvoObject)
};
class TDog : public TAnimal {
  KUVO_CLASS_INFO(TDog, TAnimal)
};

TEST(ListsTest, InheritsFromName) {
  TDog dog;
  const TKuvoObject& asBase = dog;
  struct Case {
    const char* name;
    bool expected;
  } cases[] = {
      {"TDog", true}, {"TAnimal", true}, {"TKuvoObject", true},
      {"tdog", false}, {"TCat", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InheritsFromName(&asBase, c.name), c.expected);
    // The object and its static class info must give the same answer; the match is case sensitive
    // ("tdog" fails) and an empty name never matches.
    EXPECT_EQ(InheritsFromName(&TDog::StaticClassInfo(), c.name), c.expected);
  }
  // A null class info or object answers false instead of being dereferenced.
  EXPECT_FALSE(InheritsFromName(static_cast<const TClassInfo*>(nullptr), "TDog"));
  EXPECT_FALSE(InheritsFromName(static_cast<const TKuvoObject*>(nullptr), "TDog"));
  EXPECT_STREQ(asBase.ClassName(), "TDog");
  EXPECT_TRUE(dog.InheritsFrom(TAnimal::StaticClassInfo()));
  EXPECT_FALSE(TAnimal().InheritsFrom(TDog::StaticClassInfo()));
  EXPECT_TRUE(InheritsFromName(&TArrayList::StaticClassInfo(), "TKuvoObject"));
}

}  // namespace
}  // namespace kuvo
