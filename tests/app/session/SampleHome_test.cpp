// The sample home in config/: its rule file is what the model built in code
// writes, it loads and its validation follows the title, and the forms,
// image and settings the walk of a session needs are there. Its English
// dictionary is what the texts in code write, and it reads the about box's
// contact lines as they are written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Dictionary.h"
#include "FormDescription.h"
#include "LanguageTable.h"
#include "PaneTestSupport.h"
#include "SampleDictionary.h"
#include "SampleModel.h"
#include "ServerUser.h"
#include "Settings.h"
#include "StrUtils.h"
#include "TranslationService.h"
#include "ertFactory.h"
#include "o3Application.h"
#include "o3Control.h"
#include "o3Pages.h"

namespace kuvo {
namespace {

const std::string kHome = std::string(KUVO_SOURCE_DIR) + "/config";

// Reads the whole file in binary mode so that it compares byte for byte with the generated bytes.
// A missing file gives an empty string and no error, so callers check for emptiness or size before
// comparing.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Splits on newlines and drops one trailing carriage return from each line, so CRLF and LF files
// yield the same lines. Example: "a\r\nb\n" gives {"a", "b"}. A final newline adds no empty last
// line, and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The committed binary must equal what the sample model produces in code. When it does not, the
// failure message names the generator command that rewrites the file.
TEST(SampleHomeTest, RuleFileIsWhatTheModelInCodeWrites) {
  const std::string committed = ReadBytes(kHome + "/kuvoport_en.bin");
  ASSERT_FALSE(committed.empty()) << "config/kuvoport_en.bin is missing; make_sample_rules writes it";
  EXPECT_TRUE(SampleRuleFileBytes() == committed)
      << "config/kuvoport_en.bin differs from the sample model: run make_sample_rules config/kuvoport_en.bin";
  // The version read back from the committed bytes must match the constant, so the file's header
  // agrees with the model that wrote it.
  const auto version = ReadRuleFileVersion(committed);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->Value(), kSampleRuleFileVersion);
}

TEST(SampleHomeTest, RuleFileLoadsAndItsValidationIsActiveWhileTheTitleIsEmpty) {
  const std::string bytes = ReadBytes(kHome + "/kuvoport_en.bin");
  // Takes the rule file version from the file's own bytes before the factory parses them. The
  // dereference relies on the file carrying a version, which the previous test asserts.
  InitRuleFileVersion(*ReadRuleFileVersion(bytes));
  To3Application app;
  TERTFactory factory(nullptr, &app);
  ASSERT_TRUE(factory.LoadCompiledFormFromBytes(bytes));
  // Runs after loading and before Pages() and the name lookups below, which read the tree the load
  // built.
  app.FindTreeParts();
  ASSERT_NE(app.Pages(), nullptr);
  EXPECT_EQ(app.GetVisiblePageCount(), 2);
  To3Object* validation = app.FindByName(sample::kTitleValidation, true);
  To3Object* title = app.FindByControlName(sample::kTitleControl);
  ASSERT_NE(validation, nullptr);
  ASSERT_NE(title, nullptr);
  ASSERT_NE(app.FindByControlName(sample::kDateControl), nullptr);
  ASSERT_NE(app.FindByName("Notes", false), nullptr);
  // Right after loading, the title is still empty, so the validation already reads "true".
  EXPECT_EQ(validation->GetValue(), "true");

  struct Step {
    const char* title;
    const char* active;
  };
  // Runs in this order: a non-empty title first switches the validation off, then clearing it must
  // switch it back on. The second step checks the return to active, not only the start state.
  for (const Step& step : {Step{"Folding chair", "false"}, Step{"", "true"}}) {
    SCOPED_TRACE(step.title);
    title->SetValue(step.title);
    // Recalculates until nothing is left dirty. The work happens in the loop condition and the
    // body is empty. The cap of 11 passes stops a recalculation that never settles from hanging
    // the test.
    for (int pass = 0; pass < 11 && factory.Properties().RecalculateDirty(); ++pass) {
    }
    EXPECT_EQ(validation->GetValue(), step.active);
  }
}

TEST(SampleHomeTest, FormDescriptionsAndFramesOfThePages) {
  struct Form {
    const char* file;
    const char* name;
    std::vector<std::string> controls;
  };
  // Each entry gives the file stem under tfm/, the Name its first component must carry, and
  // control names that must appear somewhere in the file. The two page frames use the frame name
  // for both file and form.
  const Form forms[] = {
      {"FrmMain", "FormMain", {"nvbMain", "mniPanes", "lblRed", "lblYellow", "lblGreen", "btnSubmit"}},
      {"FrmSplash", "FormSplash", {"imgSplashHeader"}},
      {"FrmIntNotes", "FormIntNotes", {"clcnIntNotes", "edtIntNoteAuthor", "memIntNoteRem"}},
      {"FrmValid", "FormValid", {"sgdValid"}},
      {sample::kFirstPageFrame, sample::kFirstPageFrame, {sample::kTitleControl}},
      {sample::kSecondPageFrame, sample::kSecondPageFrame, {sample::kDateControl}},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.file);
    // Example: "FrmMain" reads config/tfm/FrmMain.tfm.
    const std::vector<std::string> lines = Lines(ReadBytes(kHome + "/tfm/" + form.file + ".tfm"));
    ASSERT_GE(lines.size(), 20u);
    // Every description opens with the same six-line version header block.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              (std::vector<std::string>{"{", "Version", "0.80", "}", ";", "{"}));
    // The first component is the form itself, without a parent.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.begin() + 13),
              (std::vector<std::string>{"[", "ClassName", lines[8], "Parent", "snil", "Name", form.name}));
    // The description closes with a brace on its own last line.
    EXPECT_EQ(lines.back(), "}");
    for (const std::string& control : form.controls) {
      SCOPED_TRACE(control);
      bool named = false;
      // Looks for a "Name" line directly followed by the control's name. The bound i + 1 < size
      // keeps the look-ahead inside the vector, and named stays true once a match is found.
      for (size_t i = 0; i + 1 < lines.size(); ++i) named = named || (lines[i] == "Name" && lines[i + 1] == control);
      EXPECT_TRUE(named);
    }
  }
  // Each page of the model names a frame that is there.
  const auto model = BuildSampleModel();
  // Resolves each page's resource name against the same tfm folder. good() only shows that the
  // file opens, not what it holds.
  for (To3Object* child : model->application->Pages()->Children()) {
    auto* page = static_cast<To3Page*>(child);
    SCOPED_TRACE(page->Name());
    std::ifstream frame(kHome + "/tfm/" + page->ResourceName());
    EXPECT_TRUE(frame.good());
  }
}

