/*
 * Tests TVarList, a list of named Variant values. Lookups ignore case and return the first
 * matching entry, and SetValue changes only an existing entry. Values read out remain valid after
 * Clear, array bounds survive storage, and index access outside the list raises EListError.
 */
#include "VarList.h"

#include <gtest/gtest.h>

#include "Errors.h"

namespace kuvo {
namespace {

TEST(VarListTest, MissingNameGivesUnassignedAndChangesNothing) {
  TVarList list;
  list.Add("A", Variant(int32_t{1}));
  // A missing name reads as an empty Variant.
  EXPECT_TRUE(list.GetValue("B").IsEmpty());
  list.SetValue("B", Variant(int32_t{2}));  // no entry is added
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.IndexOf("B"), -1);
}

TEST(VarListTest, NamesIgnoreCaseAndTheFirstEntryWins) {
  TVarList list;
  EXPECT_EQ(list.Add("Name", Variant(int32_t{1})), 0);
  EXPECT_EQ(list.Add("NAME", Variant(int32_t{2})), 1);  // Add never replaces
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Names(1), "NAME");
  EXPECT_EQ(list.GetValue("name"), Variant(int32_t{1}));
  EXPECT_EQ(list.GetValue("NAME"), Variant(int32_t{1}));
  list.SetValue("nAmE", Variant("x"));  // replaces the first only
  EXPECT_EQ(list.Objects(0).Value(), Variant("x"));
  EXPECT_EQ(list.Objects(1).Value(), Variant(int32_t{2}));
}

TEST(VarListTest, ValuesReadBeforeClearStayValid) {
  TVarList list;
  list.Add("A", Variant("alpha"));
  list.Add("B", Variant::Array({Variant(int32_t{1})}));
  list.Add("C", Variant(true));
  Variant a = list.GetValue("a");
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(a, Variant("alpha"));
}

TEST(VarListTest, ArrayKeepsBoundsAndElements) {
  TVarList list;
  // A low bound of 1 with three elements gives a high bound of 3, and Element(2) is the second
  // element, "t".
  list.Add("Arr", Variant::Array({Variant(int32_t{7}), Variant("t"), Variant(false)}, 1));
  Variant back = list.GetValue("ARR");
  ASSERT_TRUE(back.IsArray());
  EXPECT_EQ(back.ArrayLowBound(), 1);
  EXPECT_EQ(back.ArrayHighBound(), 3);
  EXPECT_EQ(back.Element(2), Variant("t"));
}

TEST(VarListTest, IndexOutsideTheListRaises) {
  TVarList list;
  list.Add("A", Variant());
  EXPECT_THROW(list.Names(1), EListError);
  EXPECT_THROW(list.Objects(-1), EListError);
  // A bad index raises and the entry stays, so Delete(0) still finds one to remove.
  EXPECT_THROW(list.Delete(3), EListError);
  list.Delete(0);
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
}  // namespace kuvo
