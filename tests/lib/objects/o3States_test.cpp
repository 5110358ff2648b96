// Designated states: the joint "CH/LI" entry, checks in party and summary
// lists, recounts after loading, and whole-code matching.
#include "o3States.h"

#include <gtest/gtest.h>

#include <string>

#include "o3Application.h"
#include "o3Stream.h"
#include "o3Xml.h"

namespace kuvo {
namespace {

// Creates a child named "state" inside the list and returns it, so a test can check that entry
// after the list has merged or checked it.
To3State* AddState(To3StatesList& list, std::string_view code, bool checked) {
  auto* s = To3Object::CreateNamed<To3State>(list, "state");
  s->SetStateCode(code);
  s->SetChecked(checked);
  return s;
}

// An application holding a "states" object whose first child is a "stateslist". The tests below
// expect a loaded statesid 0 to fill this child instead of adding a new one.
struct TStatesFixture {
  TStatesFixture() {
    states = To3Object::CreateNamed<To3States>(app, "states");
    tmpl = To3Object::CreateNamed<To3StatesTemplate>(*states, "stateslist");
  }
  To3Application app;
  To3States* states = nullptr;
  To3StatesTemplate* tmpl = nullptr;
};

// Three loaded entries become two, because CH and LI are both checked. Saving to XML splits the
// joint entry back into separate CH and LI entries.
TEST(o3States, ChAndLiMergeOnLoadAndSplitOnSave) {
  TStatesFixture f;
  const std::string xml =
      "<states><stateslist statesid=\"1\" statestype=\"0\">"
      "<state statecode=\"DE\" checked=\"false\"/><state statecode=\"CH\" checked=\"true\"/>"
      "<state statecode=\"LI\" checked=\"true\"/></stateslist></states>";
  LoadObjectXml(*f.states, xml, true);
  To3StatesList* party = nullptr;
  for (To3Object* c : f.states->Children())
    if (auto* l = dynamic_cast<To3StatesList*>(c); l && l->StatesID() == 1) party = l;
  ASSERT_NE(party, nullptr);
  ASSERT_EQ(party->ChildCount(), 2);
  EXPECT_EQ(static_cast<To3State*>(party->GetChild(0))->StateCode(), "DE");
  EXPECT_EQ(static_cast<To3State*>(party->GetChild(1))->StateCode(), "CH/LI");
  // In the code list each code is preceded by one space. In the checked list each code is wrapped
  // in a space on both sides, so two checked codes read " AT  BE ".
  EXPECT_EQ(party->StateCodes(), " DE CH/LI");
  EXPECT_EQ(party->CheckedCodes(), " CH/LI ");
  EXPECT_EQ(party->CheckedCount(), 1);
  const std::string out = SaveObjectXml(*party, "stateslist", true);
  EXPECT_NE(out.find("statecode=\"DE\""), std::string::npos) << out;
  EXPECT_NE(out.find("statecode=\"CH\""), std::string::npos) << out;
  EXPECT_NE(out.find("statecode=\"LI\""), std::string::npos) << out;
  EXPECT_EQ(out.find("CH/LI"), std::string::npos) << out;
  // The tree stream keeps the joint entry.
  auto read = ReadTreeStream<To3StatesList>(WriteTreeStream(*party));
  EXPECT_EQ(read->ChildCount(), 2);
  EXPECT_EQ(read->StateCodes(), " DE CH/LI");
}

// Without an LI entry to pair with, MergeStates leaves CH as it is. The test also expects that CH
// appears in neither code list.
TEST(o3States, ALoneChStaysAsItIs) {
  To3StatesList list;
  list.SetStatesID(1);
  AddState(list, "CH", true);
  AddState(list, "FR", false);
  list.MergeStates();
  EXPECT_EQ(static_cast<To3State*>(list.GetChild(0))->StateCode(), "CH");
  EXPECT_EQ(list.StateCodes(), " FR");
  EXPECT_EQ(list.CheckedCodes(), "");
}

// The summary (statesid 0) holds AT and BE, and the party lists 1 and 2 each check AT. After
// loading, the summary's AT counts two checks, one for each party list.
TEST(o3States, SummaryCountsEveryPartyList) {
  TStatesFixture f;
  const std::string xml =
      "<states><stateslist statesid=\"0\" statestype=\"2\"><state statecode=\"AT\"/><state statecode=\"BE\"/>"
      "</stateslist>"
      "<stateslist statesid=\"1\" statestype=\"2\"><state statecode=\"AT\" checked=\"true\"/></stateslist>"
      "<stateslist statesid=\"2\" statestype=\"2\"><state statecode=\"AT\" checked=\"true\"/></stateslist>"
      "</states>";
  LoadObjectXml(*f.states, xml, true);
  To3StatesList* summary = nullptr;
  for (To3Object* c : f.states->Children())
    if (auto* l = dynamic_cast<To3StatesList*>(c); l && l->StatesID() == 0) summary = l;
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(f.states->ChildCount(), 3);
  // The lookup is expected to ignore case: "at" finds AT.
  To3State* at = summary->FindState("at");
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->CheckCount(), 2);
  summary->CheckState("AT", true);  // the summary's own check
  summary->CheckState("AT", false);
  // Sets a known starting point after the summary's own check and uncheck: two checks, shown as
  // checked.
  at->SetCheckCount(2);
  at->SetChecked(true);
  const int count = summary->CheckedCount();
  // Each uncheck lowers the count by one. Going from 2 to 1 keeps AT checked and leaves
  // CheckedCount as it was; going from 1 to 0 clears it and lowers CheckedCount by one.
  summary->CheckState("AT", false);
  EXPECT_TRUE(at->Checked()) << "still checked by another list";
  EXPECT_EQ(summary->CheckedCount(), count);
  summary->CheckState("AT", false);
  EXPECT_FALSE(at->Checked());
  EXPECT_EQ(summary->CheckedCount(), count - 1);
}

// Codes are whole codes: a part of a code, a longer code or a code of the
// wrong length is not matched, and a checked list of "CHE" is no "CH".
TEST(o3States, CodesMatchOnlyAsWholeCodes) {
  // Matching ignores case ("ch/li" finds "CH/LI"), but CH alone is only part of the joint code and
  // so does not match.
  EXPECT_TRUE(StateCodeListHolds(" DE CH/LI", "ch/li"));
  EXPECT_FALSE(StateCodeListHolds(" DE CH/LI", "CH"));
  EXPECT_FALSE(StateCodeListHolds(" DE CH/LI", "C"));
  EXPECT_FALSE(StateCodeListHolds(" DEU ", "DE"));
  // An empty code matches nothing, even though the list contains spaces.
  EXPECT_FALSE(StateCodeListHolds(" DE ", ""));
  To3StatesList list;
  list.SetStatesID(1);
  To3State* de = AddState(list, "DE", false);
  AddState(list, "DEU", false);
  EXPECT_EQ(list.FindState("D"), nullptr);
  EXPECT_EQ(list.FindState("DEUX"), nullptr);
  // Checking DEU first puts " DEU " into the checked list. A plain substring search for DE would
  // then treat DE as already present and skip adding it.
  list.CheckState("DEU", true);
  list.CheckState("DE", true);
  EXPECT_TRUE(de->Checked());
  EXPECT_EQ(list.CheckedCodes(), " DEU  DE ") << "DE was listed although DEU held it as a part";
  list.CheckState("DE", false);
  EXPECT_EQ(list.CheckedCodes(), " DEU ") << "unchecking DE keeps DEU";
  // An unknown code changes nothing but still notifies.
  const int before = list.CheckedCount();
  list.CheckState("XX", true);
  EXPECT_EQ(list.CheckedCount(), before);
}

TEST(o3States, CheckAllAndSetters) {
  To3StatesList list;
  list.SetStatesID(1);
  AddState(list, "AT", false);
  AddState(list, "BE", true);
  list.CheckAllStates(true, "");
  EXPECT_EQ(list.CheckedCount(), 1);  // only the unchecked one counts
  EXPECT_EQ(list.CheckedCodes(), " AT  BE ");
  list.SetOverlaps(true);
  EXPECT_TRUE(list.Overlaps());
  EXPECT_FALSE(list.IsStatesListEmpty());
  To3States states;
  int changes = 0;
  // The handler counts only data-source-changed notifications. Setting the same date a second time
  // is expected not to notify again.
  states.SetOwnChangeEvent([&changes](To3Object*, uint8_t op) { changes += op == kO3DataSourceChanged; });
  states.SetStatesDate(45000);
  states.SetStatesDate(45000);
  EXPECT_EQ(changes, 1);
}

TEST(o3States, StatesIdZeroFillsTheSummaryItself) {
  TStatesFixture f;
  // Loading statesid 0 twice keeps one child, while a nonzero id adds a list next to it.
  LoadObjectXml(*f.states, "<states><stateslist statesid=\"0\" statestype=\"0\"/></states>", true);
  EXPECT_EQ(f.states->ChildCount(), 1);
  LoadObjectXml(*f.states, "<states><stateslist statesid=\"0\" statestype=\"0\"/></states>", true);
  EXPECT_EQ(f.states->ChildCount(), 1);
  LoadObjectXml(*f.states, "<states><stateslist statesid=\"3\" statestype=\"0\"/></states>", true);
  EXPECT_EQ(f.states->ChildCount(), 2);
}

}  // namespace
}  // namespace kuvo