TEST(SampleHomeTest, SettingsAndSplashImage) {
  const std::string conf = kHome + "/kuvoport.conf";
  for (const char* key :
       {"Localize", "FormType", "FormCode", "FormBuild", "software-version", "Languages", "Logoname"}) {
    SCOPED_TRACE(key);
    // ReadIniString falls back to the empty default when a key is absent, so this requires each
    // key to be present and non-empty in [General].
    EXPECT_NE(ReadIniString(conf, "General", key, ""), "");
  }
  EXPECT_NE(ReadIniString(conf, "Location", "ExchangeDir", ""), "");
  // The splash image the login finds for English: the logo name and "_en".
  const std::string png =
      ReadBytes(kHome + "/images/" + ReadIniString(conf, "General", "Logoname", "") + "_en.png");
  // Needs 24 bytes: the 8-byte signature, the 4-byte length and 4-byte type of the first chunk,
  // then IHDR's width and height of 4 bytes each.
  ASSERT_GE(png.size(), 24u);
  // The first eight bytes must be the standard PNG signature.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Bytes 12 to 15 are the first chunk's type, which in a PNG must be IHDR.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
}

TEST(SampleHomeTest, DictionaryIsWhatTheTextsInCodeWrite) {
  const std::string committed = ReadBytes(kHome + "/kuvoport.lgf");
  ASSERT_FALSE(committed.empty()) << "config/kuvoport.lgf is missing; make_sample_dictionary writes it";
  // Like the rule file, the committed dictionary must equal the bytes the sample texts generate,
  // and the message names the command that regenerates it.
  EXPECT_TRUE(SampleDictionaryBytes() == committed)
      << "config/kuvoport.lgf differs from the sample texts: run make_sample_dictionary config/kuvoport.lgf";
  // Every entry reads back with its key, its identifier form and its text,
  // also for the dictionary editors' reader of every list.
  TItemSession dictionary;
  ASSERT_TRUE(dictionary.LoadFromFileAll(kHome + "/kuvoport.lgf"));
  const TLanguageList& columns = dictionary.Languages();
  // Expects three columns in fixed order: the key column, the identifier-form column and English.
  // Each lookup below goes from one of the first two into English.
  ASSERT_EQ(columns.Count(), 3);
  const TLanguage& unilang = columns.Item(0);
  const TLanguage& unitext = columns.Item(1);
  const TLanguage& english = columns.Item(2);
  EXPECT_EQ(unilang.name, LanguageDictName(kLangUnilang));
  EXPECT_EQ(unitext.name, LanguageDictName(kLangUnitext));
  EXPECT_EQ(english.name, LanguageDictName(kLangEnglish));
  const std::vector<TSampleText>& texts = SampleDictionaryTexts();
  // The dictionary has exactly one item per sample text, so it holds no entries beyond the ones
  // written in code.
  ASSERT_EQ(dictionary.ItemCount(), static_cast<int>(texts.size()));
  for (const TSampleText& t : texts) {
    SCOPED_TRACE(t.key + " " + t.text);
    TStatusTranslate status = TStatusTranslate::stNo;
    // Texts without a key are checked only through their identifier form.
    if (!t.key.empty()) {
      EXPECT_EQ(dictionary.LookupWord(nullptr, t.key, status, unilang, english), t.text);
      EXPECT_EQ(status, TStatusTranslate::stOk);
    }
    // Looks up the word key built from the English text in the identifier-form column and expects
    // the same English text back.
    EXPECT_EQ(dictionary.LookupWord(nullptr, MakeWordKey(t.text), status, unitext, english), t.text);
    EXPECT_EQ(status, TStatusTranslate::stOk);
  }
}

