// The country-dependent address fields of the address book window, its
// country lists and the additional-data tab with the national data.
//
// REQUIRES for everything: the session lock held.
#include <fstream>
#include <iterator>
#include <memory>

#include "AddrDataList.h"
#include "AppLog.h"
#include "FQDataBase.h"
#include "FileUtils.h"
#include "FormAddressBook.h"
#include "StrUtils.h"
#include "User.h"
#include "XMLSimple.h"

namespace kuvo {

namespace {

// One country rule: the country value that selects the county box's row, that box's code list and
// caption, and the value and code list used for the state-of-incorporation box.
struct TCountyRow {
  const char* countyKey;
  const char* countyList;
  const char* labelKey;
  const char* label;
  const char* stateKey;
  const char* stateList;
};

// Rows 1 to 7; index 0 is the row of no match (label only). The keys are
// compared with the whole country value, so with two-letter codes only "BR"
// applies; the keys and captions are kept as configured installations
// expect them. The state-of-incorporation side follows the row's country:
// the British row matches "GB_" as its county side does, the Australian row
// lists the Australian states and the Brazilian row the Brazilian ones (its
// "US State:" caption is the translated dictionary key's and stays).
constexpr TCountyRow kCountyRows[] = {
    {"", "", "LibAddr.lblCounty.Caption.8", "Region:", "", ""},
    {"ES_", "fmEsSt", "LibAddr.lblCounty.Caption.1", "ES Province:", "ES_", "fmEsSt"},
    {"GB_", "fmGBSt", "LibAddr.lblCounty.Caption.2", "GB County:", "GB_", "fmGBSt"},
    {"AU_", "fmAuSt", "LibAddr.lblCounty.Caption.3", "AU State:", "AU_", "fmAuSt"},
    {"BR", "brBraSt", "LibAddr.lblCounty.Caption.4", "US State:", "BR", "brBraSt"},
    {"CA_", "fmCaSt", "LibAddr.lblCounty.Caption.5", "CA Province:", "CA_", "fmCaSt"},
    {"JP_", "fmJpSt", "LibAddr.lblCounty.Caption.6", "JP Prefecture:", "JP_", "fmJpSt"},
    {"CN_", "fmChSt", "LibAddr.lblCounty.Caption.7", "CN Province:", "CN_", "fmChSt"},
};
// The British row's boxes get style 0 and their text written directly; every other row gets style
// 2.
constexpr int kGbRow = 2;
// The Spanish row counts only when the installation's Localize option equals kSpainLocalize;
// otherwise CountyRow reports row 0, the row of no match.
constexpr int kSpainRow = 1;
constexpr int32_t kSpainLocalize = 17;
// An additional-data file is a few controls; a bigger one is refused.
constexpr std::streamsize kMaxAdditionalFileBytes = 1 << 20;

// The code list's items "code name" joined by "||", a blank first item for
// "BR"; "" when the list cannot be read.
std::string StateItems(TUser& session, const char* table, const std::string& country) {
  // A missing database gives "" as an unreadable list does. The blank item is added before Sort,
  // so it is sorted with the others. ReplaceAll turns each "code<|>name" line into "code name",
  // e.g. "SP<|>Sao Paulo" becomes "SP Sao Paulo".
  TFQDataBase* db = session.DataBase();
  std::unique_ptr<TStringList> list = db ? db->LookupCodeValues(session, table, "Name") : nullptr;
  if (!list) return "";
  if (country == "BR") list->Add(" ");
  list->Sort();
  return ReplaceAll(JoinLines(*list), "<|>", " ");
}

// Every child element of root whose name is name (without case).
std::vector<TXMLTag*> ChildTags(const TXMLTag& root, std::string_view name) {
  std::vector<TXMLTag*> tags;
  for (int i = 0; i < root.GetChildCount(); ++i) {
    TXMLBaseTag* child = root.GetChild(i);
    // Only direct children are looked at, in document order; text and other nodes are skipped,
    // which is what makes the cast to TXMLTag valid.
    if (child->Kind() == TXMLNodeKind::Tag && SameText(child->GetName(), name))
      tags.push_back(static_cast<TXMLTag*>(child));
  }
  return tags;
}

// The value of the first child tag of that name, or "" when there is none.
std::string ChildText(const TXMLTag& tag, std::string_view name) {
  const TXMLTag* child = tag.FindTag(name);
  return child ? child->GetValue() : "";
}

// Reads at most one byte more than kMaxAdditionalFileBytes, so a file of exactly 1048576 bytes is
// accepted and one of 1048577 fills the extra byte and is refused. A file that cannot be opened
// gives null without a log entry. A parse error is logged under BuildAdditionalTab's name and
// gives null, as does a document without a root.
std::unique_ptr<TXMLSimpleDocument> LoadAdditionalFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return nullptr;
  std::string text(static_cast<size_t>(kMaxAdditionalFileBytes) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.gcount() > kMaxAdditionalFileBytes) return nullptr;
  text.resize(static_cast<size_t>(in.gcount()));
  try {
    auto doc = ParseSimpleXML(text);
    return doc && doc->Root() ? std::move(doc) : nullptr;
  } catch (const std::exception& e) {
    LogAppError("TFormAddressBook.BuildAdditionalTab", e.what());
    return nullptr;
  }
}

// Queues one client request, an array of type, parent and name, that creates the control.
void CreateControl(TUser& session, const std::string& type, const std::string& parent, const std::string& name) {
  session.SetOutput("Client._Create", Variant::Array({Variant(type), Variant(parent), Variant(name)}));
}

}  // namespace

