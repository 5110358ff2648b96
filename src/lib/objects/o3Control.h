#pragma once
// The document-model objects that stand for client controls: To3Control (an
// object shown by one client control), To3Field (an input control: edit,
// memo, check box, combo box, date edit ...), To3RadioButton (a radio button
// among siblings), To3Entity (a group: panel, group box, page, tab; also the
// instance that collections clone from their templates) and To3ControlPanel
// (the base of the panels, templates and collections).
//
// To3RadioButton derives from To3Field: a radio button is an input field
// whose control mapping rows must outrank the general field rows while still
// matching them as a field, and structure XML turns a "field" element with a
// radio-button control type into one.
//
// Thread safety: as To3Object (session lock).
#include <string>
#include <string_view>

#include "o3Object.h"

namespace kuvo {

class To3DBRelation;

class To3Control : public To3Object {
  KUVO_O3_CLASS(To3Control, To3Object)
  KUVO_O3_PROPERTIES
};

class To3Field : public To3Control {
  KUVO_O3_CLASS(To3Field, To3Control)
  KUVO_O3_PROPERTIES

 public:
  To3Field() = default;
  ~To3Field() override;

  const std::string& DBCursor() const { return db_cursor_; }
  const std::string& DBField() const { return db_field_; }
  const std::string& DBRelation() const { return db_relation_; }
  bool RefreshOnChangeItem() const { return refresh_on_change_item_; }
  void SetRefreshOnChangeItem(bool value) { refresh_on_change_item_ = value; }
  bool AllEvents() const { return all_events_; }
  const std::string& InputMode() const { return input_mode_; }
  bool Mandatory() const { return mandatory_; }
  int32_t MaxLength() const { return max_length_; }
  const std::string& Mask() const { return mask_; }

  // Write accessors; each notifies its rule property. The first three only
  // when the text changes, the others on every call.
  void SetDBCursor(std::string_view name);
  void SetDBField(std::string_view name);
  // Moves the field from the relation of the old name to that of the new one
  // (both looked up from the application root) and clears DBCursor.
  void SetDBRelation(std::string_view name);
  void SetAllEvents(bool value);
  void SetInputMode(std::string_view mode);
  void SetMandatory(bool value);
  void SetMaxLength(int32_t length);
  void SetMask(std::string_view mask);

  void SetContent(std::string_view text) override;
  void SetControlType(std::string_view type) override;
  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

  // The relation whose field list holds this field (kept so that neither
  // side is left pointing at a freed object).
  To3DBRelation* LinkedRelation() const { return linked_relation_; }

 private:
  friend class To3DBRelation;
  bool IsDateEdit(bool ignoreCase) const;
  void LoadDateFromXML(const TXMLTag& tag);
  void UnlinkRelation();

  std::string db_cursor_;
  std::string db_field_;
  std::string db_relation_;
  bool refresh_on_change_item_ = false;
  bool all_events_ = false;
  std::string input_mode_;
  bool mandatory_ = false;
  int32_t max_length_ = 0;
  std::string mask_;
  To3DBRelation* linked_relation_ = nullptr;
};

class To3RadioButton : public To3Field {
  KUVO_O3_CLASS(To3RadioButton, To3Field)

 public:
  // The base SetValue; a button that is now "true" turns its sibling radio
  // buttons that are "true" to "false".
  void SetValue(std::string_view text) override;
};

class To3Entity : public To3Control {
  KUVO_O3_CLASS(To3Entity, To3Control)

 public:
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

  // The object in data form as a UTF-8 file whose root element is named by
  // the object's Name (created or replaced). EEnvironmentError when the file
  // cannot be written.
  static void SaveToXMLFile(To3Object& object, const std::string& fileName);
  // Reads a data-form file into the object, only when its parent is a
  // collection. Throws EXMLSimpleException, EEnvironmentError or EReadError.
  static void LoadFromXMLFile(To3Object& object, const std::string& fileName);
};

class To3ControlPanel : public To3Control {
  KUVO_O3_CLASS(To3ControlPanel, To3Control)

 public:
  virtual std::string GetPanelClassName() const { return ClassName(); }
  // The name under which a panel writes a sub-control's name.
  static std::string SubControlName(std::string_view name) { return std::string(name); }
};

}  // namespace kuvo