// The about box shows each contact line of the settings through the
// session's text translation: with the home's dictionary it reads as
// written. A text without an entry keeps the identifier form.
TEST(SampleHomeTest, DictionaryReadsTheAboutBoxAsWritten) {
  // Translation is started and pointed at the home's dictionary before the session exists. The
  // inner block destroys the user before StopTranslation runs.
  StartTranslation();
  SetMainDictionaryFile(kHome + "/kuvoport.lgf");
  {
    TServerUser user;
    user.SetLanguage(kLangEnglish);
    // Pins the first postal line as written in the settings, then checks that translating it
    // changes nothing.
    EXPECT_EQ(ReadIniString(kHome + "/kuvoport.conf", "About", "PostAddress1", ""), "1 Example Street");
    EXPECT_EQ(user.TranslateText("1 Example Street"), "1 Example Street");
    int contacts = 0;
    // Walks every line of [About]. Empty values are skipped and not counted as contacts.
    for (const auto& [key, value] : ReadIniSectionLines(kHome + "/kuvoport.conf", "About")) {
      if (value.empty()) continue;
      SCOPED_TRACE(key);
      ++contacts;
      EXPECT_EQ(user.TranslateText(value), value);
    }
    // At least five non-empty contact lines must have been checked, so an emptied section cannot
    // pass.
    EXPECT_GE(contacts, 5);
    // A text with no entry comes back as MakeIdentifier(MakeWordKey(text)). Following the example
    // below, "No such line" would read "No_such_line".
    EXPECT_EQ(user.TranslateText("No such line"), MakeIdentifier(MakeWordKey("No such line")));
  }
  StopTranslation();
}

