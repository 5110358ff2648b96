// Pages, validation messages, notes and combo boxes over a collection.
#include "o3Pages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DateUtils.h"
#include "Errors.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Stream.h"
#include "o3Xml.h"

namespace kuvo {
namespace {

// Child names in list order, so a test can check where pages were placed.
std::vector<std::string> Names(const To3Object& parent) {
  std::vector<std::string> out;
  for (const To3Object* c : parent.Children()) out.push_back(c->Name());
  return out;
}

// The index is set after creation, so the parent reorders at the SetPageIndex call.
To3Page* AddPage(To3Object& parent, std::string_view name, int index) {
  auto* page = To3Object::CreateNamed<To3Page>(parent, name);
  page->SetPageIndex(index);
  return page;
}

TEST(o3Page, IndexKeepsTheParentSorted) {
  To3Pages pages;
  AddPage(pages, "a", 0);
  AddPage(pages, "b", 1);
  // A non-page child stays after the pages as they are inserted.
  To3Object::CreateNamed<To3Object>(pages, "other");
  To3Page* c = AddPage(pages, "c", 3);
  EXPECT_EQ(Names(pages), (std::vector<std::string>{"a", "b", "c", "other"}));
  // Index 2 places d between b (1) and c (3).
  To3Page* d = AddPage(pages, "d", 2);
  EXPECT_EQ(Names(pages), (std::vector<std::string>{"a", "b", "d", "c", "other"}));
  // Index -1 moves c ahead of every other page.
  c->SetPageIndex(-1);
  EXPECT_EQ(Names(pages), (std::vector<std::string>{"c", "a", "b", "d", "other"}));
  d->SetName("renamed");
  // ResourceName follows the name: after the rename it reads "renamed".
  EXPECT_EQ(d->ResourceName(), "renamed");
}

TEST(o3Page, VisibleCountTakesOnlyExactPages) {
  class TSubPage : public To3Page {
    KUVO_O3_CLASS(TSubPage, To3Page)
  };
  To3Pages pages;
  AddPage(pages, "a", 0);
  AddPage(pages, "b", 1)->SetVisible(false);
  To3Object::CreateNamed<To3Control>(pages, "control");
  pages.Adopt(std::make_unique<TSubPage>());
  // Only a counts: b is hidden, and the control and the TSubPage instance are not exactly To3Page.
  EXPECT_EQ(pages.GetVisiblePageCount(), 1);
}

TEST(o3Page, StreamAndXml) {
  To3Pages pages;
  To3Page* p = AddPage(pages, "first", 4);
  // A round trip through the tree stream keeps both the page index and the resource name.
  auto read = ReadTreeStream<To3Pages>(WriteTreeStream(pages));
  auto* copy = dynamic_cast<To3Page*>(read->GetChild(0));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->PageIndex(), 4);
  EXPECT_EQ(copy->ResourceName(), "first");
  const std::string xml = SaveObjectXml(*p, "page", false);
  To3Page loaded;
  LoadObjectXml(loaded, xml, false);
  EXPECT_EQ(loaded.PageIndex(), 4);
  // A page index that is not a number loads as 0 without raising.
  LoadObjectXml(loaded, "<page pageindex=\"x\"/>", false);
  EXPECT_EQ(loaded.PageIndex(), 0);
}

TEST(o3Validation, LevelByNameOrdinalOrGreen) {
  const struct {
    const char* text;
    TValidationLevel level;
  } cases[] = {{"vlRed", TValidationLevel::vlRed},   {"VLYELLOW", TValidationLevel::vlYellow},
               {"1", TValidationLevel::vlYellow},    {"2", TValidationLevel::vlRed},
               {"purple", TValidationLevel::vlGreen}, {"7", TValidationLevel::vlGreen},
               {"", TValidationLevel::vlGreen}};
  // Names match ignoring case, "1" and "2" are ordinals, and an unknown name, the ordinal 7 or
  // empty text fall back to vlGreen.
  for (const auto& c : cases) {
    To3Validation v;
    LoadObjectXml(v, std::string("<validation level=\"") + c.text + "\"/>", true);
    EXPECT_EQ(v.Level(), c.level) << c.text;
  }
  To3Object holder;
  auto* v = To3Object::CreateNamed<To3Validation>(holder, "v");
  EXPECT_EQ(v->GetValue(), "false");
  v->SetLevel(TValidationLevel::vlYellow);
  v->SetMessage("Check the claims");
  v->SetPageName("p1");
  // The saved level is written as its name, vlYellow, not as an ordinal.
  EXPECT_NE(SaveObjectXml(*v, "validation", true).find("level=\"vlYellow\""), std::string::npos);
  auto read = ReadTreeStream<To3Object>(WriteTreeStream(holder));
  auto* copy = static_cast<To3Validation*>(read->GetChild(0));
  EXPECT_EQ(copy->Level(), TValidationLevel::vlYellow);
  EXPECT_EQ(copy->Message(), "Check the claims");
  EXPECT_EQ(copy->PageName(), "p1");
}

TEST(o3Validation, FreeingOneTellsTheContainer) {
  To3Application app;
  auto* container = To3Object::CreateNamed<To3Validations>(app, "Validations");
  auto* page = To3Object::CreateNamed<To3Page>(app, "page");
  auto* v = To3Object::CreateNamed<To3Validation>(*page, "v");
  std::vector<uint8_t> ops;
  // Counts only events about the container itself, not about other objects.
  container->SetOwnChangeEvent([&ops, container](To3Object* o, uint8_t op) {
    if (o == container) ops.push_back(op);
  });
  delete v;
  EXPECT_EQ(page->ChildCount(), 0);
  // The validation is no child of the container, yet freeing it tells the container once, with
  // kO3PropertyChanged.
  EXPECT_EQ(ops, std::vector<uint8_t>{kO3PropertyChanged});
}

// A validation freed together with an ancestor (an entity, a page, the
// instances of a hidden collection) tells the container as well, once per
// validation; the whole application going tells nobody.
TEST(o3Validation, FreeingAnAncestorTellsTheContainer) {
  struct Case {
    const char* what;
    int expected;
    std::function<void(To3Application&, To3Object& page)> run;
  } cases[] = {
      {"an entity holding one", 1,
       [](To3Application&, To3Object& page) {
         auto* entity = To3Object::CreateNamed<To3Entity>(page, "e");
         To3Object::CreateNamed<To3Validation>(*entity, "v");
         delete entity;
       }},
      {"a page holding two, one nested", 2,
       [](To3Application&, To3Object& page) {
         To3Object::CreateNamed<To3Validation>(page, "v1");
         auto* entity = To3Object::CreateNamed<To3Entity>(page, "e");
         To3Object::CreateNamed<To3Validation>(*entity, "v2");
         // Frees the page owned by the application; nothing in the loop uses the page pointer
         // after run returns.
         delete &page;
       }},
      {"the instances of a hidden collection", 2,
       [](To3Application& app, To3Object&) {
         auto* coll = To3Object::CreateNamed<To3Collection>(app, "c");
         auto* item = To3Object::CreateNamed<To3CollectionItem>(*coll, "i");
         To3Object::CreateNamed<To3Validation>(*item, "v");
         // Each of the two clones holds a copy of v; hiding the collection gives two tells, so the
         // template's own v is not counted.
         item->Clone(coll, nullptr);
         item->Clone(coll, nullptr);
         coll->SetVisible(false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto app = std::make_unique<To3Application>();
    auto* container = To3Object::CreateNamed<To3Validations>(*app, "Validations");
    auto* page = To3Object::CreateNamed<To3Page>(*app, "page");
    int told = 0;
    container->SetOwnChangeEvent([&told, container](To3Object* o, uint8_t op) {
      if (o == container && op == kO3PropertyChanged) ++told;
    });
    c.run(*app, *page);
    EXPECT_EQ(told, c.expected);
    // One more validation, so that freeing the application has something to report, and told still
    // stays 0.
    To3Object::CreateNamed<To3Validation>(*app, "last");
    told = 0;
    app.reset();
    EXPECT_EQ(told, 0);
  }
}

TEST(o3Validation, TextToBool) {
  // Any letter case of "true" or the digit "1" counts as true.
  for (const char* t : {"TRUE", "true", "True", "1"}) EXPECT_TRUE(TextToBool(t)) << t;
  // Every other text is false, including a leading space, "yes" and "2".
  for (const char* t : {"", "0", "yes", "2", " true", "false"}) EXPECT_FALSE(TextToBool(t)) << t;
}

TEST(o3Notes, EveryNoteTagMakesANewNote) {
  To3Notes notes;
  const std::string xml =
      "<notes><note subject=\"s\" author=\"a\" notetext=\"t\" notedate=\"20240229\"/></notes>";
  LoadObjectXml(notes, xml, true);
  // Loading the same XML twice appends a second note instead of replacing the first.
  LoadObjectXml(notes, xml, true);
  ASSERT_EQ(notes.ChildCount(), 2);
  auto* note = static_cast<To3Note*>(notes.GetChild(0));
  EXPECT_EQ(note->Name(), "note");
  EXPECT_EQ(note->Subject(), "s");
  // notedate is read as year, month and day digits: 20240229 is the leap day 29 February 2024.
  EXPECT_EQ(note->NoteDate(), EncodeDate(2024, 2, 29));
  EXPECT_NE(SaveObjectXml(*note, "note", true).find("notedate=\"20240229\""), std::string::npos);
}

TEST(o3Notes, AnInvalidDateRaises) {
  // 2023 has no 29 February; the others have letters or the wrong length, and each raises
  // EConvertError.
  for (const char* date : {"20230229", "2024xx01", "2024", "abcdefgh"}) {
    To3Note note;
    EXPECT_THROW(LoadObjectXml(note, std::string("<note notedate=\"") + date + "\"/>", true), EConvertError)
        << date;
  }
  To3Note note;
  // An empty date gives 0 without raising.
  LoadObjectXml(note, "<note notedate=\"\"/>", true);
  EXPECT_EQ(note.NoteDate(), 0);
}

struct TComboFixture {
  TComboFixture() {
    list = To3Object::CreateNamed<To3Collection>(app, "applicants");
    auto* a = To3Object::CreateNamed<To3Entity>(*list, "a");
    a->SetContent("Alice");
    // Entities inside the nested collection are listed too, while the To3Field below is no entity
    // and is left out.
    auto* nested = To3Object::CreateNamed<To3Collection>(*list, "inner");
    To3Object::CreateNamed<To3Entity>(*nested, "b")->SetContent("Bob");
    To3Object::CreateNamed<To3Field>(*list, "f")->SetContent("not an entity");
    To3Object::CreateNamed<To3Entity>(*list, "c")->SetContent("Carol");
  }
  To3Application app;
  To3Collection* list = nullptr;
};

TEST(o3Combo, ListsEntitiesInTreeOrder) {
  TComboFixture f;
  auto* combo = To3Object::CreateNamed<To3Combobox>(f.app, "who");
  int refreshed = 0;
  combo->SetOwnChangeEvent([&refreshed, combo](To3Object* o, uint8_t op) {
    if (o == combo && op == kO3AfterAddChild) ++refreshed;
  });
  // Setting the name registers with the collection of that name and refreshes the items once, as
  // the kO3AfterAddChild count shows.
  combo->SetCollectionName("applicants");
  EXPECT_EQ(combo->GetItems(), (std::vector<std::string>{"Alice", "Bob", "Carol"}));
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(combo->RegisteredCollection(), f.list);
}

TEST(o3Combo, SuffixesAndUnregistering) {
  TComboFixture f;
  auto* one = To3Object::CreateNamed<To3Combobox>(f.app, "who");
  auto* two = To3Object::CreateNamed<To3Combobox>(f.app, "who");
  one->SetCollectionName("applicants");
  two->SetCollectionName("applicants");
  // Suffixes count from 0 for the combo boxes registered on the collection.
  EXPECT_EQ(one->ListenerSuffix(), "0");
  EXPECT_EQ(two->ListenerSuffix(), "1");
  ASSERT_EQ(f.list->Listeners().size(), 2u);
  one->SetCollectionName("applicants");  // re-registers under a fresh key
  ASSERT_EQ(f.list->Listeners().size(), 2u);
  EXPECT_EQ(one->ListenerSuffix(), "0");
  // Deleting a combo box unregisters it; the remaining key is its name plus suffix, "who0".
  delete two;
  ASSERT_EQ(f.list->Listeners().size(), 1u);
  EXPECT_EQ(f.list->Listeners()[0].first, "who0");
  // The collection goes first: the combo box forgets it.
  delete f.list;
  EXPECT_EQ(one->RegisteredCollection(), nullptr);
  EXPECT_EQ(one->SourceCollection(), nullptr);
  one->SetCollectionName("applicants");  // nothing left to register with
  EXPECT_EQ(one->RegisteredCollection(), nullptr);
}

TEST(o3Combo, StreamDoesNotRegister) {
  TComboFixture f;
  auto* combo = To3Object::CreateNamed<To3Combobox>(f.app, "who");
  combo->SetCollectionName("applicants");
  To3Object holder;
  auto* loose = To3Object::CreateNamed<To3Combobox>(holder, "x");
  // Loading from XML sets only the collection name and registers with nothing.
  LoadObjectXml(*loose, "<combobox collectionname=\"elsewhere\"/>", true);
  EXPECT_EQ(loose->CollectionName(), "elsewhere");
  auto read = ReadTreeStream<To3Object>(WriteTreeStream(holder));
  auto* copy = static_cast<To3Combobox*>(read->GetChild(0));
  EXPECT_EQ(copy->CollectionName(), "elsewhere");
  // A combo box read back from the stream is not registered either.
  EXPECT_EQ(copy->RegisteredCollection(), nullptr);
}

TEST(o3Page, FindChildByNameIgnoresCase) {
  To3Object parent;
  To3Object::CreateNamed<To3Object>(parent, "Row1");
  EXPECT_EQ(FindChildByName(&parent, "ROW1"), parent.GetChild(0));
  // Only the whole name matches: "row" is a prefix and finds nothing.
  EXPECT_EQ(FindChildByName(&parent, "row"), nullptr);
  To3GridColumn column;
  column.SetControlName("ctl");
  column.SetName("col");
  EXPECT_EQ(column.ControlName(), "");
}

}  // namespace
}  // namespace kuvo

#include "o3Documents.h"
#include "o3Fees.h"
#include "o3States.h"

namespace kuvo {
namespace {

// Every class writes in the structure form what it reads back: a second
// save gives the same text.
TEST(o3Page, StructureFormRoundTripOfTheDomainClasses) {
  // The application stamps the time it is written: both saves see the same.
  SetClockForTesting([] { return EncodeDate(2025, 3, 4) + EncodeTime(5, 6, 7, 0); });
  // Clears the clock override when the test ends, even if an assertion leaves early.
  struct TRestore {
    ~TRestore() { SetClockForTesting(nullptr); }
  } restore;
  To3Application app;
  auto* page = To3Object::CreateNamed<To3Page>(app, "page1");
  page->SetPageIndex(3);
  auto* v = To3Object::CreateNamed<To3Validation>(*page, "v");
  v->SetMessage("m");
  v->SetLevel(TValidationLevel::vlRed);
  auto* notes = To3Object::CreateNamed<To3Notes>(app, "notes");
  auto* note = To3Object::CreateNamed<To3Note>(*notes, "note");
  note->SetSubject("s");
  note->SetNoteDate(EncodeDate(2025, 1, 31));
  auto* fee = To3Object::CreateNamed<To3Fee>(app, "fee");
  fee->SetCode("001");
  fee->SetChecked(true);
  fee->SetFeeSchedule(12.5);
  fee->SetQuantity(3);
  fee->SetReduction(0.1);
  To3Object::CreateNamed<To3FeesCollection>(app, "feegrid");
  auto* list = To3Object::CreateNamed<To3StatesList>(app, "stateslist");
  list->SetStatesID(2);
  auto* s = To3Object::CreateNamed<To3State>(*list, "state");
  s->SetStateCode("FR");
  s->SetChecked(true);
  To3Object::CreateNamed<To3StatesPanel>(app, "statespanel");
  To3Object::CreateNamed<To3CountryPanel>(app, "country");
  auto* dp = To3Object::CreateNamed<To3DocumentPanel>(app, "dp");
  (void)dp;
  auto* vendra = To3Object::CreateNamed<To3DocumentCollectionVendra>(app, "vendra");
  vendra->SetDocumentCode("A B");
  vendra->SetDisableCodesList({"X", "Y"});
  To3Object::CreateNamed<To3DocumentPreviewButton>(app, "preview")->SetFromPageControl("from");
  // Saved once, loaded into a fresh application and saved again; equal text shows that each class
  // reads back what it writes.
  const std::string first = SaveObjectXml(app, "application", false);
  To3Application read;
  LoadObjectXml(read, first, false);
  EXPECT_EQ(SaveObjectXml(read, "application", false), first);
  auto* readFee = dynamic_cast<To3Fee*>(read.FindByName("fee", true));
  ASSERT_NE(readFee, nullptr);
  // Amount is schedule times quantity less the reduction: 12.5 * 3 * 0.9 = 33.75.
  EXPECT_DOUBLE_EQ(readFee->Amount(), 12.5 * 3 * 0.9);
}

}  // namespace
}  // namespace kuvo