// Scans rows 1 to 7 in order and returns the first whose key equals the whole country value
// (SameText), with stateTable choosing the state key over the county key. Example: "br" gives row
// 4 either way; "ES_" gives row 1 only under the Spanish Localize value, else 0. An empty country
// matches no row and gives 0.
int CountyRow(const std::string& country, int32_t localize, bool stateTable) {
  for (int k = 1; k < static_cast<int>(std::size(kCountyRows)); ++k) {
    if (!SameText(country, stateTable ? kCountyRows[k].stateKey : kCountyRows[k].countyKey)) continue;
    return k == kSpainRow && localize != kSpainLocalize ? 0 : k;
  }
  return 0;
}

// The "code<|>name" lines are flipped to "name<|>code" so Sort orders them by the untranslated
// name, then flipped back with the name replaced by its "fmCntr" dictionary word. Lines without a
// separator are dropped. rfind finds the separator added here, because the code is the text before
// the first one and cannot hold another. Example: "DE<|>Germany" becomes "Germany<|>DE", then
// "DE<|>" plus the translated "Germany".
std::string CountryItems(TUser& session, const std::string& table) {
  TFQDataBase* db = session.DataBase();
  std::unique_ptr<TStringList> list = db ? db->LookupCodeValues(session, table, "Name") : nullptr;
  if (!list) return "";
  TStringList reversed;
  for (int i = 0; i < list->Count(); ++i) {
    const std::string line = list->Strings(i);
    const size_t sep = line.find("<|>");
    if (sep == std::string::npos) continue;
    reversed.Add(line.substr(sep + 3) + "<|>" + line.substr(0, sep));
  }
  reversed.Sort();
  TStringList items;
  for (int i = 0; i < reversed.Count(); ++i) {
    const std::string line = reversed.Strings(i);
    const size_t sep = line.rfind("<|>");
    items.Add(line.substr(sep + 3) + "<|>" + session.DBDictionaryWord("fmCntr", line.substr(0, sep)));
  }
  return JoinLines(items);
}