// The fixed texts the program looks up through the session's translation,
// each with what it shows without a dictionary: with the home's dictionary an
// English session shows the same. A text that has no entry would read in
// identifier form ("_Warning", "Do_you_wish_to_save_changes?").
struct TMessageCall {
  bool check;  // ShowMessageCheck; ShowMessage otherwise
  // The message identifier handed to the call. Rows with an empty id have texts that are built at
  // run time.
  const char* id;
  const char* title;
  const char* text;
  // Only ShowMessageCheck rows pass it. Shown puts an empty string in its place for ShowMessage
  // rows.
  const char* checkText;
  // Button captions separated by commas, shown as given when the dictionary answers.
  const char* buttons;
  uint8_t flags;  // ShowMessage's translation flags
};

// The shared check-box text of every ShowMessageCheck row.
constexpr const char* kDontShow = "Don't show me this message again";

// Every ShowMessage and ShowMessageCheck of the program with its fixed texts.
constexpr TMessageCall kMessageCalls[] = {
    {false, "TServerUser.OnClientInit.LocalInstallation", "Warning",
     "It is impossible to connect to the eQor3 server! Please check your settings.", "", "&Ok", 0x03},
    {false, "LibRole.ShowMessage.1", "Warning", "Do you really want to delete the selected line ?", "", "&OK,&Cancel",
     15},
    {false, "FM3AddressBook.ShowMessage.1", "Warning", "Do you wish to save changes?", "", "Yes,No,Cancel", 15},
    {false, "FM3AddressBook.ShowMessage.7", "Warning", "No results matched", "", "&OK", 15},
    {false, "FM3AddressBook.ShowMessage.2", "Warning", "Are you sure you want to delete this record now?", "", "Yes,No",
     15},
    {false, "FM3AddressBook.ShowMessage.0", "Warning", "Are you sure you want to delete these records now?", "",
     "Yes,No", 15},
    {false, "FM3AddressBook.ShowMessage.3", "Information", "Export complete", "", "&OK", 15},
    {false, "LibAddr.SavePerson.DuplicateRecord.Message", "Warning", "Record already exists in the Address Book", "",
     "&OK", 15},
    {false, "FrmIntNotes.ShowMessage.1", "Warning", "Are you sure to delete Internal Note?", "", "&Yes,&No", 15},
    {false, "", "Error", "", "", "&OK", 13},     // the attachment size limits (the text holds the limit)
    {false, "", "Warning", "", "", "&OK", 0x01},  // the form lock (the text holds the holder)
    {false, "ZrtUser.ExportXmlToFileComplete.Complete", "Information", "Export complete", "", "&OK", 0x03},
    {false, "ZrtUser.ExportXmlToFileComplete.Error", "Information", "Export failed. Disk full or write-protected.", "",
     "&OK", 0x03},
    {false, "FrmMain.ImportXmlFromFile.Warning", "Warning",
     "Information already existing in this form will be lost when importing new data!", "", "Continue,Cancel", 3},
    {false, "FrmMain.FormMain.mniExport.OnClick.Export.Complete.1", "Information", "Export complete", "", "&OK", 3},
    {false, "FrmMain.FormMain.mniExport.OnClick.Export.Failed.1", "Information", "Export failed", "", "&OK", 3},
    {false, "FrmMain.FormMain.mniImport.OnClick.Import.AnotherVersion.1", "Information",
     "XML import error. Please provide XML file reflecting correct data type definitions.", "", "&OK", 3},
    {false, "FrmMain.FormMain.mniImport.OnClick.Import.AnotherVersion.2", "Information",
     "XML import error. Please provide XML file reflecting correct data type definitions.", "", "&OK", 3},
    {false, "FrmMain.FormMain.mniImport.OnClick.Import.Complete.2", "Information", "Import complete", "", "&OK", 3},
    {false, "FrmMain.FormMain.mniImport.OnClick.Import.Failed.2", "Information", "Import failed", "", "&OK", 3},
    {false, "LibXml.LoadData.ImportFileNamesIncorrect", "Information",
     "The names of the import files are not correct. Please check for proper file names.", "", "&OK", 3},
    {false, "", "Error", "File name is invalid.", "", "&OK", 3},
    {false, "LibDocuments.AttachManager.AttachFile.Rename.File", "Error",
     "Chosen file is already exists. Please rename the file or choose another file name.", "", "&OK", 3},
    {false, "LibDocuments.AttachManager.AttachFile.Image.File.Not.Found", "Error",
     "Referenced image file(s) not found. Please try again.", "", "&OK", 3},
    {false, "LibDocuments.AttachManager.IsValidXML.Vendra.Not.Valid", "Error", "Vendra file is not valid", "", "&OK",
     3},
    {false, "LibDocuments.AttachManager.IsValidXML.XML.Not.Valid", "Error", "XML file is not valid", "", "&OK", 3},
    {true, "LibDocuments.AttachManager.RenameFile.Warning", "Warning", "This file will be rename to %s.", kDontShow,
     "&Ok", 0},
    {true, "LibColl.o3CollectionManager.Collection_OnDeleteClick.Warning", "Warning",
     "Are you sure to delete \"%s\" ?", kDontShow, "&Yes,&No", 0},
    {true, "LibDocuments.o3DocumentCollectionManager.Collection_OnDeleteClick.Warning", "Warning",
     "Are you sure to delete file \"%s\" ?", kDontShow, "&Yes,&No", 0},
    {true, "LibDocuments.e3_DocPanel.Button_OnClick.Warning", "Warning", "Are you sure to delete file \"%s\" ?",
     kDontShow, "&Yes,&No", 0},
};

