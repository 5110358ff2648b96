#pragma once
// Designated states and the country panel.
//
// A To3States collection holds To3StatesList objects: a list with StatesID
// 0 is the summary of all party lists of its StatesType, any other StatesID
// is one party's list. Each list holds one To3State per state code.
// Switzerland and Liechtenstein are held as one entry "CH/LI" in memory and
// in the tree stream, and as "CH" and "LI" in XML. State codes are compared
// as whole codes (ignoring case), never as parts of a longer text.
//
// Thread safety: as To3Object (session lock).
#include <cstdint>
#include <string>
#include <string_view>

#include "DateUtils.h"
#include "o3Collection.h"

namespace kuvo {

// True when codes (codes each preceded by a space, or framed by spaces)
// holds code as a whole code, ignoring case. An empty code is never held.
bool StateCodeListHolds(std::string_view codes, std::string_view code);

class To3CountryPanel : public To3ControlPanel {
  KUVO_O3_CLASS(To3CountryPanel, To3ControlPanel)
  KUVO_O3_PROPERTIES

 public:
  const std::string& CountryControl() const { return country_control_; }
  void SetCountryControl(std::string_view v) { country_control_.assign(v); }
  const std::string& RegionControl() const { return region_control_; }
  void SetRegionControl(std::string_view v) { region_control_.assign(v); }
  const std::string& RegionCaptionControl() const { return region_caption_control_; }
  void SetRegionCaptionControl(std::string_view v) { region_caption_control_.assign(v); }

  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  std::string country_control_, region_control_, region_caption_control_;
};

class To3StatesPanel : public To3ControlPanel {
  KUVO_O3_CLASS(To3StatesPanel, To3ControlPanel)
  KUVO_O3_PROPERTIES

 public:
  const std::string& DBCursor() const { return db_cursor_; }
  int32_t StatesType() const { return states_type_; }
  int32_t StatesMaxCount() const { return states_max_count_; }
  int32_t MinItemsCount() const { return min_items_count_; }
  bool AllStates() const { return all_states_; }
  bool DefaultChecked() const { return default_checked_; }
  void SetDefaultChecked(bool value);
  const std::string& RelatedCollection() const { return related_collection_; }
  // The control names in stream order.
  enum TControl { kStates, kSelected, kFewStates, kAllStates, kDistribution, kSummary, kList, kControlCount };
  const std::string& Control(TControl which) const { return controls_[which]; }
  const std::string& StatesControl() const { return controls_[kStates]; }
  const std::string& SelectedControl() const { return controls_[kSelected]; }
  const std::string& FewStatesControl() const { return controls_[kFewStates]; }
  const std::string& AllStatesControl() const { return controls_[kAllStates]; }
  const std::string& DistributionControl() const { return controls_[kDistribution]; }
  const std::string& SummaryControl() const { return controls_[kSummary]; }
  const std::string& ListControl() const { return controls_[kList]; }

  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  std::string db_cursor_;
  int32_t states_type_ = 0;
  int32_t states_max_count_ = 0;
  int32_t min_items_count_ = 0;
  bool all_states_ = false;
  bool default_checked_ = false;
  std::string related_collection_;
  std::string controls_[kControlCount];
};

class To3State : public To3Object {
  KUVO_O3_CLASS(To3State, To3Object)
  KUVO_O3_PROPERTIES

 public:
  const std::string& StateCode() const { return state_code_; }
  void SetStateCode(std::string_view code) { state_code_.assign(code); }
  bool Checked() const { return checked_; }
  void SetChecked(bool value) { checked_ = value; }
  int32_t CheckCount() const { return check_count_; }
  void SetCheckCount(int32_t count) { check_count_ = count; }

  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  std::string state_code_;
  bool checked_ = false;
  int32_t check_count_ = 0;
};

class To3StatesList : public To3Object {
  KUVO_O3_CLASS(To3StatesList, To3Object)
  KUVO_O3_PROPERTIES

 public:
  int32_t StatesID() const { return states_id_; }
  void SetStatesID(int32_t value);
  int32_t StatesType() const { return states_type_; }
  void SetStatesType(int32_t value);
  bool AllStates() const { return all_states_; }
  void SetAllStates(bool value);
  int32_t CheckedCount() const { return checked_count_; }
  void SetCheckedCount(int32_t value) { checked_count_ = value; }
  const std::string& StateCodes() const { return state_codes_; }
  const std::string& CheckedCodes() const { return checked_codes_; }
  bool IsStatesListEmpty() const { return is_states_list_empty_; }
  void SetIsStatesListEmpty(bool value);
  bool Overlaps() const { return overlaps_; }
  void SetOverlaps(bool value);
  bool DifferentApplicants() const { return different_applicants_; }
  void SetDifferentApplicants(bool value);
  bool AllStatesChecked() const { return all_states_checked_; }
  void SetAllStatesChecked(bool value);
  const std::string& IsNonExisitingState() const { return is_non_existing_state_; }
  void SetIsNonExisitingState(std::string_view value);
  bool IsSummary() const { return states_id_ == 0; }

  // The first state of the subtree with that code (ignoring case).
  To3State* FindState(std::string_view code);
  void CheckState(std::string_view code, bool checked);
  void CheckAllStates(bool checked, std::string_view codes);
  void CheckAllStatesCounted(bool checked, std::string_view codes);
  // Folds "CH" and "LI" into "CH/LI" and lists the codes (see the file comment).
  void MergeStates();

  To3Object* Clone(To3Object* parent, To3Object* instanceRoot) override;
  To3Object* FindChildForXMLTag(const TXMLTag& tag) override;
  bool MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) override;
  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  void CheckAll(bool checked, std::string_view codes, bool counted);

  int32_t states_id_ = 0;
  int32_t states_type_ = 0;
  bool all_states_ = false;
  int32_t checked_count_ = 0;
  std::string state_codes_;
  std::string checked_codes_;
  bool is_states_list_empty_ = false;
  bool overlaps_ = false;
  bool different_applicants_ = false;
  bool all_states_checked_ = false;
  std::string is_non_existing_state_;
};

class To3StatesTemplate : public To3CustomTemplate {
  KUVO_O3_CLASS(To3StatesTemplate, To3CustomTemplate)

 public:
  TO3ClassRef GetItemClass() const override { return O3ClassOf<To3StatesList>(); }
  To3Object* Clone(To3Object* parent, To3Object* instanceRoot) override;
};

class To3States : public To3CustomCollection {
  KUVO_O3_CLASS(To3States, To3CustomCollection)
  KUVO_O3_PROPERTIES

 public:
  TDateTime StatesDate() const { return states_date_; }
  void SetStatesDate(TDateTime date);
  // The index-th template; EListError outside the list, EConvertError for
  // a template of another class.
  To3StatesTemplate* GetStatesTemplate(int index) const;
  // Sets every summary list's CheckCount from the party lists of its kind.
  void Recount();

  To3Object* FindChildForXMLTag(const TXMLTag& tag) override;
  bool MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) override;
  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  TDateTime states_date_ = 0;
};

}  // namespace kuvo
