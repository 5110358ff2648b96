/*
 * Serves a country panel. On creation and on each Refresh, ApplyCountry looks the country field's
 * value up in the fixed variant table, and from that position it sets the region box's enabled
 * state, caption, table, style and text. Setting the region field's table lets the region's
 * combo-box manager refill the items. The country field's combo-box manager calls Refresh when
 * that field reports an added child. The panel and both fields are watched, so each pointer
 * becomes null when its object is freed.
 */
#include "CountryPanelManager.h"

#include <array>

#include "ComboBoxManager.h"
#include "StrUtils.h"
#include "User.h"
#include "UserManagers.h"
#include "o3Control.h"
#include "o3States.h"

namespace kuvo {

namespace {

// The countries that have regions. The Brazilian row keeps the caption and
// the key number that the dictionaries were translated with.
struct TCountryVariant {
  std::string_view country;
  std::string_view regionTable;
  std::string_view caption;
  int key;
};
constexpr std::array<TCountryVariant, 7> kVariants = {{
    {"ES_", "fmEsSt", "ES Province:", 1},
    {"GB_", "fmGBSt", "GB County:", 2},
    {"AU_", "fmAuSt", "AU State:", 3},
    {"BR", "brBraSt", "US State:", 4},
    {"CA_", "fmCaSt", "CA Province:", 5},
    {"JP_", "fmJpSt", "JP Prefecture:", 6},
    {"CN_", "fmChSt", "CN Province:", 7},
}};
constexpr std::string_view kOtherCaption = "Region:";
constexpr int kOtherKey = 8;
constexpr int kSpainLocalize = 17;
constexpr int kStyleDropDown = 0;  // free text with a list (British counties)
constexpr int kStyleList = 2;      // a fixed list

// The first To3Field of the subtree whose ControlName is name.
To3Field* FindFieldByControl(To3Object* object, const std::string& name, int depth = 0) {
  // An empty control name finds nothing, so a panel without a region control gets no region field.
  // Each child is tested before its own subtree is searched, and the panel itself is never
  // matched.
  if (!object || name.empty() || depth > kMaxTreeDepth) return nullptr;
  for (To3Object* child : object->Children()) {
    if (auto* field = dynamic_cast<To3Field*>(child); field && field->ControlName() == name) return field;
    if (To3Field* found = FindFieldByControl(child, name, depth + 1)) return found;
  }
  return nullptr;
}

}  // namespace

int CountryVariant(std::string_view country, int localize) {
  for (size_t i = 0; i < kVariants.size(); ++i)
    if (SameText(country, kVariants[i].country)) return i == 0 && localize != kSpainLocalize ? -1 : static_cast<int>(i);
  return -1;
}

To3CountryPanelManager::To3CountryPanelManager(TUser& user, To3CountryPanel& panel) : user_(user), panel_(&panel) {
  panel.SetManager(this);
  panel.AddWatcher(this);
  // ApplyCountry uses both fields, so they are found first. A field that is not found stays null,
  // and its outputs are skipped.
  country_field_ = FindFieldByControl(&panel, panel.CountryControl());
  region_field_ = FindFieldByControl(&panel, panel.RegionControl());
  if (country_field_) country_field_->AddWatcher(this);
  if (region_field_) region_field_->AddWatcher(this);
  if (country_field_) ApplyCountry(country_field_->GetValue());
}

To3CountryPanelManager::~To3CountryPanelManager() {
  if (country_field_) country_field_->RemoveWatcher(this);
  if (region_field_) region_field_->RemoveWatcher(this);
  if (!panel_) return;
  // The panel may by now have another manager, so only this manager's own entry is cleared.
  if (panel_->Manager() == this) panel_->SetManager(nullptr);
  panel_->RemoveWatcher(this);
}

void To3CountryPanelManager::WatchedObjectGone(To3Object& object) {
  if (&object == panel_) panel_ = nullptr;
  if (&object == country_field_) country_field_ = nullptr;
  if (&object == region_field_) region_field_ = nullptr;
}

void To3CountryPanelManager::Refresh(To3Object* /*object*/) {
  if (region_field_) region_field_->SetDBCursor("");
  if (country_field_) ApplyCountry(country_field_->GetValue());
}

void To3CountryPanelManager::ApplyCountry(const std::string& country) {
  if (!panel_) return;
  const int position = CountryVariant(country, user_.Options().Localize);
  const bool found = position >= 0;
  const std::string& region = panel_->RegionControl();
  user_.SetOutput(region + ".Enabled", Variant(found));
  if (region_field_) region_field_->SetEnabled(found);
  if (!panel_->RegionCaptionControl().empty()) {
    // Example: "AU_" is position 2, so the caption is dictionary word
    // "LibCountry.lblCounty.Caption.3" with "AU State:" as its fallback, and the table is
    // "fmAuSt". An unknown country uses key 8, "Region:" and an empty table.
    const int key = found ? kVariants[position].key : kOtherKey;
    const std::string_view caption = found ? kVariants[position].caption : kOtherCaption;
    user_.SetOutputStr(
        panel_->RegionCaptionControl() + ".Caption",
        user_.DictionaryWord("LibCountry.lblCounty.Caption." + std::to_string(key), std::string(caption)));
  }
  // The region field's combo-box manager refills its items from here.
  if (region_field_) region_field_->SetDBCursor(found ? kVariants[position].regionTable : std::string_view());
  // Only position 1 ("GB_") gets the drop-down style; every other country, and no country, gets
  // the fixed list.
  user_.SetOutput(region + ".Style", Variant(int32_t{position == 1 ? kStyleDropDown : kStyleList}));
  if (!found) {
    // Without regions, the client's text and selection are cleared so that no old region stays
    // shown.
    user_.SetOutputStr(region + ".Text", "");
    user_.SetOutputStr(region + ".ItemIndex", "-1");
  } else if (region_field_) {
    user_.SetOutputStr(region + ".Text", region_field_->GetValue());
  }
}

void RegisterCountryManagers() {
  RegisterManagerKind(TManagerKind::kCountryPanel,
                      [](TUser& user, To3Object& object) -> std::shared_ptr<TCustomManager> {
                        auto* panel = dynamic_cast<To3CountryPanel*>(&object);
                        // The creator returns nullptr for an object of the wrong kind.
                        return panel ? std::make_shared<To3CountryPanelManager>(user, *panel) : nullptr;
                      });
  RegisterManagerKind(
      TManagerKind::kComboBox,
      [](TUser& user, To3Object& object) -> std::shared_ptr<TCustomManager> {
        auto* field = dynamic_cast<To3Field*>(&object);
        return field ? std::make_shared<To3ComboBoxManager>(user, *field) : nullptr;
      },
      TManagerStartPass::kSecond,
      [](TCustomManager& manager) {
        auto* combo = dynamic_cast<To3ComboBoxManager*>(&manager);
        if (combo) combo->Run();
        return combo != nullptr;
      });
}

}  // namespace kuvo
