#pragma once
// Fixture of the collection manager tests: the in-process session of the
// pane tests with the collection and grid collection managers in the
// session's manager table, and a model built in code on the active page
// "pg":
//   collection "coll" (control "Coll") with the entry templates tA
//   ("Applicant", image "img_a", several allowed) and tB ("Agent", one
//   allowed), the entries a1 "Alice" and b1 "Bob", and a nested collection
//   "inv" (control "Inv", "Inventors") with the template tI and the entry
//   i1 "Ivan";
//   grid collection "grid" (control "Grid") with the columns c0, c1, c2.
// Rows of "Coll": 0 a1, 1 b1, 2 the "Inventors" header, 3 i1.
#include <memory>
#include <string>

#include "CollectionManager.h"
#include "GridCollectionManager.h"
#include "PaneTestSupport.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Pages.h"

namespace kuvo::test {

class CollectionFixture : public PaneTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the model above (without managers).
  void BuildModel();
  // Creates the managers of the model and starts them; the output is dropped.
  void StartManagers();
  To3CollectionItem* AddTemplate(To3CustomCollection& collection, const std::string& name,
                                 const std::string& content, const std::string& image = "");
  To3Object* AddEntity(To3CollectionItem& item, const std::string& content);
  // Runs select, read data and events on for row of "Coll".
  void ShowRow(int row);
  // The managers of the model's objects.
  To3CollectionManager* CollManager() const;
  To3GridCollectionManager* GridManager() const;
  // Names, contents and values of the subtree, one line per object.
  static std::string Fingerprint(const To3Object& object);

  To3Page* page_ = nullptr;
  To3Collection* coll_ = nullptr;
  To3Collection* inv_ = nullptr;
  To3CollectionItem* ta_ = nullptr;
  To3CollectionItem* tb_ = nullptr;
  To3CollectionItem* ti_ = nullptr;
  To3Object* a1_ = nullptr;
  To3Object* b1_ = nullptr;
  To3Object* i1_ = nullptr;
  To3GridCollection* grid_ = nullptr;
};

// "name = value" of every entry whose name is one of names, in reply order.
std::string Pick(const TEntries& entries, const std::vector<std::string>& names);

}  // namespace kuvo::test