// Each key goes to DictionaryWord with its text as the fallback, and the test expects that same
// text back from the home's dictionary.
struct TKeyedText {
  const char* key;
  const char* text;
};

// Program texts looked up by keys held in constants and tables.
constexpr TKeyedText kKeyedTexts[] = {
    {"LibDocuments.e3_DocPanel.AttachFile_OnDone.Detach.File", "Detach file"},
    {"LibDocuments.e3_DocPanel.SetControlsEnabled.No.File.Selected.1", "No file selected"},
    {"LibDocuments.e3_DocPanel.SetControlsEnabled.Choose.File", "Choose file..."},
    {"LibRole.Columns[0].Title.Caption", "Route"},
    {"LibRole.Columns[1].Title.Caption", "Role"},
    {"LibRole.Columns[2].Title.Caption", "Registration No."},
    {"LibRole.EmptyStr", "There are no items to show in this view"},
    {"LibGrid.DrawGridName.EmptyStr", "There are no items to show in this view"},
    {"LibFees.DrawGridName.EmptyStr", "There are no items to show in this view"},
    {"LibFees.DrawGridName.Column.FeeCode.Title.Caption", "Fee Code"},
    {"LibFees.DrawGridName.Column.Description.Title.Caption", "Description"},
    {"LibFees.DrawGridName.Column.Amount.Title.Caption", "Amount %s"},
    {"LibFees.DrawGridName.Column.Reduction.Title.Caption", "Reduction"},
    {"LibFees.DrawGridName.Column.Quantity.Title.Caption", "Quantity"},
    {"LibFees.DrawGridName.Column.AmountToPay.Title.Caption", "Amount to Pay %s"},
    {"LibFees.FeesCollection.Label.AmountTotal", "(%0:d Fees) %1:s %2:s"},
    {"LibFees.Fee.Reduction.NoneCaption", "none"},
    {"LibAddr.lblCounty.Caption.8", "Region:"},
    {"LibAddr.lblCounty.Caption.1", "ES Province:"},
    {"LibAddr.lblCounty.Caption.2", "GB County:"},
    {"LibAddr.lblCounty.Caption.3", "AU State:"},
    {"LibAddr.lblCounty.Caption.4", "US State:"},
    {"LibAddr.lblCounty.Caption.5", "CA Province:"},
    {"LibAddr.lblCounty.Caption.6", "JP Prefecture:"},
    {"LibAddr.lblCounty.Caption.7", "CN Province:"},
    {"LibCountry.lblCounty.Caption.8", "Region:"},
    {"LibCountry.lblCounty.Caption.1", "ES Province:"},
    {"LibCountry.lblCounty.Caption.2", "GB County:"},
    {"LibCountry.lblCounty.Caption.3", "AU State:"},
    {"LibCountry.lblCounty.Caption.4", "US State:"},
    {"LibCountry.lblCounty.Caption.5", "CA Province:"},
    {"LibCountry.lblCounty.Caption.6", "JP Prefecture:"},
    {"LibCountry.lblCounty.Caption.7", "CN Province:"},
    {"FrmMain.FormMain.lblStatus.Caption_1", "Data successfully copied to Address Book"},
    {"FrmMain.FormMain.lblStatus.Caption_2", "Company name can't be empty"},
    {"FrmMain.FormMain.lblStatus.Caption_3", "Last name and first name can't be empty"},
    {"LibStates.o3StatesPanelManager.SetControlsEnabled.Selected", "%d selected"},
    {"FrmValidBase.FormLevelMessage3", "Severity %d: %d message(s)"},
    {"FrmValidBase.FormLevelMessage2", "Severity %d: %d warning(s)"},
    {"FrmValidBase.FormLevelMessage", "Severity %d: %d error(s)"},
    {"GUIUser.OnClientInit_1.Cannot_connect_to_database", "Database error: Cannot connect to database."},
    {"GUIUser.OnClientInit_1.Cannot_Load_Form", "Application can not be opened."},
    {"GUIUser.OnClientInit_1.Cannot_Insert_Form", "Database error: Cannot insert form."},
    {"GUIUser.OnClientInit_1.Application_size", "Application would exceed the maximum allowed size of %s bytes."},
    {"GUIUser.User.OnClientInit_1.Cannot.Load.Form", "Database error: Cannot load form"},
    {"GUIUser.User.OnClientInit_1.Form.Insert", "Database error: Cann't insert form"},
    {"LibXml.LoadFormFromXML.Import.Failed", "XML import error. Import failed."},
    {"FrmMain.FormMain.mniImport.OnClick.Import.AnotherVersion",
     "XML import error. Please provide XML file reflecting correct data type definitions."},
    {"LibDB.DataBaseClass.SaveForm.AnnexF.Failed", "Due to system error some XML files could not be generated."},
    {"LibDB.DataBaseClass.SaveForm.Documents.Missing",
     "Some of the attached documents are missing! Please return this application to drafts and attach all the "
     "necessary documents. Submission terminated."},
    {"DL3DB.ShowMessage.Locked.1", "The requested document/form is locked by another user %s."},
    {"DL3DB.ShowMessage.Locked.2", "The form is opened read-only."},
    {"DL3DB.ShowMessage.Locked.3", "Please, try opening it later."},
    {"FrmMain.FormMain.lblZKState.Caption.3", "Enviado"},
    {"FrmMain.SaveDialog.SaveAsZIP.Title", "Save as ZIP"},
    {"FrmMain.BrowseDirectory.SaveAsXML.Title", "Save as XML"},
    {"FrmMain.OpenDialog.LoadFromZIP.Title", "Load from ZIP"},
    {"FrmMain.BrowseDirectory.LoadFromXML.Title", "Load from XML"},
    {"FrmIntNotes.FormIntNotes.DrawCell", "Internal Note"},
    {"FrmSaveAs.FormSaveAs.Caption.3", "Save As Template"},
    {"LibAddr.NewPerson.LastName", "Unnamed"},
    {"FM3AddressBook.lblResid.Caption.2", "Principal place of business:"},
};

