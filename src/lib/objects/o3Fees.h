#pragma once
// Fees: one fee line, the fee list with its total, the template new lines
// are cloned from, and the panel that names the fee grid's controls.
//
// A line computes its amount from its schedule, quantity and reduction; a
// reduction is kept to 4 decimals (ties to even). The data form packs
// quantity and reduction into one "factor". Reading a fee list from XML
// checks every number of every line first: a text that is not a number
// fails the whole load with EConvertError before anything is changed.
//
// Thread safety: as To3Object (session lock).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DateUtils.h"
#include "o3Collection.h"

namespace kuvo {

// value / 0.0001 rounded to the nearest integer (ties to even), times 0.0001.
double RoundReduction(double value);

class To3FeeTemplate;

class To3Fee : public To3Object {
  KUVO_O3_CLASS(To3Fee, To3Object)
  KUVO_O3_PROPERTIES

 public:
  To3Fee() { visible_ = true; }
  ~To3Fee() override { SetSourceTemplate(nullptr); }

  bool Checked() const { return checked_; }
  void SetChecked(bool value);
  const std::string& Code() const { return code_; }
  // Binds the rule properties its template keeps for the code (a code of
  // one or two characters is padded with "0" in front to three).
  void SetCode(std::string_view code);
  const std::string& Description() const { return description_; }
  void SetDescription(std::string_view text) { description_.assign(text); }
  double Reduction() const { return reduction_; }
  void SetReduction(double value);
  bool FixedReduction() const { return fixed_reduction_; }
  void SetFixedReduction(bool value);
  double Quantity() const { return quantity_; }
  void SetQuantity(double value);
  double FeeSchedule() const { return fee_schedule_; }
  void SetFeeSchedule(double value);
  double Amount() const { return amount_; }
  void SetAmount(double value);
  double ComputedAmount() const { return computed_amount_; }
  bool FeeReadOnly() const { return fee_read_only_; }
  void SetFeeReadOnly(bool value);
  bool CheckEditable() const { return check_editable_; }
  void SetCheckEditable(bool value);
  bool AmountEditable() const { return amount_editable_; }
  void SetAmountEditable(bool value);
  bool Initial() const { return initial_; }
  void SetInitial(bool value) { initial_ = value; }
  bool Excluded() const { return excluded_; }
  void SetExcluded(bool value);
  bool ReductionAssigned() const { return reduction_assigned_; }
  bool QuantityAssigned() const { return quantity_assigned_; }
  void SetAmountsAssigned(bool value) { reduction_assigned_ = quantity_assigned_ = value; }
  To3FeeTemplate* SourceTemplate() const { return source_template_; }
  // The template is watched: freed first, it reads nullptr here.
  void SetSourceTemplate(To3FeeTemplate* tmpl);
  void WatchedObjectGone(To3Object& object) override;
  // Unchecked, or the computed amount within 0.0001 of Amount.
  bool ValidAmount() const;
  // The "factor" of the data form.
  double Factor() const;

  void RecalculateAmount();
  void FixQuantityForReduction();

  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  // EConvertError when a number attribute is not a number.
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;
  // EConvertError naming the attribute when a number attribute of tag is
  // not a number (nothing is changed).
  static void CheckNumbers(const TXMLTag& tag);

 private:
  bool checked_ = false;
  std::string code_;
  std::string description_;
  double reduction_ = -1;
  bool fixed_reduction_ = false;
  double quantity_ = 0;
  double fee_schedule_ = 0;
  double amount_ = 0;
  double computed_amount_ = 0;
  bool fee_read_only_ = false;
  bool check_editable_ = true;
  bool amount_editable_ = false;
  bool initial_ = false;
  bool excluded_ = false;
  bool reduction_assigned_ = false;
  bool quantity_assigned_ = false;
  To3FeeTemplate* source_template_ = nullptr;  // watched
};

class To3FeeTemplate : public To3CustomTemplate {
  KUVO_O3_CLASS(To3FeeTemplate, To3CustomTemplate)
  KUVO_O3_PROPERTIES

 public:
  TO3ClassRef GetItemClass() const override { return O3ClassOf<To3Fee>(); }
  bool Checked() const { return checked_; }
  void SetChecked(bool value) { checked_ = value; }
  // The copy's SourceTemplate is this template.
  To3Object* Clone(To3Object* parent, To3Object* instanceRoot) override;
  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;

 private:
  bool checked_ = false;
};

class To3Fees : public To3CustomCollection {
  KUVO_O3_CLASS(To3Fees, To3CustomCollection)
  KUVO_O3_PROPERTIES

