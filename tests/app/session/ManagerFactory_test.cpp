// Which manager each model object gets, the walk over the tree, the start
// passes, and the main window's panes for the pages.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Errors.h"
#include "PaneTestSupport.h"
#include "UserManagers.h"
#include "ValidationsManager.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Documents.h"
#include "o3Fees.h"
#include "o3Pages.h"
#include "o3States.h"

namespace kuvo::test {
namespace {

// SetUp registers a fake creator for each of these eight kinds and TearDown unregisters each, so
// every test starts from and leaves behind the same registry; a kind added here must appear in
// both loops.
const TManagerKind kAllKinds[] = {TManagerKind::kCollection,     TManagerKind::kDocumentCollection,
                                  TManagerKind::kDocumentPanel,  TManagerKind::kCountryPanel,
                                  TManagerKind::kComboBox,       TManagerKind::kFees,
                                  TManagerKind::kGridCollection, TManagerKind::kStatesPanel};

// A manager that remembers its row; the document-collection one derives
// from the collection one, as the real classes do.
class TFakeManager : public TCustomManager {
 public:
  // The stored kind is what KindOf reads back to tell which registry row made an object's manager.
  explicit TFakeManager(TManagerKind kind) : kind_(kind) {}
  TManagerKind Kind() const { return kind_; }

 private:
  TManagerKind kind_;
};
// MakeFake returns this class for the three collection kinds, so a dynamic_cast to it picks out
// collection managers as one group, the way the start-pass test's collection starter does.
class TFakeCollectionManager : public TFakeManager {
 public:
  using TFakeManager::TFakeManager;
};

std::shared_ptr<TCustomManager> MakeFake(TManagerKind kind) {
  if (kind == TManagerKind::kCollection || kind == TManagerKind::kDocumentCollection ||
      kind == TManagerKind::kGridCollection)
    return std::make_shared<TFakeCollectionManager>(kind);
  return std::make_shared<TFakeManager>(kind);
}

// Gives nullopt when the object has no manager (a dynamic_cast of a null pointer is null) or when
// its manager is not one of the fakes.
std::optional<TManagerKind> KindOf(const To3Object* object) {
  if (auto* m = dynamic_cast<TFakeManager*>(object->Manager())) return m->Kind();
  return std::nullopt;
}

class ManagerFactoryTest : public PaneTest {
 protected:
  // The page is added after the creators are registered, and most test objects are made under it.
  void SetUp() override {
    PaneTest::SetUp();
    for (TManagerKind kind : kAllKinds)
      RegisterManagerKind(kind, [kind](TUser&, To3Object&) { return MakeFake(kind); });
    page_ = AddPage("page", "Page");
  }
  void TearDown() override {
    for (TManagerKind kind : kAllKinds) UnregisterManagerKind(kind);
    PaneTest::TearDown();
  }

  // count_ keeps object and control names unique: the third call makes "o3" with control "ctl3".
  // An empty controlType leaves the object without a control type.
  template <class T>
  T* Add(To3Object& parent, const std::string& controlType) {
    auto* object = To3Object::CreateNamed<T>(parent, "o" + std::to_string(++count_));
    object->SetControlName("ctl" + std::to_string(count_));
    object->SetControlType(controlType);
    return object;
  }