// Fixed texts the program translates as free texts.
constexpr const char* kFreeTexts[] = {
    "File name is invalid.",
    "File name is too long.",
    "File exceeds maximum allowed file size of %s bytes.",
    "Application would exceed the maximum allowed size of %s bytes.",
    "Chosen %s file is not ZIP file. Please choose another file.",
    "Chosen %s file is not AnnexF compliant. Please choose another file.",
    "The PDF file you tried to attach does not comply with Annex F standard. It must be Adobe PDF version 1.1 or "
    "higher.",
    "Unknown number of pages in PDF file. File is rejected.",
    "The PDF file you tried to attach does not comply with Annex F standard. PDF pages format does not comply with "
    "format A4.",
    "The PDF file you tried to attach does not comply with Annex F standard. It appears to contain embedded OLE "
    "objects.",
    "The PDF file you tried to attach does not comply with Annex F standard. Some fonts used in it have not been "
    "embedded.",
    "File load_data.xml not found!",
    "The XML text holds no element",
    "Error reading the application XML",
};

// The texts a message box shows: {title, text, check text, buttons}.
std::vector<std::string> Shown(TServerUser& user, const TMessageCall& call) {
  // Clears the queued output so the value read below belongs to this call alone.
  user.Output().Clear();
  std::vector<std::string> shown;
  if (call.check) {
    user.ShowMessageCheck(call.id, call.title, call.text, call.checkText, "0", call.buttons, {}, "", 0);
    // The check variant queues six values. Positions 0, 1, 2 and 4 are taken as title, text, check
    // text and buttons, and position 3 is not compared.
    const Variant queued = user.Output().GetValue("Client._ShowMessageCheck");
    const std::vector<Variant>& values = queued.ArrayElements();
    // If the payload has another size, shown stays empty and the comparison in the test fails,
    // showing an empty vector.
    if (values.size() == 6)
      shown = {values[0].ToText(), values[1].ToText(), values[2].ToText(), values[4].ToText()};
  } else {
    user.ShowMessage(call.id, call.title, call.text, "0", call.buttons, "", call.flags);
    const Variant queued = user.Output().GetValue("Client._ShowMessage");
    const std::vector<Variant>& values = queued.ArrayElements();
    // The plain variant queues five values. Positions 0, 1 and 3 are taken, and an empty
    // check-text slot gives both kinds the same four-element shape.
    if (values.size() == 5) shown = {values[0].ToText(), values[1].ToText(), "", values[3].ToText()};
  }
  return shown;
}

