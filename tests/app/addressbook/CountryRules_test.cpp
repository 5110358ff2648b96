// The country rules of the address fields and the additional-data tab with
// its national data, on a real session and the sample database.
#include <gtest/gtest.h>

#include "AddrWindowTestSupport.h"
#include "FormAddressBook.h"

namespace kuvo {
namespace {

using test::EntryLines;
using test::TEntries;
using test::ValueOf;
using test::ValuesOf;

// Fixture for the country-rule tests, adding two helpers on top of the shared address window
// fixture: one drains what the handlers wrote, the other points the configuration at an
// additional-data file.
class CountryRules : public test::AddrWindowTest {
 protected:
  // Collects the entries the rules queued on the session output and then clears it, so each loop
  // case sees only its own entries; without the Clear, ValueOf could return a value left by an
  // earlier case.
  TEntries TakeOutput() {
    TEntries entries = test::OutputEntries(*user_);
    user_->Output().Clear();
    return entries;
  }
  // Rewrites the whole configuration, keeping the production database at path_ and setting the
  // Addressbook location to the given file; the tests call it before Open, so the shown window
  // reads that file.
  void UseAdditionalFile(const std::string& path) {
    WriteConf("[General]\r\nIPAddress=192.0.2.1\r\n[Location]\r\nDataBaseProduction=" + path_ + "\r\nAddressbook=" +
              path + "\r\n");
  }
};

// Runs the county and state-of-incorporation rules directly on the current person for each row.
// The rows show Localize matters: "ES_" with 17 enables the county box as "ES Province:", while
// "ES_" with 1 and plain "ES" with 17 both leave it disabled as "Region:"; lower-case "br" behaves
// like "BR".
TEST_F(CountryRules, CountyAndStateOfIncorporationByCountry) {
  Open();
  struct Case {
    const char* country;
    int32_t localize;
    int32_t type;
    const char* countyEnabled;
    const char* caption;
    const char* countyStyle;
    const char* stateEnabled;
  } cases[] = {
      {"BR", 1, kLegalPerson, "1", "US State:", "2", "1"},
      {"BR", 1, kNaturalPerson, "1", "US State:", "2", "0"},
      {"br", 1, kLegalPerson, "1", "US State:", "2", "1"},
      {"GB", 1, kLegalPerson, "0", "Region:", "2", "0"},
      {"ES", 17, kLegalPerson, "0", "Region:", "2", "0"},
      {"ES_", 17, kLegalPerson, "1", "ES Province:", "2", "1"},
      {"ES_", 1, kLegalPerson, "0", "Region:", "2", "0"},
      // The state rules leave the county box's style alone; the British
      // row's state key is the county key.
      {"GB_", 1, kLegalPerson, "1", "GB County:", "0", "1"},
  };
  for (const Case& c : cases) {
    // Labels any failure with its row, e.g. "BR 1 " followed by the person type number.
    SCOPED_TRACE(std::string(c.country) + " " + std::to_string(c.localize) + " " + std::to_string(c.type));
    user_->Options().Localize = c.localize;
    TPerson& p = List().Current;
    p.PersonType = c.type;
    p.Country = c.country;
    p.CountryInc = c.country;
    // Each row starts from an empty county, so nothing picked for the previous row carries over.
    p.County = "";
    ShowCountyRules(*user_);
    ShowStateIncRules(*user_);
    const TEntries out = TakeOutput();
    EXPECT_EQ(ValueOf(out, "cmbCounty.Enabled"), c.countyEnabled) << EntryLines(out);
    // The district edit is always the opposite of the county box: exactly one of the two is
    // enabled.
    EXPECT_EQ(ValueOf(out, "edtDistrict.Enabled"), std::string(c.countyEnabled) == "1" ? "0" : "1");
    EXPECT_EQ(ValueOf(out, "lblCounty.Caption"), c.caption);
    // ValuesOf gathers every Style entry, so matching a one-element vector also proves the style
    // was written once, by the county rules only.
    EXPECT_EQ(ValuesOf(out, "cmbCounty.Style"), std::vector<std::string>{c.countyStyle});
    EXPECT_EQ(ValueOf(out, "cmbStateInc.Enabled"), c.stateEnabled);
    // The state rules must write some style, whatever its value.
    EXPECT_NE(ValueOf(out, "cmbStateInc.Style"), "<none>");
    const bool county = std::string(c.countyEnabled) == "1";
    // The county items are sent exactly when the county box is enabled.
    EXPECT_EQ(ValueOf(out, "cmbCounty.ItemsString") != "<none>", county);
    // Only the upper-case row is checked here; "br" gets the same enabled flags but its items are
    // not inspected.
    if (std::string(c.country) == "BR") {
      // A blank first choice, then "code name" items.
      EXPECT_EQ(ValueOf(out, "cmbCounty.ItemsString").substr(0, 3), " ||") << ValueOf(out, "cmbCounty.ItemsString");
    }
  }
}

// The state-of-incorporation list of a row is its own country's.
TEST_F(CountryRules, StateListsOfTheRowsCountry) {
  Open();
  struct Case {
    const char* country;
    const char* has;
    const char* hasNot;
  } cases[] = {
      {"GB_", "ENG England", "California"},
      {"AU_", "NSW New South Wales", "Sao Paulo"},
      {"BR", "SP Sao Paulo", "California"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.country);
    TPerson& p = List().Current;
    p.PersonType = kLegalPerson;
    p.CountryInc = c.country;
    // Only the state rules run, so the row's CountryInc alone decides the list; Country keeps
    // whatever the first test left.
    ShowStateIncRules(*user_);
    const TEntries out = TakeOutput();
    EXPECT_EQ(ValueOf(out, "cmbStateInc.Enabled"), "1");
    const std::string items = ValueOf(out, "cmbStateInc.ItemsString");
    // Both checks search the joined items text, so "has" and "hasNot" are plain substrings.
    EXPECT_NE(items.find(c.has), std::string::npos) << items;
    EXPECT_EQ(items.find(c.hasNot), std::string::npos) << items;
  }
}

TEST_F(CountryRules, CountryItemsListCodesSortedByName) {
  Open();
  // A known list name gives a non-empty text joined with "<|>"; an unknown one gives an empty
  // string, not an error.
  const std::string items = CountryItems(*user_, "zrtAddress");
  ASSERT_FALSE(items.empty());
  EXPECT_NE(items.find("<|>"), std::string::npos);
  EXPECT_EQ(CountryItems(*user_, "NoSuchList"), "");
}

TEST_F(CountryRules, AdditionalTabBuiltCollectedAndShown) {
  UseAdditionalFile(CopyFixture("additional.xml", "conf/additional.xml"));
  // A stored person is needed so the shown grid has a row to click below.
  StorePerson(kNaturalPerson, "Silva", "Ana");
  const TEntries show = Open();
  EXPECT_EQ(ValueOf(show, "tsBrazil.Caption"), user_->TranslateText("National data")) << EntryLines(show);
  // Controls are created parent first: the tab sheet in pcRole_Adiitional, its scroll box, then
  // the label and the two edits; each entry is class, parent and name joined by "<|>".
  EXPECT_EQ(ValuesOf(show, "Client._Create"),
            (std::vector<std::string>{"Te3_TabSheet<|>pcRole_Adiitional<|>tsBrazil", "Te3_ScrollBox<|>tsBrazil<|>sbBrazil",
                                      "Te3_Label<|>sbBrazil<|>lblCPF", "Te3_Edit<|>sbBrazil<|>CPF",
                                      "Te3_Edit<|>sbBrazil<|>Inscription"}));
  EXPECT_EQ(ValueOf(show, "lblCPF.Caption"), user_->TranslateText("CPF:"));
  EXPECT_EQ(ValueOf(show, "CPF.Top"), "8");
  EXPECT_EQ(ValueOf(show, "CPF.OnChange"), "CPF_OnChange");
  // Only edits get a change handler; the label gets none.
  EXPECT_EQ(ValueOf(show, "lblCPF.OnChange"), "<none>");
  // With a readable file the tab's visibility is left unset, whereas a missing or broken file sets
  // it to "0".
  EXPECT_EQ(ValueOf(show, "tsAdditionla.TabVisible"), "<none>");
  const std::vector<std::string> save = ValuesOf(show, "Client._EventFunction");
  ASSERT_FALSE(save.empty());
  // The last event function registered is the save menu's, carrying one "Name.Text" line per
  // additional control, the label included; these are the values the client sends back when
  // saving.
  EXPECT_EQ(save.back(), "FMFrmAddrBook_mniSaveAll_OnClick<|>lblCPF.Text\r\nCPF.Text\r\nInscription.Text\r\n");

  // Makes the stored person current so the change event and the save below act on it.
  ClickRow(0);
  // The additional control's change event keeps digits only.
  const TEntries cpf = Event("CPF_OnChange", {{"Sender", "CPF"}, {"CPF.Text", "123.456-7"}});
  // "123.456-7" loses its dot and dash and becomes "1234567".
  EXPECT_EQ(ValueOf(cpf, "CPF.Text"), "1234567");
  Event("FMFrmAddrBook_spbSaveAll_OnClick", {{"lblCPF.Text", ""}, {"CPF.Text", "1234567"}, {"Inscription.Text", "A&B"}});
  const std::string stored = List().Current.NationalData;
  EXPECT_NE(stored.find("<CPF>1234567</CPF>"), std::string::npos) << stored;
  // The ampersand is stored escaped as "&amp;", keeping the national data well-formed XML.
  EXPECT_NE(stored.find("<Inscription>A&amp;B</Inscription>"), std::string::npos) << stored;
  // The database column is cast to VARCHAR(4000) so CONTAINING can search it.
  EXPECT_EQ(Values("SELECT COUNT(*) FROM CONTACT WHERE CAST(CNATIONALDATA AS VARCHAR(4000)) "
                   "CONTAINING '<CPF>1234567</CPF>';"),
            std::vector<std::string>{"1"});

  // Shown again; a stored element that is no additional control sets nothing.
  List().Current.NationalData = "<controls><CPF>99</CPF><edtLastName>forged</edtLastName></controls>";
  // Clears the output so the entries checked next come from ShowNationalData alone.
  user_->Output().Clear();
  ShowNationalData(*user_);
  const TEntries shown = TakeOutput();
  // CPF is first set empty and then to the stored "99".
  EXPECT_EQ(ValuesOf(shown, "CPF.Text"), (std::vector<std::string>{"", "99"}));
  EXPECT_EQ(ValueOf(shown, "edtLastName.Text"), "<none>") << EntryLines(shown);
}

TEST_F(CountryRules, MissingOrMalformedAdditionalFileHidesTheTabs) {
  // The second path is a truncated XML file that dir_.Write creates and returns; both paths must
  // hide the tabs and create no controls.
  for (const std::string& path : {dir_ / "conf/none.xml", dir_.Write("conf/bad.xml", "<additional tabname=")}) {
    SCOPED_TRACE(path);
    UseAdditionalFile(path);
    const TEntries show = Open();
    EXPECT_EQ(ValueOf(show, "tsAdditionla.TabVisible"), "0") << EntryLines(show);
    EXPECT_EQ(ValueOf(show, "tsRole.TabVisible"), "0");
    EXPECT_EQ(ValueOf(show, "Client._Create"), "<none>");
    // Each iteration ends the window with its destruction event, so the lists the first Open made
    // are freed before the second.
    Event("FMFrmAddrBook_OnDestroy");
  }
}

}  // namespace
}  // namespace kuvo