  To3Page* page_ = nullptr;
  int count_ = 0;
};

// Classes that are not listed themselves take the row of their nearest listed base:
// To3CollectionPanel resolves to To3Collection, To3Combobox to To3Field, and To3Page and To3Fees
// to To3Object.
TEST_F(ManagerFactoryTest, ManagerClassIsTheMostSpecificListedClass) {
  struct Case {
    std::unique_ptr<To3Object> object;
    const TClassInfo* expected;
  };
  Case cases[] = {
      {std::make_unique<To3Collection>(), &To3Collection::StaticClassInfo()},
      {std::make_unique<To3CollectionPanel>(), &To3Collection::StaticClassInfo()},
      {std::make_unique<To3DocumentCollection>(), &To3DocumentCollection::StaticClassInfo()},
      {std::make_unique<To3DocumentPanel>(), &To3DocumentPanel::StaticClassInfo()},
      {std::make_unique<To3CountryPanel>(), &To3CountryPanel::StaticClassInfo()},
      {std::make_unique<To3Field>(), &To3Field::StaticClassInfo()},
      {std::make_unique<To3Combobox>(), &To3Field::StaticClassInfo()},
      {std::make_unique<To3FeesCollection>(), &To3FeesCollection::StaticClassInfo()},
      {std::make_unique<To3GridCollection>(), &To3GridCollection::StaticClassInfo()},
      {std::make_unique<To3StatesPanel>(), &To3StatesPanel::StaticClassInfo()},
      {std::make_unique<To3Validations>(), &To3Validations::StaticClassInfo()},
      {std::make_unique<To3Page>(), &To3Object::StaticClassInfo()},
      {std::make_unique<To3Fees>(), &To3Object::StaticClassInfo()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object->ClassName());
    EXPECT_EQ(&ManagerClassOf(*c.object), c.expected) << ManagerClassOf(*c.object).name;
  }
}

// Control types match regardless of case, as the spellings te3_collection and TE3_COLLECTION show.
// The three collection rows reject any other control. The panel rows ignore the control type. The
// combo-box row accepts the checked variant and the short "te3_combo". A fee collection gets a
// manager only under a page, even through a plain object in between.
TEST_F(ManagerFactoryTest, EachRowByClassAndControlType) {
  struct Case {
    const char* name;
    To3Object* object;
    std::optional<TManagerKind> kind;
  };
  // This object sits directly under the application, outside every page, so a fee collection under
  // it gets no manager.
  auto* offPage = To3Object::CreateNamed<To3Object>(App(), "elsewhere");
  const Case cases[] = {
      {"collection", Add<To3Collection>(*page_, "te3_collection"), TManagerKind::kCollection},
      {"collection of another control", Add<To3Collection>(*page_, "Te3_Grid"), std::nullopt},
      {"document collection", Add<To3DocumentCollection>(*page_, "TE3_COLLECTION"),
       TManagerKind::kDocumentCollection},
      {"document collection of another control", Add<To3DocumentCollection>(*page_, "Te3_Panel"), std::nullopt},
      {"grid collection", Add<To3GridCollection>(*page_, "Te3_Collection"), TManagerKind::kGridCollection},
      {"grid collection of another control", Add<To3GridCollection>(*page_, "Te3_StringGrid"), std::nullopt},
      {"document panel", Add<To3DocumentPanel>(*page_, ""), TManagerKind::kDocumentPanel},
      {"country panel", Add<To3CountryPanel>(*page_, "Te3_Anything"), TManagerKind::kCountryPanel},
      {"states panel", Add<To3StatesPanel>(*page_, ""), TManagerKind::kStatesPanel},
      {"combo box", Add<To3Field>(*page_, "Te3_ComboBox"), TManagerKind::kComboBox},
      {"checked combo box", Add<To3Field>(*page_, "Te3_CComboBox"), TManagerKind::kComboBox},
      {"part of a combo-box name", Add<To3Field>(*page_, "te3_combo"), TManagerKind::kComboBox},
      {"field without control type", Add<To3Field>(*page_, ""), std::nullopt},
      {"edit field", Add<To3Field>(*page_, "Te3_Edit"), std::nullopt},
      {"fee collection on a page", Add<To3FeesCollection>(*Add<To3Object>(*page_, ""), ""), TManagerKind::kFees},
      {"fee collection outside every page", Add<To3FeesCollection>(*offPage, ""), std::nullopt},
      {"plain object", Add<To3Object>(*page_, "Te3_Collection"), std::nullopt},
  };
  // One walk from the application root reaches every case, because all the objects were created
  // before it runs.
  user_->CreateManagersTree(&App());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindOf(c.object), c.kind);
  }
}

