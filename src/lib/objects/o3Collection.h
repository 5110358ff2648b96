#pragma once
// Collections and templates: a collection is a repeating group of a filing
// form; each instance the user adds is a deep clone of one of its templates,
// with its own copies of the template's rule properties. A collection knows
// its selected instance, gives every instance a 1-based index that the rules
// read ("index") and reports its number of instances ("count"). Rule
// properties that the rule file keys by an instance's index are bound to
// the instance of that index whenever the instances are renumbered.
//
// Ownership: a collection owns its templates (Templates; a template's Parent
// is the collection, but it is in no child list) and, as every object, its
// children (the instances). IndexedRuleProperties and SelectedItem are plain
// references: an index-keyed property belongs to the rule engine and tells
// the collection when it is freed first (RulePropertyGone); a collection
// that is freed first unbinds every index-keyed property from itself and its
// instances. An index-keyed property watches the object it is bound to, so
// an instance or a nested object of one freed in any order leaves it unbound.
// An instance that leaves the collection is unselected and the index-keyed
// properties bound to it or to a later instance are unbound (their targets'
// own properties no longer pass values to them) and bound anew by the new
// indices. The selection is watched: freeing the selected object, however
// deep, clears it.
//
// Tree stream of a collection: a list of references to its templates, the
// base record, then a list of (index key text, rule-property number) pairs.
// A collection item appends Multiple, ImageName and ShortCut to the base
// record. Structure XML: each template as a child element named after its
// class, before the children; a collection item adds "multiple",
// "imagename" and "ShortCut".
//
// Thread safety: as To3Object (session lock).
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "o3Control.h"

namespace kuvo {

class To3CustomTemplate : public To3ControlPanel {
  KUVO_O3_CLASS(To3CustomTemplate, To3ControlPanel)

 public:
  To3CustomTemplate() = default;
  ~To3CustomTemplate() override;
  // The class of the objects cloned from the template; none here.
  virtual TO3ClassRef GetItemClass() const { return {}; }

  // Rule properties that the rule file keys by a code (a fee code, a
  // document code), in order; references, not owned. Each property knows
  // the template as a holder, so whichever of the two is freed first, the
  // other forgets it.
  using TCodeRuleProperties = std::vector<std::pair<std::string, TertPropertyBase*>>;
  const TCodeRuleProperties& CodeRuleProperties() const { return code_rule_properties_; }
  void AddCodeRuleProperty(std::string code, TertPropertyBase* property);
  bool HoldsCodeRuleProperty(const TertPropertyBase* property) const;
  void RulePropertyGone(const TertPropertyBase* property) override;

 protected:
  std::unique_ptr<To3Object> NewCopy() const override {
    const TO3ClassRef item = GetItemClass();
    return item.create ? item.create() : NewInstance();
  }
  // The code list as a stream writes it: text code, rule-property number.
  void WriteCodeRuleProperties(To3TreeWriter& writer) const;
  void ReadCodeRuleProperties(To3TreeReader& reader);

 private:
  TCodeRuleProperties code_rule_properties_;
};

class To3CustomCollection : public To3ControlPanel {
  KUVO_O3_CLASS(To3CustomCollection, To3ControlPanel)

 public:
  To3CustomCollection() = default;
  ~To3CustomCollection() override;

  // ---- templates (owned; name -> template, in order) ---------------------------
  int TemplateCount() const { return static_cast<int>(templates_.size()); }
  // The index-th template (0-based), nullptr outside the list.
  To3CustomTemplate* GetTemplate(int index) const;
  std::vector<std::string> GetTemplateNames() const;

  // ---- index-keyed rule properties (not owned) -----------------------------------
  const std::vector<std::pair<std::string, TertPropertyBase*>>& IndexedRuleProperties() const {
    return indexed_;
  }
  // Adds property under the decimal text of index and binds it to the
  // collection (as a tree-stream load does).
  void AddIndexedRuleProperty(std::string_view key, TertPropertyBase* property);
  // The property is freed: its entries go.
  void ForgetIndexedRuleProperty(const TertPropertyBase* property);
  void RulePropertyGone(const TertPropertyBase* property) override { ForgetIndexedRuleProperty(property); }
  // Binds the properties keyed by item's index to item (or to the object of
  // their tree name inside it). index: item's 1-based position when the
  // caller knows it (0: looked up).
  void BindIndexedRuleProperties(To3Object* item, int index = 0);

