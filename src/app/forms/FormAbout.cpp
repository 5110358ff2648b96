/*
 * Fills the about box when its show event runs. It sets two fixed picture names, then a version
 * caption built from the session's word and the configured file version, then walks the "About"
 * section of the settings file. Each known key's line either captions its label with the
 * translated value or, when the value is empty, hides that label together with any caption label
 * paired with it. The product name and window caption come last, from the session's constants.
 */
#include "FormAbout.h"


#include "FormMainSupport.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

// A settings file is small; a longer line is no setting and is skipped.

struct TContactLabel {
  const char* key;
  const char* label;
  // Only the Phone, Fax and mail rows name one, so empty address lines hide just their own label.
  const char* captionLabel;  // hidden with the label when the value is empty
};

constexpr TContactLabel kContactLabels[] = {
    {"CustServContacts", "e3_Label1", nullptr}, {"PostAddress0", "e3_Label2", nullptr},
    {"PostAddress1", "e3_Label15", nullptr},    {"PostAddress2", "e3_Label16", nullptr},
    {"PostAddress3", "e3_Label17", nullptr},    {"PostAddress4", "e3_Label18", nullptr},
    {"PostAddress5", "e3_Label19", nullptr},    {"Phone", "e3_Label6", "e3_Label3"},
    {"Fax", "e3_Label7", "e3_Label4"},          {"mail", "e3_Label8", "e3_Label5"},
};

// Keys match without letter case and the first row wins. An unknown key gives null, and the show
// handler skips that line.
const TContactLabel* ContactLabel(const std::string& key) {
  for (const TContactLabel& contact : kContactLabels)
    if (SameText(contact.key, key)) return &contact;
  return nullptr;
}

void ApplyContact(TUser& session, const TContactLabel& contact, const std::string& value) {
  if (!value.empty()) {
    // A shown value sets only the caption, so visibility keeps its default; only the settings text
    // is translated.
    session.SetOutputStr(std::string(contact.label) + ".Caption", session.TranslateText(value));
    return;
  }
  session.SetOutput(std::string(contact.label) + ".Visible", Variant(false));
  if (contact.captionLabel) session.SetOutput(std::string(contact.captionLabel) + ".Visible", Variant(false));
}

}  // namespace

TFormAbout::TFormAbout() { RegisterHandler("FormAbout_OnShow", &TFormAbout::FormAbout_OnShow); }

void TFormAbout::FormAbout_OnShow(TServerUser& user) {
  TUser* session = AsUser(user);
  // An event from a session that is not a TUser does nothing.
  if (!session) return;
  session->SetOutputStr("imgLogo.Picture", "TavlinoLogoTransparent");
  session->SetOutputStr("imgAboutHeader.Picture", "AboutBox_graphic");
  const std::string confFile = GetAppConfFile();
  const TLibConsts& consts = session->Consts();
  session->SetOutputStr("lblVersion.Caption",
                        consts.AboutVersionWord + " " + ReadIniString(confFile, "VersionInfo", "FileVersion", ""));
  // Lines apply in file order, so a key listed twice sets the same label once for each line.
  for (const auto& [key, value] : ReadIniSectionLines(confFile, "About"))
    if (const TContactLabel* contact = ContactLabel(key)) ApplyContact(*session, *contact, value);
  session->SetOutputStr("lblApplication.Caption", consts.AboutApplicationName);
  session->SetOutputStr("FormAbout.Caption", consts.AboutCaption);
}

}  // namespace kuvo