// The collection item acts as the collection's template; the walk descends into it, so the combo
// box inside also gets a manager.
TEST_F(ManagerFactoryTest, WalkingTwiceMakesNoSecondManager) {
  auto* collection = Add<To3Collection>(*page_, "TE3_COLLECTION");
  auto* item = To3Object::CreateNamed<To3CollectionItem>(*collection, "item");
  To3Field* combo = Add<To3Field>(*item, "Te3_ComboBox");  // inside the template
  Add<To3StatesPanel>(*page_, "");
  user_->CreateManagersTree(&App());
  // Three managers result: the collection, the combo box in its template, and the states panel.
  ASSERT_EQ(user_->Managers().size(), 3u);
  EXPECT_EQ(KindOf(combo), TManagerKind::kComboBox);
  TCustomManager* first = collection->Manager();
  user_->CreateManagersTree(&App());
  EXPECT_EQ(user_->Managers().size(), 3u);
  EXPECT_EQ(collection->Manager(), first);
  // The list is in walk order: the collection, its template's field, the panel.
  EXPECT_EQ(user_->Managers()[0].get(), first);
  EXPECT_EQ(user_->Managers()[1].get(), combo->Manager());
}

// With no creator registered, the walk skips the states panel instead of failing, and the manager
// list stays empty.
TEST_F(ManagerFactoryTest, AnUnregisteredRowCreatesNothing) {
  UnregisterManagerKind(TManagerKind::kStatesPanel);
  auto* states = Add<To3StatesPanel>(*page_, "");
  user_->CreateManagersTree(&App());
  EXPECT_EQ(states->Manager(), nullptr);
  EXPECT_TRUE(user_->Managers().empty());
}