  virtual To3Object* FindInSelected(std::string_view name, bool recursive);

  void AddChild(To3Object* child) override;
  void RemoveChild(To3Object* child) override;
  To3Object* FindByName(std::string_view name, bool recursive) override;
  void FindAllByName(std::string_view name, bool recursive, std::vector<To3Object*>* list) override;
  void ResetStreamIds() override;
  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;

 protected:
  // Unbinds the index-keyed properties of key index and above from their
  // objects (before instances are renumbered or freed).
  void UnbindIndexedFrom(int index);

  std::vector<std::pair<std::string, To3CustomTemplate*>> templates_;  // owned
  std::vector<std::pair<std::string, TertPropertyBase*>> indexed_;      // not owned
};

class To3Collection;

// A combo box that lists a collection's entities (o3Pages.h).
class IO3CollectionListener {
 public:
  // The collection is being freed: forget it without touching its list.
  virtual void CollectionGone(To3Collection* collection) = 0;

 protected:
  ~IO3CollectionListener() = default;
};

class To3Collection : public To3CustomCollection {
  KUVO_O3_CLASS(To3Collection, To3CustomCollection)

 public:
  To3Collection() = default;
  // Unregisters every listener that is still registered.
  ~To3Collection() override;
  // The listening combo boxes: entry name -> listener, in registration order.
  std::vector<std::pair<std::string, IO3CollectionListener*>>& Listeners() { return listeners_; }
  const std::vector<std::pair<std::string, IO3CollectionListener*>>& Listeners() const { return listeners_; }

  To3Object* SelectedItem() const { return selected_item_; }
  void SetSelectedItem(To3Object* item);
  // The index-th template as a collection item (nullptr for another class).
  class To3CollectionItem* GetCollectionItem(int index) const;
  // Frees every entity child, last first; returns how many.
  int FreeEntities();

  void SetVisible(bool value) override;
  To3Object* FindChildForXMLTag(const TXMLTag& tag) override;
  bool MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) override;
  void RemoveChild(To3Object* child) override;
  To3Object* FindInSelected(std::string_view name, bool recursive) override;
  To3Object* FindByControlName(std::string_view controlName) override;
  // The selected object is freed.
  void WatchedObjectGone(To3Object& object) override;

 private:
  void Select(To3Object* item);

  std::vector<std::pair<std::string, IO3CollectionListener*>> listeners_;
  To3Object* selected_item_ = nullptr;  // watched
};

class To3CollectionPanel : public To3Collection {
  KUVO_O3_CLASS(To3CollectionPanel, To3Collection)
};

// A template of a To3Collection: its instances are entities.
class To3CollectionItem : public To3CustomTemplate {
  KUVO_O3_CLASS(To3CollectionItem, To3CustomTemplate)
  KUVO_O3_PROPERTIES

 public:
  TO3ClassRef GetItemClass() const override { return O3ClassOf<To3Entity>(); }

  bool Multiple() const { return multiple_; }
  void SetMultiple(bool value) { multiple_ = value; }
  const std::string& ImageName() const { return image_name_; }
  void SetImageName(std::string_view name) { image_name_.assign(name); }
  const std::string& ShortCut() const { return short_cut_; }
  void SetShortCut(std::string_view text) { short_cut_.assign(text); }

  // A new instance in the item's collection, with its own rule properties.
  To3Object* Clone(To3Object* parent, To3Object* instanceRoot) override;
  // Frees the instances made from this item; returns how many.
  int FreeInstances();
  void SetVisible(bool value) override;
  bool CanCreateInstance() const;
  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  bool multiple_ = true;
  std::string image_name_;
  std::string short_cut_;
};

// The log of the document model's own notices (a collection that frees its
// instances, an index out of range). Nothing is logged while none is set.
using To3NoticeLog = void (*)(int level, const std::string& text);
void SetO3NoticeLog(To3NoticeLog log);
void O3Notice(int level, const std::string& text);

}  // namespace kuvo