 public:
  TDateTime Date() const { return date_; }
  // 0 means today; a change makes the manager reload.
  void SetDate(TDateTime date);
  void AssignDate(TDateTime date) { date_ = date; }
  const std::string& Currency() const { return currency_; }
  void SetCurrency(std::string_view currency);
  double AmountTotal() const { return amount_total_; }
  void SetAmountTotal(double value);
  bool AmountEditable() const { return amount_editable_; }
  void SetAmountEditable(bool value);
  bool UnChecked() const { return unchecked_; }
  void SetUnChecked(bool value);
  bool Refresh() const { return refresh_; }
  void SetRefresh(bool value);
  bool RefreshChanged() const { return refresh_changed_; }
  bool FeeAmountUnlocked() const { return fee_amount_unlocked_; }
  void SetFeeAmountUnlocked(bool value) { fee_amount_unlocked_ = value; }
  To3Fee* SelectedFee() const { return selected_fee_; }
  void SetSelectedFee(To3Fee* fee) { selected_fee_ = fee; }
  bool ManagerFirstLoad() const { return manager_first_load_; }
  void SetManagerFirstLoad(bool value) { manager_first_load_ = value; }
  bool ManagerLoaded() const { return manager_loaded_; }
  void SetManagerLoaded(bool value) { manager_loaded_ = value; }
  bool ScheduleLoading() const { return schedule_loading_; }
  void SetScheduleLoading(bool value) { schedule_loading_ = value; }
  bool ScheduleReplaced() const { return schedule_replaced_; }
  void SetScheduleReplaced(bool value) { schedule_replaced_ = value; }
  // The sum of Amount over the checked direct fee lines.
  double RealAmountTotal() const;

  // The index-th template; EListError outside the list, EConvertError for
  // a template of another class.
  To3FeeTemplate* GetFeeTemplate(int index) const;
  void SetAmountsAssigned(bool value);
  void RecalculateAmounts();
  // Every fee gets copies of the validations of template 0.
  void CreateFeeValidations();

  void RemoveChild(To3Object* child) override;
  // The selected fee's FindByName; nullptr without a selected fee.
  To3Object* FindInSelected(std::string_view name, bool recursive) override;
  To3Object* FindChildForXMLTag(const TXMLTag& tag) override;
  bool MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) override;
  To3Object* FindByControlName(std::string_view controlName) override;
  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  // Every number of every fee line is checked before anything changes.
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  TDateTime date_ = 0;
  std::string currency_;
  double amount_total_ = 0;
  bool amount_editable_ = false;
  bool unchecked_ = false;
  bool refresh_ = true;
  bool refresh_changed_ = false;
  bool fee_amount_unlocked_ = false;
  To3Fee* selected_fee_ = nullptr;
  bool manager_first_load_ = true;
  bool manager_loaded_ = false;
  bool schedule_loading_ = true;
  bool schedule_replaced_ = false;
};

enum class TFeeFilter : uint8_t { ffAll, ffInitial, ffSelected };
enum class TFeeSearchType : uint8_t { fstCode, fstDescription, fstNone };

class To3FeesCollection : public To3ControlPanel {
  KUVO_O3_CLASS(To3FeesCollection, To3ControlPanel)
  KUVO_O3_PROPERTIES

 public:
  TFeeFilter FeesFilter() const { return fees_filter_; }
  void SetFeesFilter(TFeeFilter value) { fees_filter_ = value; }
  TFeeSearchType FeeSearchType() const { return fee_search_type_; }
  void SetFeeSearchType(TFeeSearchType value) { fee_search_type_ = value; }
  const std::string& DBCursor() const { return db_cursor_; }
  const std::string& Currency() const { return currency_; }
  // The control names, in stream order.
  enum TControl { kCollection, kFilter, kDate, kSearchCombo, kSearchEdit, kSearchButton, kTotal, kControlCount };
  const std::string& Control(TControl which) const { return controls_[which]; }
  const std::string& CollectionControl() const { return controls_[kCollection]; }
  const std::string& FilterControl() const { return controls_[kFilter]; }
  const std::string& DateControl() const { return controls_[kDate]; }
  const std::string& SearchComboControl() const { return controls_[kSearchCombo]; }
  const std::string& SearchEditControl() const { return controls_[kSearchEdit]; }
  const std::string& SearchButtonControl() const { return controls_[kSearchButton]; }
  const std::string& TotalControl() const { return controls_[kTotal]; }

  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  TFeeFilter fees_filter_ = TFeeFilter::ffAll;
  TFeeSearchType fee_search_type_ = TFeeSearchType::fstCode;
  std::string db_cursor_;
  std::string currency_ = "EUR";
  std::string controls_[kControlCount];
};

}  // namespace kuvo
