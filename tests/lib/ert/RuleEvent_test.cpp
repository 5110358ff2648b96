// Rule events and client values: applying INPUT to the tree, collecting the
// values and names of a subtree, refreshing managers and sending computed
// values to the client, through a real session.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ServerUser.h"
#include "Settings.h"
#include "TempDir.h"
#include "VarList.h"
#include "ertEvents.h"
#include "ertFactory.h"
#include "ertTestSupport.h"
#include "o3Application.h"
#include "o3Classes.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Pages.h"

namespace kuvo {
namespace {

using test::Row;
using test::TLogLines;

To3Field* Field(To3Object& parent, const std::string& name, const std::string& control, const std::string& type) {
  auto* f = To3Object::CreateNamed<To3Field>(parent, name);
  f->SetControlName(control);
  f->SetControlType(type);
  return f;
}

TGUIValueRecord Received(const std::string& control, const std::string& property, const std::string& value) {
  return {control, property, value, true};
}

class RuleEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the executable into the temporary directory, so any file found relative to it lands
    // there; the rule-file tests put config/kuvoport.conf there the same way.
    SetExeNameForTesting(dir / "bin/kuvoport");
    user = std::make_shared<TServerUser>();
    app = To3Application::Create();
    page = To3Object::CreateNamed<To3Entity>(*app, "page");
    edit = Field(*page, "name", "edName", "Te3_Edit");
    check = Field(*page, "agree", "chkAgree", "Te3_CheckBox");
    // This field hangs directly under the application, outside the page. It is found only when a
    // search is not limited to the current object.
    other = Field(*app, "elsewhere", "edOther", "Te3_Edit");
    // The page is the current object. ApplyGUIValues with currentOnly set, and the
    // current-instance check of SendRulePropertyToGUI, both depend on this choice.
    app->SetCurrentObject(page);
    // The factory is built over the session user and the application. Both must outlive it, which
    // is why TearDown releases it first.
    factory = std::make_unique<TERTFactory>(user.get(), app.get());
    factory->Engine().SetLog(log.Sink());
    factory->Engine().SetLogLevel(nullptr);  // the captured log takes every level
  }
  void TearDown() override {
    // The factory goes before the executable name is cleared and while user and app still exist.
    // The mapping test shows that releasing it also drops the handlers it registered with the
    // user.
    factory.reset();
    SetExeNameForTesting("");
  }
  // Builds an event with one record per (control, property) pair. Each record starts with an empty
  // value and Received false, which is what OnRuleEvent later fills in. The factory's event list
  // owns the event; the returned pointer stays valid only while the factory lives.
  TERTEvent* AddEvent(const std::string& name, std::vector<std::pair<std::string, std::string>> values) {
    auto event = std::make_unique<TERTEvent>();
    event->EventName = name;
    for (auto& [control, property] : values) event->Values.push_back({control, property, "", false});
    return factory->Events().Add(std::move(event));
  }

  // Members are destroyed in reverse order, so the temporary directory outlives everything else
  // and the factory, declared last, goes before app and user.
  test::TempDir dir;
  std::shared_ptr<TServerUser> user;
  std::unique_ptr<To3Application> app;
  To3Object* page = nullptr;
  To3Field* edit = nullptr;
  To3Field* check = nullptr;
  To3Field* other = nullptr;
  TLogLines log;
  std::unique_ptr<TERTFactory> factory;
};

// A control the client did not send keeps what the user entered: applying
// it as "" would clear it.
TEST_F(RuleEvent, ValueAbsentFromInputIsNotApplied) {
  edit->SetValue("typed by the user");
  TERTEvent* event = AddEvent("page.OnChange", {{"edName", "Text"}, {"chkAgree", "Checked"}});
  // Only the checkbox is in the input, so of the two records only the second can be applied.
  user->SetInput("chkAgree.Checked", Variant(std::string("true")));
  OnRuleEvent(*user, factory.get(), *event);
  EXPECT_EQ(edit->GetValue(), "typed by the user");
  EXPECT_EQ(check->GetValue(), "true");
  // The record of a control the client did not send keeps Received false and its value stays "",
  // which is what separates "absent" from "sent empty" in the second half.
  EXPECT_FALSE(event->Values[0].Received);
  EXPECT_EQ(event->Values[0].Value, "");
  EXPECT_TRUE(event->Values[1].Received);

  // Sent empty, the empty text is applied.
  user->SetInput("edName.Text", Variant(std::string()));
  // The same event again, now with edName present but empty. The empty text counts as received and
  // replaces the typed value.
  OnRuleEvent(*user, factory.get(), *event);
  EXPECT_EQ(edit->GetValue(), "");
}