// Registering the country-panel kind again replaces SetUp's creator with one that throws. The
// exception's message must reach the extended log, and the states panel added after it must still
// get its manager.
TEST_F(ManagerFactoryTest, AFailingCreatorIsLoggedAndTheWalkGoesOn) {
  RegisterManagerKind(TManagerKind::kCountryPanel,
                      [](TUser&, To3Object&) -> std::shared_ptr<TCustomManager> { throw EConvertError("boom"); });
  auto* country = Add<To3CountryPanel>(*page_, "");
  auto* states = Add<To3StatesPanel>(*page_, "");
  user_->CreateManagersTree(&App());
  EXPECT_EQ(country->Manager(), nullptr);
  EXPECT_EQ(KindOf(states), TManagerKind::kStatesPanel);
  std::ifstream in(dir_ / "log/kuvoport_ext.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("An error occured in TUser.CreateManagers. Message: boom"), std::string::npos)
      << log.str();
}

// A te3_dateedit field gets no manager object. Instead the walk sends its Language, taken from
// ProceedingsLanguage, and the validations manager is hooked to the model's validations.
TEST_F(ManagerFactoryTest, DateFieldGetsTheProceedingsLanguageAndValidationsTheirHook) {
  user_->Options().ProceedingsLanguage = "de";
  To3Field* date = Add<To3Field>(*page_, "te3_dateedit");
  user_->ValidationsManager = std::make_unique<To3ValidationsManager>(*user_, &App());
  // Clears earlier output, so the ValueOf check below sees only what the walk sent.
  TakeOutput();
  user_->CreateManagersTree(&App());
  EXPECT_EQ(date->Manager(), nullptr);
  EXPECT_EQ(ValueOf(TakeOutput(), date->ControlName() + ".Language"), "de");
  EXPECT_EQ(user_->ValidationsManager->HookedValidations(), Validations());
}

// These registrations replace the SetUp rows for four kinds and add a start pass and a starter to
// each. The document-collection row keeps SetUp's creator and has no starter of its own.
TEST_F(ManagerFactoryTest, ManagersStartInThreePassesEachInListOrder) {
  std::vector<std::string> started;
  // A starter returns false for a manager its test rejects, so that manager is left to other
  // starters. On a match it records "what:number", where the number is the kind's int value.
  auto starter = [&started](const char* what, auto test) {
    return [&started, what, test](TCustomManager& m) {
      if (!test(m)) return false;
      started.push_back(std::string(what) + ":" +
                        std::to_string(static_cast<int>(static_cast<TFakeManager&>(m).Kind())));
      return true;
    };
  };
  auto kindIs = [](TManagerKind k) { return [k](TCustomManager& m) { return static_cast<TFakeManager&>(m).Kind() == k; }; };
  auto isCollection = [](TCustomManager& m) { return dynamic_cast<TFakeCollectionManager*>(&m) != nullptr; };
  // Builds the same creator as SetUp, needed here because this registration form also takes a pass
  // and a starter.
  auto create = [](TManagerKind kind) { return [kind](TUser&, To3Object&) { return MakeFake(kind); }; };
  RegisterManagerKind(TManagerKind::kFees, create(TManagerKind::kFees), TManagerStartPass::kThird,
                      starter("activate", kindIs(TManagerKind::kFees)));
  RegisterManagerKind(TManagerKind::kComboBox, create(TManagerKind::kComboBox), TManagerStartPass::kSecond,
                      starter("run", kindIs(TManagerKind::kComboBox)));
  RegisterManagerKind(TManagerKind::kCollection, create(TManagerKind::kCollection), TManagerStartPass::kFirst,
                      starter("initialize", isCollection));
  RegisterManagerKind(TManagerKind::kStatesPanel, create(TManagerKind::kStatesPanel), TManagerStartPass::kFirst,
                      starter("activate", kindIs(TManagerKind::kStatesPanel)));
  Add<To3FeesCollection>(*page_, "");
  Add<To3Field>(*page_, "Te3_ComboBox");
  Add<To3DocumentCollection>(*page_, "TE3_COLLECTION");  // started as a collection manager
  Add<To3StatesPanel>(*page_, "");
  Add<To3Collection>(*page_, "TE3_COLLECTION");
  user_->CreateManagersTree(&App());
  user_->StartManagers();
  // The walk lists the managers as fees, combo box, document collection, states panel, collection.
  // Pass one runs the kFirst starters over that list: the document collection is caught by
  // isCollection (initialize:1), then the states panel (activate:7), then the collection
  // (initialize:0). Pass two starts the combo box (run:4) and pass three the fees (activate:5).
  const std::vector<std::string> expected = {"initialize:1", "activate:7", "initialize:0", "run:4", "activate:5"};
  EXPECT_EQ(started, expected);
}

// Reuses the manager fixture for its page_ and its registered kinds.
class CreatePanesTest : public ManagerFactoryTest {};

// AddPage's false argument makes a hidden page, which gets no button, frame or menu item. Buttons
// and frames follow page order, and the resource name loses its extension (FrmPageOne.tfm becomes
// FrmPageOne). Menu items are created last page first, so mniPanepgTwo comes before mniPanepgOne.
TEST_F(CreatePanesTest, ButtonsAndFramesInPageOrderMenuItemsInReverse) {
  page_->SetControlName("pgOne");
  page_->SetResourceName("FrmPageOne.tfm");
  To3Page* hidden = AddPage("hidden", "Hidden", false);
  hidden->SetControlName("pgHidden");
  To3Page* two = AddPage("two", "Second page");
  two->SetControlName("pgTwo");
  two->SetResourceName("FrmPageTwo.tfm");
  // Discards output from the setup calls so the comparison below holds only what CreatePanes sent.
  TakeOutput();
  user_->CreatePanes();
  const std::string expected =
      "FormMain.nvbMain._AddButton = Page<|>1\n"
      "FormMain.nvbMain.Items[0].MainButton.Layout = 1\n"
      "Client._CreateFrame = FrmPageOne<|>pgOne\n"
      "FormMain.nvbMain._AddButton = Second page<|>1\n"
      "FormMain.nvbMain.Items[1].MainButton.Layout = 1\n"
      "Client._CreateFrame = FrmPageTwo<|>pgTwo\n"
      "Client._Create = TMenuItem<|>mniPanes<|>mniPanepgTwo\n"
      "FormMain.mniPanepgTwo.Parent = mniPanes\n"
      "FormMain.mniPanepgTwo.Caption = Second page\n"
      "FormMain.mniPanepgTwo.AutoCheck = 1\n"
      "FormMain.mniPanepgTwo.OnClick = FormMain_PaneMenuItem_OnClick\n"
      "Client._Create = TMenuItem<|>mniPanes<|>mniPanepgOne\n"
      "FormMain.mniPanepgOne.Parent = mniPanes\n"
      "FormMain.mniPanepgOne.Caption = Page\n"
      "FormMain.mniPanepgOne.AutoCheck = 1\n"
      "FormMain.mniPanepgOne.OnClick = FormMain_PaneMenuItem_OnClick\n";
  EXPECT_EQ(Show(TakeOutput()), expected);
}

}  // namespace
}  // namespace kuvo::test