// Covers the three ways program texts reach the dictionary: message boxes, keyed lookups and free
// texts.
TEST(SampleHomeTest, DictionaryAnswersEveryFixedTextAsShownWithoutIt) {
  StartTranslation();
  SetMainDictionaryFile(kHome + "/kuvoport.lgf");
  {
    TServerUser user;
    user.SetLanguage(kLangEnglish);
    for (const TMessageCall& call : kMessageCalls) {
      SCOPED_TRACE(std::string("message ") + call.id + " " + call.text);
      // For ShowMessage rows the expected check text is empty, matching the slot Shown fills.
      const std::vector<std::string> expected = {call.title, call.text, call.check ? call.checkText : "",
                                                 call.buttons};
      EXPECT_EQ(Shown(user, call), expected);
    }
    for (const TKeyedText& t : kKeyedTexts) {
      SCOPED_TRACE(t.key);
      // The text given as fallback must also be what the dictionary returns for the key.
      EXPECT_EQ(user.DictionaryWord(t.key, t.text), t.text);
    }
    // Free texts are translated as themselves, so each must read back unchanged.
    for (const char* text : kFreeTexts) EXPECT_EQ(user.TranslateText(text), text);
    // A message the dictionary does not know keeps the identifier form.
    EXPECT_EQ(Shown(user, {false, "No.Such.Message", "No title", "No such text", "", "&OK", 3}),
              (std::vector<std::string>{"No_title", "No_such_text", "", "&OK"}));
  }
  StopTranslation();
}