TEST_F(RuleEvent, NothingWhileAnEntityIsInitialisedOrWithoutAFactory) {
  TERTEvent* event = AddEvent("page.OnChange", {{"edName", "Text"}});
  user->SetInput("edName.Text", Variant(std::string("new")));
  // While an entity is being initialised the event is skipped as a whole: nothing is applied and
  // one level-4 line is logged.
  app->SetInitializingEntity(true);
  OnRuleEvent(*user, factory.get(), *event);
  EXPECT_EQ(edit->GetValue(), "");
  EXPECT_EQ(log.Count("L4 GUI Event: page.OnChange is skipped bacause initializing new Entity"), 1);
  // With level 4 off the line is not written (nor made).
  factory->Engine().SetLogLevel([] { return 2; });
  // With the level callback returning 2 the level-4 line is suppressed, so the count stays at 1
  // although the event was skipped again.
  OnRuleEvent(*user, factory.get(), *event);
  EXPECT_EQ(log.Count("L4 GUI Event: page.OnChange is skipped bacause initializing new Entity"), 1);
  // Passing nullptr restores the capture of every level for the rest of the test.
  factory->Engine().SetLogLevel(nullptr);
  app->SetInitializingEntity(false);
  // Without a factory the event does nothing, even though initialising is now off.
  OnRuleEvent(*user, nullptr, *event);
  EXPECT_EQ(edit->GetValue(), "");
  // Both obstacles are gone, so the input "new" finally reaches the field.
  OnRuleEvent(*user, factory.get(), *event);
  EXPECT_EQ(edit->GetValue(), "new");
}

TEST_F(RuleEvent, ApplyGUIValuesCases) {
  const struct {
    const char* what;
    std::vector<TGUIValueRecord> values;
    bool currentOnly;
    std::string edit, check, other;
  } cases[] = {
      {"applied", {Received("edName", "Text", "a"), Received("chkAgree", "Checked", "true")}, false, "a", "true", ""},
      {"control names ignore case", {Received("EDNAME", "text", "b")}, false, "b", "", ""},
      {"empty control name", {Received("", "Text", "x")}, false, "", "", ""},
      {"not received", {{"edName", "Text", "x", false}}, false, "", "", ""},
      {"property not mapped", {Received("edName", "Caption", "x")}, false, "", "", ""},
      {"control unknown", {Received("edNone", "Text", "x")}, false, "", "", ""},
      {"outside the current object", {Received("edOther", "Text", "o")}, false, "", "", "o"},
      {"current object only", {Received("edOther", "Text", "o")}, true, "", "", ""},
      {"a value that does not convert is skipped",
       {Received("swSwitch", "On", "maybe"), Received("edName", "Text", "after")}, false, "after", "", ""},
  };
  // Registers a property map for a control type made up for this test, so the last case has a
  // mapped property whose value "maybe" fails to convert.
  RegisterGUIPropertyMap("Te3_TestSwitch", "On=Enabled");
  To3Field* toggle = Field(*page, "switch", "swSwitch", "Te3_TestSwitch");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the three fixture fields are reset between cases; the toggle keeps whatever a case
    // left.
    for (To3Field* f : {edit, check, other}) f->SetValue("");
    // Each case passes the captured sink, so the skipped conversion in the last case is logged
    // exactly once over the whole loop.
    ApplyGUIValues(c.values, *app, c.currentOnly, log.Sink());
    EXPECT_EQ(edit->GetValue(), c.edit);
    EXPECT_EQ(check->GetValue(), c.check);
    EXPECT_EQ(other->GetValue(), c.other);
  }
  // The toggle's Enabled is still true after "maybe" was skipped, and the record after it ("after"
  // into edName) was still applied.
  EXPECT_TRUE(toggle->Enabled());
  EXPECT_EQ(log.Count("L1 GUI value swSwitch.On not applied"), 1);
  // Without a current object nothing happens.
  app->SetCurrentObject(nullptr);
  // edName keeps "after", the value left by the last case, because no current object means no
  // search at all.
  ApplyGUIValues({Received("edName", "Text", "z")}, *app, false);
  EXPECT_EQ(edit->GetValue(), "after");
}

