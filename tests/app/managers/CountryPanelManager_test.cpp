// The country panel manager with the region field's combo-box manager on a
// real data dictionary: the table of countries with regions, the refresh,
// and a freed manager that leaves the panel.
#include "CountryPanelManager.h"

#include <gtest/gtest.h>

#include "ComboBoxManager.h"
#include "StatesTestSupport.h"
#include "o3Control.h"
#include "o3States.h"

namespace kuvo::test {
namespace {

class CountryPanelManager : public ManagersDbTest {
 protected:
  // A panel with a country and a region field; the region's combo-box
  // manager first, so that it hears the country manager set its table.
  To3CountryPanelManager* NewPanel(const std::string& country, const std::string& region = "") {
    panel_ = Add<To3CountryPanel>(App(),
                                  "<countrypanel name='cp' countrycontrol='cbCountry' regioncontrol='cbRegion' "
                                  "regioncaptioncontrol='lblRegion'/>");
    country_ = Add<To3Field>(*panel_,
                             "<field name='country' controlname='cbCountry' controltype='TE3_CCOMBOBOX' "
                             "value='" +
                                 country + "'/>");
    region_ = Add<To3Field>(*panel_,
                            "<field name='region' controlname='cbRegion' controltype='TE3_CCOMBOBOX' "
                            "value='" +
                                region + "'/>");
    AddManager<To3ComboBoxManager>(*region_);
    return AddManager<To3CountryPanelManager>(*panel_);
  }

  To3CountryPanel* panel_ = nullptr;
  To3Field* country_ = nullptr;
  To3Field* region_ = nullptr;
};

TEST_F(CountryPanelManager, CountriesWithRegions) {
  Start();
  struct Case {
    const char* country;
    int localize;
    const char *enabled, *table, *key, *caption, *style, *itemIndex;
  } cases[] = {
      {"GB_", 1, "1", "fmGBSt", "2", "GB County:", "0", "<none>"},
      {"gb_", 1, "1", "fmGBSt", "2", "GB County:", "0", "<none>"},
      {"BR", 1, "1", "brBraSt", "4", "US State:", "2", "<none>"},
      {"CN_", 1, "1", "fmChSt", "7", "CN Province:", "2", "<none>"},
      {"ES_", 17, "1", "fmEsSt", "1", "ES Province:", "2", "<none>"},
      {"ES_", 1, "0", "", "8", "Region:", "2", "-1"},  // Spain's regions only for Localize 17
      {"GB", 1, "0", "", "8", "Region:", "2", "-1"},   // a whole text, not a part
      {"XX_", 1, "0", "", "8", "Region:", "2", "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.country) + " " + std::to_string(c.localize));
    User().Options().Localize = c.localize;
    User().lookedUp.clear();
    NewPanel(c.country);
    const TEntries out = TakeOutput();
    EXPECT_EQ(LastOf(out, "cbRegion.Enabled"), c.enabled);
    EXPECT_EQ(region_->Enabled(), std::string(c.enabled) == "1");
    EXPECT_EQ(region_->DBCursor(), c.table);
    EXPECT_EQ(LastOf(out, "lblRegion.Caption"), c.caption);
    ASSERT_FALSE(User().lookedUp.empty());
    EXPECT_EQ(User().lookedUp.back().first, std::string("LibCountry.lblCounty.Caption.") + c.key);
    EXPECT_EQ(LastOf(out, "cbRegion.Style"), c.style);
    EXPECT_EQ(LastOf(out, "cbRegion.ItemIndex"), c.itemIndex);
    // The region's combo-box manager refilled its items from the new table.
    EXPECT_EQ(CountOf(out, "cbRegion.ItemsString"), *c.table ? 1 : 0);
  }
}

TEST_F(CountryPanelManager, RefreshAppliesTheCountryAgain) {
  Start();
  User().words = {{"LibCountry.lblCounty.Caption.6", "Präfektur:"}};
  auto* manager = NewPanel("GB_");
  EXPECT_EQ(manager->CountryField(), country_);
  EXPECT_EQ(manager->RegionField(), region_);
  EXPECT_EQ(panel_->Manager(), manager);
  region_->SetValue("13");
  country_->SetValue("JP_");
  TakeOutput();
  manager->Refresh(nullptr);
  TEntries out = TakeOutput();
  EXPECT_EQ(region_->DBCursor(), "fmJpSt");
  EXPECT_EQ(LastOf(out, "lblRegion.Caption"), "Präfektur:");
  EXPECT_EQ(LastOf(out, "cbRegion.ItemsString"), "13<|>Tokyo\r\n27<|>Osaka\r\n");
  EXPECT_EQ(LastOf(out, "cbRegion.Code"), "13");
  EXPECT_EQ(LastOf(out, "cbRegion.Text"), "13");
  // The same country again still refills the region (its table is cleared first).
  manager->Refresh(nullptr);
  out = TakeOutput();
  EXPECT_EQ(CountOf(out, "cbRegion.ItemsString"), 1);
}

TEST_F(CountryPanelManager, AFreedManagerLeavesThePanel) {
  Start();
  NewPanel("GB_");
  FreeManagers();
  EXPECT_EQ(panel_->Manager(), nullptr);
  EXPECT_FALSE(static_cast<bool>(region_->ChangeEvent()));
  TakeOutput();
  region_->SetDBCursor("fmAuSt");
  country_->DoChange(country_, kO3AfterAddChild);
  EXPECT_TRUE(TakeOutput().empty());
}

}  // namespace
}  // namespace kuvo::test