// Every description goes through the framework's form download (which
// knows the client's control classes) as a session of the home asks for it.
class SampleHomeFormsTest : public test::PaneTest {};

// Serves every description in tfm/ through the session's file download by its stem.
TEST_F(SampleHomeFormsTest, EveryFormDescriptionIsServedByName) {
  int forms = 0;
  // Directory order is unspecified. The test does not depend on it and counts the .tfm files it
  // meets.
  for (const auto& entry : std::filesystem::directory_iterator(kHome + "/tfm")) {
    if (entry.path().extension() != ".tfm") continue;
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    ++forms;
    // Copies the description into the fixture's folder under config/tfm so that the session's
    // download finds it by name.
    dir_.Write("config/tfm/" + name + ".tfm", ReadBytes(entry.path().string()));
    const std::string served = user_->IGetFile(name, "FORM", "");
    // A served text of "snil" counts as not served.
    ASSERT_NE(served, "snil");
    const std::vector<std::string> lines = Lines(served);
    // Thirteen lines make lines[12] valid. As in the header check above, it holds the first
    // component's Name value.
    ASSERT_GE(lines.size(), 13u);
    // Drops the first three characters and prefixes "Form". Example: "FrmMain" gives "Form" +
    // "Main" = "FormMain". FMAddressBook is the one stem mapped by name to "FMFrmAddrBook".
    const std::string form = name == "FMAddressBook" ? "FMFrmAddrBook" : "Form" + name.substr(3);
    // Page frames, whose stems start with "FrmPage", keep the file stem as the form name.
    EXPECT_EQ(lines[12], name.rfind("FrmPage", 0) == 0 ? name : form);
  }
  // Exactly ten descriptions must be present in tfm/.
  EXPECT_EQ(forms, 10);
}

// Every description reads the same with the home's dictionary as without
// one: each caption, hint and item the form translation looks up has its
// entry.
TEST_F(SampleHomeFormsTest, EveryFormDescriptionReadsAsWithoutTheDictionary) {
  // Holds each form as served before any dictionary is set, as (stem, text) pairs.
  std::vector<std::pair<std::string, std::string>> plain;
  for (const auto& entry : std::filesystem::directory_iterator(kHome + "/tfm")) {
    if (entry.path().extension() != ".tfm") continue;
    const std::string name = entry.path().stem().string();
    dir_.Write("config/tfm/" + name + ".tfm", ReadBytes(entry.path().string()));
    plain.emplace_back(name, user_->IGetFile(name, "FORM", ""));
  }
  // Ten pairs, the same count the previous test requires.
  ASSERT_EQ(plain.size(), 10u);
  // Translation starts only after the plain pass, so the reference texts are untranslated.
  StartTranslation();
  SetMainDictionaryFile(kHome + "/kuvoport.lgf");
  // The session's form look-ups go to the dictionary: a key without entry
  // reads in identifier form.
  EXPECT_EQ(TranslateFormKey(*user_, "FormAbout.spbOk.Caption", "Okay"), "OK");
  // A missing key returns its fallback in identifier form: "No such" becomes "No_such".
  EXPECT_EQ(TranslateFormKey(*user_, "FormAbout.spbNone.Caption", "No such"), "No_such");
  // Descriptions are cached by language for the process.
  TextFormCache().Clear();
  for (const auto& [name, text] : plain) {
    SCOPED_TRACE(name);
    const std::vector<std::string> expected = Lines(text);
    const std::vector<std::string> translated = Lines(user_->IGetFile(name, "FORM", ""));
    // The line counts must match first, then each line is compared and a failure reports its
    // index.
    ASSERT_EQ(translated.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(translated[i], expected[i]) << "line " << i;
  }
  // Cleared again so that later tests do not receive descriptions cached under this dictionary,
  // and translation is stopped after that.
  TextFormCache().Clear();
  StopTranslation();
}

}  // namespace
}  // namespace kuvo
