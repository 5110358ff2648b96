#pragma once
// Pages and forms, validation messages, internal notes, grid collections and
// combo boxes over a collection.
//
// Pages keep their parent's child list ordered by PageIndex (pages first,
// other children after them). A validation tells the nearest validation
// container when it goes. A combo box lists the Content of every entity of
// a named collection and registers itself as that collection's listener
// under its Name plus a fresh suffix; it unregisters when it goes, and a
// collection that goes first unregisters its listeners (o3Collection.h).
//
// Thread safety: as To3Object (session lock).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DateUtils.h"
#include "o3Collection.h"

namespace kuvo {

// True when text in upper case is "TRUE" or text is "1".
bool TextToBool(std::string_view text);

// The first direct child of parent whose Name equals name ignoring case.
To3Object* FindChildByName(const To3Object* parent, std::string_view name);

class To3Page : public To3Control {
  KUVO_O3_CLASS(To3Page, To3Control)
  KUVO_O3_PROPERTIES

 public:
  To3Page() { visible_ = true; }
  int32_t PageIndex() const { return page_index_; }
  // Stores the index and, when it changed, re-sorts the parent's children.
  void SetPageIndex(int32_t value);
  const std::string& ResourceName() const { return resource_name_; }
  void SetResourceName(std::string_view name) { resource_name_.assign(name); }
  // The page's values must be sent to the client when it is shown next.
  bool ValuesPending() const { return values_pending_; }
  void SetValuesPending(bool value) { values_pending_ = value; }

  void SetName(std::string_view name) override;
  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  int32_t page_index_ = -1;
  std::string resource_name_;
  bool values_pending_ = false;
};

class To3Pages : public To3Object {
  KUVO_O3_CLASS(To3Pages, To3Object)

 public:
  // Direct children whose class is exactly To3Page and that are visible.
  int GetVisiblePageCount() const;
};

class To3Form : public To3Control {
  KUVO_O3_CLASS(To3Form, To3Control)

 public:
  To3Form() { visible_ = false; }
  const std::string& ResourceName() const { return resource_name_; }
  void SetName(std::string_view name) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  std::string resource_name_;
};

class To3Forms : public To3Object {
  KUVO_O3_CLASS(To3Forms, To3Object)
};

enum class TValidationLevel : uint8_t { vlGreen, vlYellow, vlRed };
// "vlGreen", "vlYellow", "vlRed"; reading accepts the ordinal as well and
// falls back to vlGreen.
std::string_view ValidationLevelName(TValidationLevel level);
TValidationLevel ValidationLevelFromText(std::string_view text);

class To3Validation : public To3Object {
  KUVO_O3_CLASS(To3Validation, To3Object)
  KUVO_O3_PROPERTIES

 public:
  To3Validation() { value_ = "false"; }
  // Tells the first exact To3Validations of the topmost ancestor (change 4)
  // once this validation is gone: deleted itself, or freed with an ancestor
  // (a fee, a document, an instance of a hidden collection ...).
  ~To3Validation() override;
  // The container found before the validation left the tree is freed.
  void WatchedObjectGone(To3Object& object) override;

  const std::string& Message() const { return message_; }
  void SetMessage(std::string_view text);
  TValidationLevel Level() const { return level_; }
  void SetLevel(TValidationLevel level) { level_ = level; }
  const std::string& PageName() const { return page_name_; }
  void SetPageName(std::string_view name) { page_name_.assign(name); }
  const std::string& ValidationId() const { return validation_id_; }
  void SetValidationId(std::string_view id) { validation_id_.assign(id); }
  bool GUIValidation() const { return gui_validation_; }
  void SetGUIValidation(bool value) { gui_validation_ = value; }

  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 protected:
  // Freed with an ancestor: the parent chain is cut before the destructor
  // runs, so the container is found (and watched) now.
  void BeforeFree() override;
  To3Object* FindContainer() const;

  To3Object* container_ = nullptr;  // watched while set
  bool container_known_ = false;
  std::string message_;
  TValidationLevel level_ = TValidationLevel::vlGreen;
  std::string page_name_;
  std::string validation_id_;
  bool gui_validation_ = false;
};

class To3Validations : public To3Object {
  KUVO_O3_CLASS(To3Validations, To3Object)
};

class To3Note : public To3Object {
  KUVO_O3_CLASS(To3Note, To3Object)
  KUVO_O3_PROPERTIES

 public:
  const std::string& Author() const { return author_; }
  void SetAuthor(std::string_view text) { author_.assign(text); }
  const std::string& Subject() const { return subject_; }
  void SetSubject(std::string_view text) { subject_.assign(text); }
  const std::string& NoteText() const { return note_text_; }
  void SetNoteText(std::string_view text) { note_text_.assign(text); }
  TDateTime NoteDate() const { return note_date_; }
  void SetNoteDate(TDateTime date) { note_date_ = date; }

  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  // EConvertError for a "notedate" that is not a valid "yyyymmdd" date.
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  std::string author_;
  std::string subject_;
  std::string note_text_;
  TDateTime note_date_ = 0;
};

class To3Notes : public To3Object {
  KUVO_O3_CLASS(To3Notes, To3Object)

 public:
  // A "note" tag (any case) always makes a new note.
  To3Object* FindChildForXMLTag(const TXMLTag& tag) override;
  bool MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) override;
};

class To3GridColumn : public To3CustomTemplate {
  KUVO_O3_CLASS(To3GridColumn, To3CustomTemplate)

 public:
  TO3ClassRef GetItemClass() const override { return O3ClassOf<To3Field>(); }
  // The name, and ControlName cleared.
  void SetName(std::string_view name) override;
};

class To3GridCollection : public To3CustomCollection {
  KUVO_O3_CLASS(To3GridCollection, To3CustomCollection)
};

class To3Row : public To3Object {
  KUVO_O3_CLASS(To3Row, To3Object)
};

class To3Combobox : public To3Field, public IO3CollectionListener {
  KUVO_O3_CLASS(To3Combobox, To3Field)
  KUVO_O3_PROPERTIES

 public:
  ~To3Combobox() override;

  const std::string& CollectionName() const { return collection_name_; }
  // Re-registers with the collection of that name (see the file comment)
  // and rebuilds the items; runs on every call.
  void SetCollectionName(std::string_view name);
  // Items := the Content of every entity of the source collection, nested
  // collections in place; then DoChange(self, 1).
  void RefreshItems(To3Object* sender, bool flag);
  std::vector<std::string> GetItems() const { return items_; }
  To3Collection* SourceCollection() const { return source_collection_; }
  To3Collection* RegisteredCollection() const { return registered_collection_; }
  const std::string& ListenerSuffix() const { return listener_suffix_; }

  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  friend class To3Collection;
  void Unregister();
  // Called by a collection that goes while this combo box listens to it.
  void CollectionGone(To3Collection* collection) override;

  std::string collection_name_;
  To3Collection* source_collection_ = nullptr;
  To3Collection* registered_collection_ = nullptr;
  std::string listener_suffix_;
  std::vector<std::string> items_;
};

}  // namespace kuvo