// Counts the searches that start at it.
class TCountingObject : public To3Object {
 public:
  // Counts every search that starts at this object, then searches as the base class does.
  To3Object* FindByControlName(std::string_view controlName) override {
    ++searches;
    return To3Object::FindByControlName(controlName);
  }
  int searches = 0;
};

// Records mmNotes, mmNotes, edName, mmNotes make three searches: the second mmNotes reuses the
// control just found, edName forces a new search, and the fourth mmNotes must search again because
// the previous record named another control.
TEST_F(RuleEvent, ConsecutiveRecordsOfOneControlSearchOnce) {
  auto* counting = app->Adopt(std::make_unique<TCountingObject>());
  Field(*counting, "memo", "mmNotes", "Te3_Memo");
  app->SetCurrentObject(counting);
  ApplyGUIValues({Received("mmNotes", "LinesString", "1"), Received("mmNotes", "LinesString", "2"),
                  Received("edName", "Text", "3"), Received("mmNotes", "LinesString", "4")},
                 *app, false);
  EXPECT_EQ(counting->searches, 3);
  // Both searches for mmNotes reach the same field, and the last record ("4") wins.
  EXPECT_EQ(counting->GetChild(0)->GetValue(), "4");
  // edName lies in the page, outside the current object, and is still found because currentOnly is
  // false.
  EXPECT_EQ(edit->GetValue(), "3");
}

TEST_F(RuleEvent, CollectedValuesAndNames) {
  // The combo has both a code ("PT") and a content. Only the code is collected as a value, while
  // the names list gives the combo both Text and Code.
  auto* combo = Field(*page, "country", "cbCountry", "Te3_CComboBox");
  combo->SetValue("PT");
  combo->SetContent("Portugal");
  edit->SetValue("Ann");
  check->SetValue("true");
  auto* coll = To3Object::CreateNamed<To3Collection>(*page, "persons");
  auto* item = To3Object::CreateNamed<To3CollectionItem>(*coll, "person");
  Field(*item, "surname", "edSurname", "Te3_Edit");
  // Two clones join the template item in the collection. Only the selected clone contributes, so
  // one edSurname line appears, carrying "second".
  To3Object* first = item->Clone(coll, nullptr);
  To3Object* second = item->Clone(coll, nullptr);
  first->GetChild(0)->SetValue("first");
  second->GetChild(0)->SetValue("second");
  coll->SetSelectedItem(second);
  // A rule property shown in the client comes after the object's own lines.
  auto row = Row("enable", "Enabled", kErtBoolean);
  row->GUIProperty = "Enabled";
  TertProperty* enabled = factory->Engine().NewProperty("name.enable");
  enabled->PropertyName_ = "enable";
  enabled->ControlName = "edName";
  enabled->ControlProperty = "Enabled";
  enabled->MappingRow = row.get();
  enabled->Value = Variant(false);
  // Binding attaches the rule property to the edit field. Its value is collected right after the
  // field's own edName.Text, yet GetGUIValueNames leaves it out.
  enabled->BindTo(edit);

  TVarList values;
  CollectGUIValues(page, values);
  std::vector<std::string> got;
  // Each entry is rendered as "name=value" so the whole order can be compared in one expectation.
  for (int i = 0; i < values.Count(); ++i) got.push_back(values.Names(i) + "=" + VarToStr(values.Objects(i).Value()));
  EXPECT_EQ(got, (std::vector<std::string>{"edName.Text=Ann", "edName.Enabled=false", "chkAgree.Checked=true",
                                           "cbCountry.Code=PT", "edSurname.Text=second"}));
  EXPECT_EQ(GetGUIValueNames(page), (std::vector<std::string>{"edName.Text", "chkAgree.Checked", "cbCountry.Text",
                                                              "cbCountry.Code", "edSurname.Text"}));
  TVarList none;
  // A null subtree is accepted: nothing is collected and no names are returned.
  CollectGUIValues(nullptr, none);
  EXPECT_EQ(none.Count(), 0);
  EXPECT_TRUE(GetGUIValueNames(nullptr).empty());
  // Undoes the binding on both sides, the field's rule-property list and the property's bound
  // object, before the fixture tears the tree and the engine down.
  enabled->BoundObject()->RemoveRuleProperty(enabled);
  enabled->SetBoundObject(nullptr);
}

