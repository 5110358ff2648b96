/*
 * Implements the collection fixture. SetUp registers the collection and grid collection manager
 * kinds before it builds the model, and TearDown undoes this in reverse order. Templates are
 * filled in directly, while entities are made by cloning a template. ShowRow drives one row of
 * "Coll" through select, read data and events on. Fingerprint and Pick turn a subtree or a reply
 * into text that tests can compare.
 */
#include "CollectionTestSupport.h"

#include "UserManagers.h"
#include "o3Application.h"

namespace kuvo::test {

void CollectionFixture::SetUp() {
  PaneTest::SetUp();
  // The kinds must be registered here so that a later StartManagers can create managers for coll_
  // and grid_.
  RegisterCollectionManagers();
  BuildModel();
}

void CollectionFixture::TearDown() {
  // The user's managers are dropped before their kinds are unregistered, and both happen before
  // the base teardown.
  user_->Managers().clear();
  UnregisterManagerKind(TManagerKind::kCollection);
  UnregisterManagerKind(TManagerKind::kGridCollection);
  PaneTest::TearDown();
}

To3CollectionItem* CollectionFixture::AddTemplate(To3CustomCollection& collection, const std::string& name,
                                                  const std::string& content, const std::string& image) {
  auto* item = To3Object::CreateNamed<To3CollectionItem>(collection, name);
  item->SetControlName(name);
  item->SetContent(content);
  item->SetImageName(image);
  // Every template starts out allowing several entries; BuildModel turns this off for tB
  // afterwards.
  item->SetMultiple(true);
  return item;
}

To3Object* CollectionFixture::AddEntity(To3CollectionItem& item, const std::string& content) {
  // The clone is placed under the template's parent, so the entity becomes the template's sibling
  // in the collection, and its content then replaces the template's.
  To3Object* entity = item.Clone(item.Parent(), nullptr);
  entity->SetContent(content);
  return entity;
}

void CollectionFixture::BuildModel() {
  page_ = AddPage("pg", "Page");
  page_->SetControlName("pg");
  App().SetActivePage(page_);
  coll_ = To3Object::CreateNamed<To3Collection>(*page_, "coll");
  coll_->SetControlName("Coll");
  coll_->SetControlType("TE3_Collection");
  ta_ = AddTemplate(*coll_, "tA", "Applicant", "img_a");
  tb_ = AddTemplate(*coll_, "tB", "Agent");
  tb_->SetMultiple(false);
  inv_ = To3Object::CreateNamed<To3Collection>(*coll_, "inv");
  inv_->SetControlName("Inv");
  inv_->SetContent("Inventors");
  ti_ = AddTemplate(*inv_, "tI", "Inventor");
  a1_ = AddEntity(*ta_, "Alice");
  b1_ = AddEntity(*tb_, "Bob");
  i1_ = AddEntity(*ti_, "Ivan");
  grid_ = To3Object::CreateNamed<To3GridCollection>(*page_, "grid");
  grid_->SetControlName("Grid");
  grid_->SetControlType("TE3_COLLECTION");
  // Adds three columns, c0 to c2, with the contents "Col 0" to "Col 2".
  for (int i = 0; i < 3; ++i)
    To3Object::CreateNamed<To3GridColumn>(*grid_, "c" + std::to_string(i))->SetContent("Col " + std::to_string(i));
}

void CollectionFixture::StartManagers() {
  user_->CreateManagersTree(&App());
  user_->StartManagers();
  // The start-up replies are discarded so that a test sees only the replies to its own later
  // events.
  TakeOutput();
}

void CollectionFixture::ShowRow(int row) {
  // The row goes as text, so ShowRow(3) sends Row "3", which is entry i1. The select must come
  // first, before the manager's read-data and events-on events.
  Event("pg.CollDrawGrid_OnSelectCell", {{"Row", std::to_string(row)}});
  Event(CollManager()->ReadDataEvent());
  Event(CollManager()->EventsOnEvent());
}

To3CollectionManager* CollectionFixture::CollManager() const {
  // Yields null when coll_ has no manager or its manager is of another type.
  return dynamic_cast<To3CollectionManager*>(coll_->Manager());
}

To3GridCollectionManager* CollectionFixture::GridManager() const {
  return dynamic_cast<To3GridCollectionManager*>(grid_->Manager());
}

std::string CollectionFixture::Fingerprint(const To3Object& object) {
  std::string text = object.Name() + "|" + object.Content() + "|" + object.GetValue() + "\n";
  // Pre-order walk: each object's line comes before the lines of its children, in child order.
  for (const To3Object* child : object.Children()) text += Fingerprint(*child);
  return text;
}

std::string Pick(const TEntries& entries, const std::vector<std::string>& names) {
  std::string text;
  // The outer loop runs over entries, so lines keep the reply's order; a name listed twice in
  // names gives each matching entry twice.
  for (const auto& [name, value] : entries)
    for (const std::string& wanted : names)
      if (name == wanted) text += name + " = " + value + "\n";
  return text;
}

}  // namespace kuvo::test
