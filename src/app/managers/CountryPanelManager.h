#pragma once
// To3CountryPanelManager: serves a country panel (a country combo box, a
// region combo box and the region's caption label). For the countries that
// have regions it enables the region box, points the region field at the
// country's region table (its combo-box manager then refills the items) and
// sets the caption of the region label.
//
// Ownership: the session's manager list owns the manager; the panel and its
// two fields are plain references, watched, so whichever goes first leaves
// the manager idle. The manager is the panel's manager while it lives.
// Thread safety: REQUIRES the session lock for every member.
#include <string>
#include <string_view>

#include "o3Object.h"

namespace kuvo {

class TUser;
class To3CountryPanel;
class To3Field;

// Registers the combo-box and country panel rows of the manager table.
void RegisterCountryManagers();

class To3CountryPanelManager : public TCustomManager, public IO3ObjectWatcher {
 public:
  // Becomes the panel's manager, finds the two fields and applies the
  // country's value.
  To3CountryPanelManager(TUser& user, To3CountryPanel& panel);
  // Stops being the panel's manager (when it still is).
  ~To3CountryPanelManager() override;
  To3CountryPanelManager(const To3CountryPanelManager&) = delete;
  To3CountryPanelManager& operator=(const To3CountryPanelManager&) = delete;

  // The region's table is cleared (so that setting it again reaches the
  // region's combo-box manager), then the country's value applied.
  void Refresh(To3Object* object) override;
  // Region box, caption, table, style and text for a country value.
  void ApplyCountry(const std::string& country);

  To3CountryPanel* Panel() const { return panel_; }
  To3Field* CountryField() const { return country_field_; }
  To3Field* RegionField() const { return region_field_; }

  void WatchedObjectGone(To3Object& object) override;

 private:
  TUser& user_;
  To3CountryPanel* panel_;             // watched
  To3Field* region_field_ = nullptr;   // watched
  To3Field* country_field_ = nullptr;  // watched
};

// The position of a country value in the region table (any letter case,
// the whole text); -1 for none. "ES_" counts only with localize 17.
int CountryVariant(std::string_view country, int localize);

}  // namespace kuvo