class TRecordingManager : public TCustomManager {
 public:
  // Records the name of each object refreshed, in call order.
  void Refresh(To3Object* object) override { refreshed.push_back(object->Name()); }
  std::vector<std::string> refreshed;
};

TEST_F(RuleEvent, ManagersRefreshTheirObjectsOnly) {
  TRecordingManager manager;
  auto* panel = To3Object::CreateNamed<To3Object>(*page, "panel");
  // "inside" has no manager of its own; its parent's manager is called for the parent only.
  To3Object::CreateNamed<To3Object>(*panel, "inside");
  panel->SetManager(&manager);
  auto* plain = To3Object::CreateNamed<To3Object>(*page, "plain");
  auto* deep = To3Object::CreateNamed<To3Object>(*plain, "deep");
  deep->SetManager(&manager);
  check->SetManager(&manager);
  RefreshObjectManagers(app.get());
  // The order follows the tree: "agree" was created in SetUp, before "panel". "deep" is reached
  // below "plain", which has no manager, so the walk does not stop at objects without one.
  EXPECT_EQ(manager.refreshed, (std::vector<std::string>{"agree", "panel", "deep"}));
  // A null root is accepted and does nothing.
  RefreshObjectManagers(nullptr);
}

TEST_F(RuleEvent, SendingOneRuleValue) {
  // A row with a GUI property is shown in the client; "hidden" below has none, and that alone
  // stops the send.
  auto row = Row("value", "Value", kErtString);
  row->GUIProperty = "Text";
  auto hidden = Row("value", "Value", kErtString);  // not shown in the client
  auto* coll = To3Object::CreateNamed<To3Collection>(*app, "persons");
  auto* item = To3Object::CreateNamed<To3CollectionItem>(*coll, "person");
  To3Object* inTemplate = Field(*item, "surname", "edSurname", "Te3_Edit");
  To3Object* shown = item->Clone(coll, nullptr);
  To3Object* sibling = item->Clone(coll, nullptr);
  const struct {
    const char* what;
    To3Object* bound;
    To3Object* owner;
    const TERTHelperItem* mapping;
    Variant value;
    std::string control;
    bool sent;
    std::string logged;
  } cases[] = {
      {"sent", edit, nullptr, row.get(), Variant(std::string("v")), "edName", true,
       "L4 Save GUI value: \"v\" GUIID: edName.Text Element: p"},
      {"no row", edit, nullptr, nullptr, Variant(std::string("v")), "edName", false, ""},
      {"not shown", edit, nullptr, hidden.get(), Variant(std::string("v")), "edName", false, ""},
      {"owned by a collection", edit, coll, row.get(), Variant(std::string("v")), "edName", false, ""},
      {"owned by a collection item", edit, item, row.get(), Variant(std::string("v")), "edName", false, ""},
      {"no object", nullptr, nullptr, row.get(), Variant(std::string("v")), "edName", false,
       "L4 Saving Break in GUI: p(edName.Text), doesn't exist in BO tree"},
      {"template", inTemplate, nullptr, row.get(), Variant(std::string("v")), "edSurname", false,
       "L4 Saving Break in GUI: p(edSurname.Text) this is child of template"},
      {"current instance", shown->GetChild(0), nullptr, row.get(), Variant(std::string("v")), "edSurname", true, ""},
      {"sibling instance", sibling->GetChild(0), nullptr, row.get(), Variant(std::string("v")), "edSurname", false, ""},
      {"empty", edit, nullptr, row.get(), Variant(), "edName", false,
       "L2 Trying to save Empty Value in GUI pr: edName.Text"},
      {"no control name", edit, nullptr, row.get(), Variant(std::string("v")), "", false, ""},
  };
  // The shown clone's field is current, which is what separates the "current instance" case (sent)
  // from the "sibling instance" case (not sent).
  app->SetCurrentObject(shown->GetChild(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh engine and its own log, so an expected line can be counted exactly
    // once per case.
    TertEngine engine;
    TLogLines lines;
    engine.SetLog(lines.Sink());
    TertProperty* p = engine.NewProperty("p");
    p->SetBoundObject(c.bound);
    p->SetOwnerObject(c.owner);
    p->MappingRow = c.mapping;
    p->Value = c.value;
    p->ControlName = c.control;
    p->ControlProperty = "Text";
    // Cleared per case, so the count below reflects this single send only.
    user->Output().Clear();
    SendRulePropertyToGUI(*p, user.get(), app.get());
    EXPECT_EQ(user->Output().Count(), c.sent ? 1 : 0);
    if (c.sent) {
      // The value is stored under "<control>.Text", the control name and the ControlProperty
      // joined by a dot.
      EXPECT_EQ(user->Output().GetValue(c.control + ".Text"), Variant(std::string("v")));
    }
    if (!c.logged.empty()) {
      EXPECT_EQ(lines.Count(c.logged), 1) << testing::PrintToString(lines.lines);
    }
  }
}

TEST_F(RuleEvent, MappingBindsClientEventsToHandlers) {
  TERTEvent* event = AddEvent("page.OnChange", {{"edName", "Text"}, {"chkAgree", "Checked"}});
  AddEvent("Other.OnClick", {});
  // For each event the output gets two entries, in event order: the event name mapped to its
  // callback name, then "Client._EventFunction" with the callback and its value list. Two events
  // therefore give four entries.
  factory->MapGuiEvents();
  EXPECT_EQ(log.Count("L4 Mapping GUI Events ..."), 1);
  TVarList& out = user->Output();
  EXPECT_EQ(out.GetValue("page.OnChange"), Variant(std::string("page_OnChange")));
  EXPECT_EQ(out.GetValue("Other.OnClick"), Variant(std::string("Other_OnClick")));
  ASSERT_EQ(out.Count(), 4);
  EXPECT_EQ(out.Names(1), "Client._EventFunction");
  // The value list is each record's "control.property" followed by CRLF: "edName.Text" and
  // "chkAgree.Checked" give the string shown. An event without records gives "".
  EXPECT_EQ(out.Objects(1).Value(), Variant::Array({Variant(std::string("page_OnChange")),
                                                    Variant(std::string("edName.Text\r\nchkAgree.Checked\r\n"))}));
  EXPECT_EQ(out.Objects(3).Value(),
            Variant::Array({Variant(std::string("Other_OnClick")), Variant(std::string())}));
  // The registered handler applies the event's values.
  const TEventHandler* handler = user->Handlers().Find("page_OnChange");
  ASSERT_NE(handler, nullptr);
  user->SetInput("edName.Text", Variant(std::string("from the client")));
  (*handler)(*user);
  EXPECT_EQ(edit->GetValue(), "from the client");
  // Applying also stores the received value in the event's own record.
  EXPECT_EQ(event->Values[0].Value, "from the client");
  // Freed with the factory.
  factory.reset();
  EXPECT_EQ(user->Handlers().Find("page_OnChange"), nullptr);
}

TEST_F(RuleEvent, EventRecordsRoundTripAndBoundedCounts) {
  TERTEvent event;
  event.EventName = "page.OnChange";
  event.EventText2 = "two";
  event.EventText3 = "three";
  event.Values = {{"edName", "Text", "", false}, {"chkAgree", "Checked", "", false}};
  TQorWriter out;
  // Write then read back. AtEnd confirms the reader consumed exactly the bytes the writer
  // produced.
  event.WriteToStream(out);
  const std::string bytes = out.Data();
  TQorReader in(bytes);
  TERTEvent read;
  read.ReadFromStream(in);
  EXPECT_TRUE(in.AtEnd());
  EXPECT_EQ(read.EventText3, "three");
  ASSERT_EQ(read.Values.size(), 2u);
  EXPECT_EQ(read.Values[1].PropertyName, "Checked");
  // The callback name is the event name with its dot turned into an underscore, so "page.OnChange"
  // becomes "page_OnChange".
  EXPECT_EQ(read.CallbackName(), "page_OnChange");
  // A count beyond what the bytes left can hold is refused before anything
  // is made.
  for (int32_t count : {-1, 1000000, 0x7fffffff}) {
    SCOPED_TRACE(count);
    TQorWriter hostile;
    // Three strings for the event's texts, then the forged record count, then two strings: bytes
    // for at most one record, whatever the count claims.
    for (int i = 0; i < 3; ++i) WriteFilerString(hostile, "e");
    hostile.WriteInteger(count);
    WriteFilerString(hostile, "a");
    WriteFilerString(hostile, "b");
    const std::string h = hostile.Data();
    TQorReader r(h);
    TERTEvent e;
    // Negative, large and maximal counts all end in EReadError, not in an attempt to reserve that
    // many records.
    EXPECT_THROW(e.ReadFromStream(r), EReadError);
  }
}

}  // namespace
}  // namespace kuvo