// With a matching row, the county box is enabled and filled from the row's code list, and the
// district box is disabled and cleared, so only one of the two holds a value. With row 0, the
// district box is editable and the caption falls back to "Region:".
void ShowCountyRules(TUser& session) {
  TAddrDataList* list = session.AddrDataList;
  if (!list) return;
  const std::string country = list->Current.Country;
  const int k = CountyRow(country, session.Options().Localize, false);
  session.SetOutput("cmbCounty.Enabled", Variant(k > 0));
  session.SetOutput("edtDistrict.Enabled", Variant(k == 0));
  if (k > 0) session.SetOutputStr("edtDistrict.Text", "");
  session.SetOutput("cmbCounty.Style", Variant(int32_t{k == kGbRow ? 0 : 2}));
  session.SetOutputStr("lblCounty.Caption", session.DictionaryWord(kCountyRows[k].labelKey, kCountyRows[k].label));
  if (k > 0) session.SetOutputStr("cmbCounty.ItemsString", StateItems(session, kCountyRows[k].countyList, country));
  const std::string county = list->Current.County;
  // The British county is written as plain text. Elsewhere a non-blank county is selected through
  // _Text, and a blank one clears the selection with ItemIndex -1.
  if (k == kGbRow)
    session.SetOutputStr("cmbCounty.Text", county);
  else if (!Trim(county).empty())
    session.SetOutputStr("cmbCounty._Text", county);
  else
    session.SetOutput("cmbCounty.ItemIndex", Variant(int32_t{-1}));
}

// The box is enabled only for a legal person whose incorporation country matches a row. Its text
// is written even when no row matches.
void ShowStateIncRules(TUser& session) {
  TAddrDataList* list = session.AddrDataList;
  if (!list) return;
  const std::string country = list->Current.CountryInc;
  const int k = CountyRow(country, session.Options().Localize, true);
  session.SetOutput("cmbStateInc.Enabled", Variant(k > 0 && list->Current.PersonType == kLegalPerson));
  // The state box's own style (the county box keeps the county rules' one).
  session.SetOutput("cmbStateInc.Style", Variant(int32_t{k == kGbRow ? 0 : 2}));
  if (k > 0) session.SetOutputStr("cmbStateInc.ItemsString", StateItems(session, kCountyRows[k].stateList, country));
  session.SetOutputStr("cmbStateInc.Text", list->Current.StateInc);
}

// Returns false with nothing queued when there is no list or the file cannot be loaded;
// QueueAdditionalTab then hides the tabs. The tab is "ts" plus the root's tabname and the scroll
// box is "sb" plus it. Each is freed before it is created, so showing the window again does not
// create them twice.
bool BuildAdditionalTab(TUser& session, const std::string& fileName) {
  TAddrDataList* list = session.AddrDataList;
  if (!list) return false;
  std::unique_ptr<TXMLSimpleDocument> doc = LoadAdditionalFile(fileName);
  if (!doc) return false;
  const TXMLTag& root = *doc->Root();
  session.SetOutputStr("pcRole_Adiitional.ActivePageIndex", "0");
  const std::string tabName = root.GetAttribute("tabname");
  const std::string tab = "ts" + tabName;
  session.SetOutputStr(tab + "._Free", "");
  CreateControl(session, "Te3_TabSheet", "pcRole_Adiitional", tab);
  session.SetOutputStr(tab + ".Align", "alClient");
  session.SetOutputStr(tab + ".PageControl", "pcRole_Adiitional");
  session.SetOutputStr(tab + ".Caption", session.TranslateText(root.GetAttribute("tabcaption")));
  const std::string box = "sb" + tabName;
  session.SetOutputStr(box + "._Free", "");
  CreateControl(session, "Te3_ScrollBox", tab, box);
  session.SetOutputStr(box + ".Align", "alClient");
  session.SetOutputStr(box + ".BevelInner", "bvNone");
  session.SetOutputStr(box + ".BevelOuter", "bvNone");
  session.SetOutput(box + ".AutoScroll", Variant(true));
  session.SetOutputStr(box + ".Parent", tab);
  // Enabled is worked out once, when the tab is built, from the right that EditRight picks for the
  // selected row and from ReadOnly.
  const bool enabled = session.HasRight(TFormAddressBook::EditRight(*list)) && !list->ReadOnly;
  // ExtraControls is refilled here and is the only list of names that CollectNationalData reads
  // and ShowNationalData writes.
  list->ExtraControls.Clear();
  for (TXMLTag* control : ChildTags(root, "control")) {
    const std::string type = control->GetAttribute("type");
    const std::string name = control->GetAttribute("name");
    if (Trim(type).empty() || Trim(name).empty()) continue;  // no control without both
    list->ExtraControls.Add(name);
    CreateControl(session, type, box, name);
    session.SetOutputStr(name + ".Parent", box);
    // Each position value comes from the control's lower-case child tag ("top", "left" and so on);
    // a missing tag gives "".
    for (const char* place : {"Top", "Left", "Height", "Width"})
      session.SetOutputStr(name + "." + place, ChildText(*control, LowerCase(place)));
    session.SetOutput(name + ".Enabled", Variant(enabled));
    if (type != "Te3_Label") {
      const std::string event = name + "_OnChange";
      // Every non-label control gets an event named after it that runs OnFieldChanged, and an
      // event function that sends its Text along. Labels get their translated caption instead.
      session.RegisterHandler(event, [](TServerUser& user) {
        if (TUser* u = dynamic_cast<TUser*>(&user)) TFormAddressBook::OnFieldChanged(*u);
      });
      session.SetOutputStr(name + ".OnChange", event);
      session.SetOutput("Client._EventFunction", Variant::Array({Variant(event), Variant(name + ".Text")}));
    } else {
      session.SetOutputStr(name + ".Caption", session.TranslateText(ChildText(*control, "caption")));
    }
  }
  return true;
}

// Builds a "controls" document with one tag per additional control, named after it and holding the
// Text the client sent. The result goes only into PendingNationalData; SaveCurrent copies it into
// NationalData before storing. With no additional controls, the document is the bare root.
void CollectNationalData(TUser& session) {
  TAddrDataList* list = session.AddrDataList;
  if (!list) return;
  TXMLSimpleDocument doc;
  TXMLTag* root = doc.CreateRoot("controls");
  for (int i = 0; i < list->ExtraControls.Count(); ++i) {
    const std::string name = list->ExtraControls.Strings(i);
    root->AddTag(name, session.GetInputStr(name + ".Text"));
  }
  list->Current.PendingNationalData = doc.GetXMLText();
}

// Every additional control is cleared first, so a previous person's values do not stay. Empty or
// unparsable data leaves them blank; a parse error is logged.
void ShowNationalData(TUser& session) {
  TAddrDataList* list = session.AddrDataList;
  if (!list) return;
  for (int i = 0; i < list->ExtraControls.Count(); ++i)
    session.SetOutputStr(list->ExtraControls.Strings(i) + ".Text", "");
  const std::string& data = list->Current.NationalData;
  if (data.empty()) return;
  std::unique_ptr<TXMLSimpleDocument> doc;
  try {
    doc = ParseSimpleXML(data);
  } catch (const std::exception& e) {
    LogAppError("TFormAddressBook.ShowNationalData", e.what());
    return;
  }
  if (!doc || !doc->Root()) return;
  const TXMLTag& root = *doc->Root();
  // Only the window's own additional controls: a stored name never picks
  // another control of the window.
  for (int i = 0; i < root.GetChildCount(); ++i) {
    TXMLBaseTag* child = root.GetChild(i);
    if (child->Kind() != TXMLNodeKind::Tag) continue;
    const std::string name(child->GetName());
    if (list->ExtraControls.IndexOf(name) < 0) continue;
    session.SetOutputStr(name + ".Text", child->GetValue());
  }
}

}  // namespace kuvo
