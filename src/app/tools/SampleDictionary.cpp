/*
 * Builds the sample home's English dictionary and serialises it. BuildTexts gathers the entries
 * from the constant tables, the session constants, the sample model's page captions and the free
 * texts, and SampleDictionaryTexts keeps that list for the rest of the process.
 * SampleDictionaryBytes checks the list and gives each entry a word in each of the three columns.
 * It then sorts each column's words and writes, through TQorWriter, the column descriptions, each
 * entry's positions in the sorted columns, the word lists and a closing empty list. Entry order
 * decides which entry carries a shared text's identifier form, so reordering the tables changes
 * the bytes.
 */
#include "SampleDictionary.h"

#include <algorithm>
#include <numeric>
#include <set>

#include "DataBaseClass.h"
#include "Errors.h"
#include "Filer.h"
#include "LibConsts.h"
#include "PluginXMLManager.h"
#include "SampleModel.h"
#include "StrUtils.h"
#include "User.h"
#include "o3Application.h"
#include "o3Pages.h"

namespace kuvo {

namespace {

// One column of the dictionary; the fields are written in this order, ahead of the column's index,
// flags and width.
struct TColumn {
  // Written first in the column's description; the rows' cells are matched to columns by array
  // position, not by this name.
  const char* name;
  // Written second, after the name.
  const char* caption;
  // Written third; a short code per column.
  const char* tag;
};

// The order here must match the order of the cells in each row built in SampleDictionaryBytes:
// key, identifier form, English text. Swapping two entries would label one column's words with
// another column's name.
constexpr TColumn kColumns[] = {
    {"Unilang:", "Unilang", "UL"},
    {"Unitext:", "Unitext", "UT"},
    {"English:", "English", "EN"},
};
// Three, from the array above; it sizes the word lists, the position rows and the loops that write
// them.
constexpr size_t kColumnCount = std::size(kColumns);
// Every column is written with this same width.
constexpr int32_t kColumnWidth = 140;

// The texts. Keys follow the translation layer: "SRC.<key>" for the
// program's texts (DictionaryWord), "SRC.MSG.Title.<title>" and
// "SRC.MSG.Button.<caption>" for message boxes, "OBJ.<name>" for the
// model's names and "<form>.<component>.<property>" for the form
// descriptions; free texts (the about box's contact lines) have no key.
struct TText {
  // Used as written for kFormTexts; for kProgramTexts BuildTexts puts "SRC." in front of it.
  const char* key;
  // Must not be empty, or SampleDictionaryBytes throws for this key.
  const char* text;
};

// The captions, hints and items of the home's form descriptions
// (config/tfm), under "<form>.<component path>.<property>".
constexpr TText kFormTexts[] = {
      {"FormMain.Caption", "Kuvo-Port"},
      {"FormMain.mmnMain.mniFile.Caption", "&File"},
      {"FormMain.mmnMain.mniFile.mniNewForm.Caption", "&New form"},
      {"FormMain.mmnMain.mniFile.mniSave.Caption", "&Save"},
      {"FormMain.mmnMain.mniFile.mniSaveAs.Caption", "Save &As"},
      {"FormMain.mmnMain.mniFile.mniSaveAs.mniSaveAsDraft.Caption", "Save as &Draft..."},
      {"FormMain.mmnMain.mniFile.mniSaveAs.mniSaveAsTemplate.Caption", "Save as &Template"},
      {"FormMain.mmnMain.mniFile.mniSaveAs.mniRSign.Caption", "&Ready to Sign"},
      {"FormMain.mmnMain.mniFile.mniSaveAs.mniSign.Caption", "Ready to Sign and &Sign"},
      {"FormMain.mmnMain.mniFile.mniImport.Caption", "&Import"},
      {"FormMain.mmnMain.mniFile.mniImportXmlFromFolder.Caption", "I&mport XML from folder"},
      {"FormMain.mmnMain.mniFile.mniExport.Caption", "&Export"},
      {"FormMain.mmnMain.mniFile.mniExportXmlToFolder.Caption", "E&xport XML to folder"},
      {"FormMain.mmnMain.mniFile.mniClose.Caption", "&Close"},
      {"FormMain.mmnMain.mniEdit.Caption", "&Edit"},
      {"FormMain.mmnMain.mniEdit.mniUndo.Caption", "&Undo"},
      {"FormMain.mmnMain.mniEdit.mniRedo.Caption", "&Redo"},
      {"FormMain.mmnMain.mniEdit.mniCut.Caption", "Cu&t"},
      {"FormMain.mmnMain.mniEdit.mniCopy.Caption", "&Copy"},
      {"FormMain.mmnMain.mniEdit.mniPaste.Caption", "&Paste"},
      {"FormMain.mmnMain.mniEdit.mniCopyToAddressBook.Caption", "Copy to &address book"},
      {"FormMain.mmnMain.mniEdit.mniDelete.Caption", "&Delete"},
      {"FormMain.mmnMain.mniView.Caption", "&View"},
      {"FormMain.mmnMain.mniView.mniFileList.Caption", "&File list"},
      {"FormMain.mmnMain.mniView.mniNotes.Caption", "Internal &Notes"},
      {"FormMain.mmnMain.mniView.mniNotes.mniInternalNotesHide.Caption", "&Hide"},
      {"FormMain.mmnMain.mniView.mniNotes.mniInternalNotesDocked.Caption", "&Docked"},
      {"FormMain.mmnMain.mniView.mniNotes.mniInternalNotesUndocked.Caption", "&Undocked"},
      {"FormMain.mmnMain.mniView.mniAddrBook.Caption", "&Address book"},
      {"FormMain.mmnMain.mniView.mniPanes.Caption", "&Panes"},
      {"FormMain.mmnMain.mniView.mniLocation.Caption", "Location &Indicator"},
      {"FormMain.mmnMain.mniView.mniToolbar.Caption", "&Tool bar"},
      {"FormMain.mmnMain.mniView.mniValidInfo.Caption", "V&alidation info in navigation"},
      {"FormMain.mmnMain.mniWorkflow.Caption", "&Workflow"},
      {"FormMain.mmnMain.mniWorkflow.mniChangeSt.Caption", "&Change state"},
      {"FormMain.mmnMain.mniWorkflow.mniChangeSt.mniDraft.Caption", "&Draft"},
      {"FormMain.mmnMain.mniExtras.Caption", "&Tools"},
      {"FormMain.mmnMain.mniExtras.mniPreview.Caption", "Pre&view..."},
      {"FormMain.mmnMain.mniWindows.Caption", "W&indows"},
      {"FormMain.mmnMain.mniWindows.mniMinMax.Caption", "&Minimize"},
      {"FormMain.mmnMain.mniWindows.mniValid.Caption", "&Validation"},
      {"FormMain.mmnMain.mniWindows.mniValid.mniVHide.Caption", "&Hide"},
      {"FormMain.mmnMain.mniWindows.mniValid.mniVDock.Caption", "&Docked"},
      {"FormMain.mmnMain.mniWindows.mniValid.mniVUndock.Caption", "&Undocked"},
      {"FormMain.mmnMain.mniHelp.Caption", "&Help"},
      {"FormMain.mmnMain.mniHelp.mniQorvaneHelp.Caption", "Qorvane &Help"},
      {"FormMain.mmnMain.mniHelp.mniTutorial.Caption", "&Tutorial"},
      {"FormMain.mmnMain.mniHelp.mniAbout.Caption", "Inf&o"},
      {"FormMain.pnlTop.pnlBtn.btnMainSave.Hint", "Save"},
      {"FormMain.pnlTop.pnlBtn.btnSubmit.Hint", "Move to Ready to Sign and Sign"},
      {"FormMain.pnlTop.pnlBtn.btnIntNote.Hint", "Internal notes"},
      {"FormMain.pnlTop.pnlBtn.btnValid.Hint", "Validation"},
      {"FormMain.pnlTop.pnlBtn.btnPreview.Hint", "Preview"},
      {"FormMain.pnlTop.pnlBtn.pnlRightBtn.btnHelp.Hint", "Help"},
      {"FormMain.pnlStatus.lblRed.Caption", "0"},
      {"FormMain.pnlStatus.lblYellow.Caption", "0"},
      {"FormMain.pnlStatus.lblGreen.Caption", "0"},
      {"FrmPageApplicant.lblTitle.Caption", "Title of the invention"},
      {"FrmPageDates.lblFilingDate.Caption", "Date of filing"},
      {"FormAbout.Caption", "About"},
      {"FormAbout.pnlContact.e3_Label3.Caption", "Phone:"},
      {"FormAbout.pnlContact.e3_Label4.Caption", "Fax:"},
      {"FormAbout.pnlContact.e3_Label5.Caption", "E-mail:"},
      {"FormAbout.spbOk.Caption", "OK"},
      {"FMFrmAddrBook.Caption", "Tavlino® - Address Book"},
      {"FMFrmAddrBook.mmnAddrBook.mniABFile.Caption", "&File"},
      {"FMFrmAddrBook.mmnAddrBook.mniABFile.mniAddPerson.Caption", "New &Person"},
      {"FMFrmAddrBook.mmnAddrBook.mniABFile.mniAddCompany.Caption", "New &Company"},
      {"FMFrmAddrBook.mmnAddrBook.mniABFile.mniRevertAll.Caption", "&Undo"},
      {"FMFrmAddrBook.mmnAddrBook.mniABFile.mniSaveAll.Caption", "&Save Changes"},
      {"FMFrmAddrBook.mmnAddrBook.mniABFile.mniRevert.Caption", "&Revert Changes"},
      {"FMFrmAddrBook.mmnAddrBook.mniABFile.mniReset.Caption", "Reset &Search Criteria"},
      {"FMFrmAddrBook.mmnAddrBook.mniABFile.mniABImport.Caption", "&Import..."},
      {"FMFrmAddrBook.mmnAddrBook.mniABFile.mniABExport.Caption", "&Export..."},
      {"FMFrmAddrBook.mmnAddrBook.mniABFile.mniExit.Caption", "E&xit"},
      {"FMFrmAddrBook.mmnAddrBook.mniEdit.Caption", "&Edit"},
      {"FMFrmAddrBook.mmnAddrBook.mniEdit.mniCut.Caption", "Cu&t"},
      {"FMFrmAddrBook.mmnAddrBook.mniEdit.mniCopy.Caption", "&Copy"},
      {"FMFrmAddrBook.mmnAddrBook.mniEdit.mniPaste.Caption", "&Paste"},
      {"FMFrmAddrBook.mmnAddrBook.mniEdit.mniDelete.Caption", "&Delete"},
      {"FMFrmAddrBook.mmnAddrBook.mniABView.Caption", "&View"},
      {"FMFrmAddrBook.mmnAddrBook.mniABView.mniABToolbar.Caption", "&Toolbar"},
      {"FMFrmAddrBook.mmnAddrBook.mniABView.mniStatusBar.Caption", "Status &Bar"},
      {"FMFrmAddrBook.mmnAddrBook.mniABHelp.Caption", "&Help"},
      {"FMFrmAddrBook.mmnAddrBook.mniABHelp.mniAddrBookHelp.Caption", "Address &Book Help"},
      {"FMFrmAddrBook.mmnAddrBook.mniABHelp.mniAboutAddrBook.Caption", "About Qorvane"},
      {"FMFrmAddrBook.pmnAdd.mniNewCompany.Caption", "Legal Person"},
      {"FMFrmAddrBook.pmnAdd.mniNewPerson.Caption", "Natural Person"},
      {"FMFrmAddrBook.pnlToolBar.spbRevertAll.Hint", "Revert Changes"},
      {"FMFrmAddrBook.pnlToolBar.spbSaveAll.Hint", "Save Changes"},
      {"FMFrmAddrBook.pnlABStatus.lblStatusLbl.Caption", "Logged in as"},
      {"FMFrmAddrBook.pnlList.pnlListButtons.spbFromAddressBook.Hint", "Copy person to the form"},
      {"FMFrmAddrBook.pnlAddr.lblLastName.Caption", "Last name:"},
      {"FMFrmAddrBook.pnlAddr.lblFirstName.Caption", "First name:"},
      {"FMFrmAddrBook.pnlAddr.lblTitle.Caption", "Title:"},
      {"FMFrmAddrBook.pnlAddr.cmbTitle.ItemsString.1_", "Mr."},
      {"FMFrmAddrBook.pnlAddr.cmbTitle.ItemsString.2_", "Ms."},
      {"FMFrmAddrBook.pnlAddr.lblMiddle.Caption", "Middle name:"},
      {"FMFrmAddrBook.pnlAddr.lblCompany.Caption", "Company:"},
      {"FMFrmAddrBook.pnlAddr.lblDepartment.Caption", "Department:"},
      {"FMFrmAddrBook.pnlAddr.lblPOBox.Caption", "PO Box:"},
      {"FMFrmAddrBook.pnlAddr.lblBuilding.Caption", "Building:"},
      {"FMFrmAddrBook.pnlAddr.lblAddress.Caption", "Street:"},
      {"FMFrmAddrBook.pnlAddr.lblDistrict.Caption", "District:"},
      {"FMFrmAddrBook.pnlAddr.lblPCode.Caption", "Post code:"},
      {"FMFrmAddrBook.pnlAddr.lblCity.Caption", "City:"},
      {"FMFrmAddrBook.pnlAddr.lblCountry.Caption", "Country:"},
      {"FMFrmAddrBook.pnlAddr.lblCounty.Caption", "Region:"},
      {"FMFrmAddrBook.pnlAddr.lblPhoneNo.Caption", "Phone:"},
      {"FMFrmAddrBook.pnlAddr.lblFaxNo.Caption", "Fax:"},
      {"FMFrmAddrBook.pnlAddr.lblEMail.Caption", "E-mail:"},
      {"FMFrmAddrBook.pnlAddr.lblNation.Caption", "Nationality:"},
      {"FMFrmAddrBook.pnlAddr.lblResid.Caption", "Residence:"},
      {"FMFrmAddrBook.pnlAddr.lblCountryInc.Caption", "Country of incorporation:"},
      {"FMFrmAddrBook.pnlAddr.lblStateInc.Caption", "State of incorporation:"},
      {"FMFrmAddrBook.pnlAddr.pcRole_Adiitional.tsRole.Caption", "Role"},
      {"FMFrmAddrBook.pnlAddr.pcRole_Adiitional.tsAdditionla.Caption", "Additional"},
      {"FormValid.Caption", "Validation"},
      {"FormClose.Caption", "Close"},
      {"FormClose.pnlCloseCaption.Caption", "Close confirmation"},
      {"FormClose.rbnSave.Caption", "Save and exit"},
      {"FormClose.rbnNotSave.Caption", "Exit without saving"},
      {"FormClose.rbnSubmit.Caption", "Move to Ready to Sign and exit"},
      {"FormClose.btnOk.Caption", "OK"},
      {"FormClose.btnCloseCancel.Caption", "Cancel"},
      {"FormSaveAs.Caption", "Save As"},
      {"FormSaveAs.lblRefNo.Caption", "User Reference:"},
      {"FormSaveAs.pnlCaptions.lblCaption1.Caption", "This user reference is already in use."},
      {"FormSaveAs.pnlCaptions.lblCaption2.Caption", "Please enter another one."},
      {"FormSaveAs.pnlSaveAsDescription.lblDescription.Caption", "Description:"},
      {"FormSaveAs.pnlSaveAsDescription.lblFolders.Caption", "Folder:"},
      {"FormSaveAs.btnSaveAsSave.Caption", "Save"},
      {"FormSaveAs.btnSaveAsCancel.Caption", "Cancel"},
      {"FormIntNotes.Caption", "Internal notes"},
};

// The program's texts, under their key without "SRC.".
constexpr TText kProgramTexts[] = {
    {"FrmMain.FormMain.Caption", "Qorvane"},
    {"FrmMain.FormMain.lblZKState.Caption.1", "Template"},
    {"FrmMain.FormMain.lblZKState.Caption.2", "Draft"},
    {"FrmMain.FormMain.lblZKState.Caption.3", "Enviado"},
    {"FrmMain.FormMain.lblLastSave.Caption", "Last saved on"},
    {"FrmMain.FormMain.lblLogged.Caption", "Logged in as"},
    {"FrmMain.FormMain.btnSubmit.Hint", "Move to Ready to Sign and Sign"},
    {"FrmMain.SaveDialog.SaveAsZIP.Title", "Save as ZIP"},
    {"FrmMain.BrowseDirectory.SaveAsXML.Title", "Save as XML"},
    {"FrmMain.OpenDialog.LoadFromZIP.Title", "Load from ZIP"},
    {"FrmMain.BrowseDirectory.LoadFromXML.Title", "Load from XML"},
    {"FrmValidBase.GetFormCaption.2", "Validation Messages"},
    {"FrmIntNotes.FormIntNotes.DrawCell", "Internal Note"},
    {"FrmIntNotes.FormIntNotes.lblIntNoteDate.Caption.1", "Date:"},
    {"FrmIntNotes.FormIntNotes.lblIntNoteDate.Caption.2", "Date:"},
    {"FrmSaveAs.FormSaveAs.lblProcedure.Caption", "Folder:"},
    {"FrmSaveAs.FormSaveAs.Caption.1", "Enter User Reference"},
    {"FrmSaveAs.FormSaveAs.Caption.2", "Save As Draft"},
    {"FrmSaveAs.FormSaveAs.Caption.3", "Save As Template"},
    {"FrmSaveAs.FormSaveAs.btnSaveAsSave.Caption.1", "Create"},
    {"FrmSaveAs.FormSaveAs.lblRefNo.Caption", "User Reference:"},
    {"GUIUser.User.OnClientInit_EventsOn.Templates.Updated", "Fee schedules for templates are being updated."},
    {"DL3DB.ShowMessage.Locked.1", "The requested document/form is locked by another user %s."},
    {"DL3DB.ShowMessage.Locked.2", "The form is opened read-only."},
    {"DL3DB.ShowMessage.Locked.3", "Please, try opening it later."},
    {"LibAddr.Columns[1].Title.Caption", "Name"},
    {"LibAddr.NewPerson.LastName", "Unnamed"},
    {"FM3AddressBook.lblResid.Caption.1", "Residence:"},
    {"FM3AddressBook.lblResid.Caption.2", "Principal place of business:"},
    {"LibRole.EmptyStr", "There are no items to show in this view"},
    {"LibFees.DrawGridName.EmptyStr", "There are no items to show in this view"},
    {"LibGrid.DrawGridName.EmptyStr", "There are no items to show in this view"},
    {"LibFees.Fee.Reduction.NoneCaption", "none"},
    {"LibDocuments.e3_DocPanel.SetControlsEnabled.No.File.Selected.1", "No file selected"},
    {"LibDocuments.e3_DocPanel.SetControlsEnabled.Choose.File", "Choose file..."},
    {"LibDocuments.e3_DocPanel.AttachFile_OnDone.Detach.File", "Detach file"},
    {"LibRole.Columns[0].Title.Caption", "Route"},
    {"LibRole.Columns[1].Title.Caption", "Role"},
    {"LibRole.Columns[2].Title.Caption", "Registration No."},
    {"FrmMain.FormMain.lblStatus.Caption_1", "Data successfully copied to Address Book"},
    {"FrmMain.FormMain.lblStatus.Caption_2", "Company name can't be empty"},
    {"FrmMain.FormMain.lblStatus.Caption_3", "Last name and first name can't be empty"},
    {"LibStates.o3StatesPanelManager.SetControlsEnabled.Selected", "%d selected"},
    {"FrmValidBase.FormLevelMessage3", "Severity %d: %d message(s)"},
    {"FrmValidBase.FormLevelMessage2", "Severity %d: %d warning(s)"},
    {"FrmValidBase.FormLevelMessage", "Severity %d: %d error(s)"},
    // The fee grid's titles and the fee total.
    {"LibFees.DrawGridName.Column.FeeCode.Title.Caption", "Fee Code"},
    {"LibFees.DrawGridName.Column.Description.Title.Caption", "Description"},
    {"LibFees.DrawGridName.Column.Amount.Title.Caption", "Amount %s"},
    {"LibFees.DrawGridName.Column.Reduction.Title.Caption", "Reduction"},
    {"LibFees.DrawGridName.Column.Quantity.Title.Caption", "Quantity"},
    {"LibFees.DrawGridName.Column.AmountToPay.Title.Caption", "Amount to Pay %s"},
    {"LibFees.FeesCollection.Label.AmountTotal", "(%0:d Fees) %1:s %2:s"},
    // The region labels of the address book and of the form's country panels.
    {"LibAddr.lblCounty.Caption.1", "ES Province:"},
    {"LibAddr.lblCounty.Caption.2", "GB County:"},
    {"LibAddr.lblCounty.Caption.3", "AU State:"},
    {"LibAddr.lblCounty.Caption.4", "US State:"},
    {"LibAddr.lblCounty.Caption.5", "CA Province:"},
    {"LibAddr.lblCounty.Caption.6", "JP Prefecture:"},
    {"LibAddr.lblCounty.Caption.7", "CN Province:"},
    {"LibAddr.lblCounty.Caption.8", "Region:"},
    {"LibCountry.lblCounty.Caption.1", "ES Province:"},
    {"LibCountry.lblCounty.Caption.2", "GB County:"},
    {"LibCountry.lblCounty.Caption.3", "AU State:"},
    {"LibCountry.lblCounty.Caption.4", "US State:"},
    {"LibCountry.lblCounty.Caption.5", "CA Province:"},
    {"LibCountry.lblCounty.Caption.6", "JP Prefecture:"},
    {"LibCountry.lblCounty.Caption.7", "CN Province:"},
    {"LibCountry.lblCounty.Caption.8", "Region:"},
    // The initialisation's and the back office's errors; import and save errors.
    {"GUIUser.OnClientInit_1.Cannot_connect_to_database", "Database error: Cannot connect to database."},
    {"GUIUser.OnClientInit_1.Database_login_refused",
     "The database server refused the program's login to %s: the user name or password in the program's "
     "settings is wrong. Please tell the administrator."},
    {"GUIUser.OnClientInit_1.Database_login_retry",
     "The program asks the database server again from %s (the server's clock) on."},
    {"GUIUser.OnClientInit_1.Login_not_recorded",
     "Database error: the login could not be recorded, so it was refused. Please log in again."},
    {"GUIUser.OnClientInit_1.Cannot_Load_Form", "Application can not be opened."},
    {"GUIUser.OnClientInit_1.Cannot_Load_Form.NoSpace", "The server has no space left for its files."},
    {"GUIUser.OnClientInit_1.Cannot_Load_Form.NoDescriptors", "The server has too many open files."},
    {"GUIUser.OnClientInit_1.Cannot_Load_Form.Damaged", "Its stored data is damaged."},
    {"GUIUser.OnClientInit_1.Cannot_Insert_Form", "Database error: Cannot insert form."},
    {"GUIUser.OnClientInit_1.Application_size", "Application would exceed the maximum allowed size of %s bytes."},
    {"GUIUser.User.OnClientInit_1.Cannot.Load.Form", "Database error: Cannot load form"},
    {"GUIUser.User.OnClientInit_1.Form.Insert", "Database error: Cann't insert form"},
    {kImportFailedKey, kImportFailedText},
    {kAnotherVersionKey, kAnotherVersionText},
    {kAnnexFailedKey, kAnnexFailedText},
    {kDocumentsMissingKey, kDocumentsMissingText},
    // Refused stores, and why a login's database could not be opened.
    {kSaveRefusedKey, kSaveRefusedText},
    {kRefusedNotOpenedKey, kRefusedNotOpenedText},
    {kRefusedReadOnlyKey, kRefusedReadOnlyText},
    {kRefusedUncheckedKey, kRefusedUncheckedText},
    {kHeldByServerKey, kHeldByServerText},
    {kHeldByProgramKey, kHeldByProgramText},
    {kHeldKey, kHeldText},
    {kHeldEmbeddedKey, kHeldEmbeddedText},
    {kLockFolderKey, kLockFolderText},
    // The caption of a document panel's file-type control ("%s": the file's type).
    {"LibDocColl.SetFileInfoCaption.ThisFile.Caption", "This %s file"},
    {kPackageNoSpaceKey, kPackageNoSpaceText},
    {kPackageNoFilesKey, kPackageNoFilesText},
    {kPackageNoMemoryKey, kPackageNoMemoryText},
    {kPackageFailedKey, kPackageFailedText},
    // A save that the stop ended before its commit.
    {kSaveStoppedKey, kSaveStoppedText},
    // A save whose commit got no answer, and what the read-back found.
    {kSaveUnknownKey, kSaveUnknownText},
    {kSaveFoundStoredKey, kSaveFoundStoredText},
    {kSaveFoundLostKey, kSaveFoundLostText},
    // A form another session saved while this one's lock had lapsed.
    {kSaveFoundReplacedKey, kSaveFoundReplacedText},
    {kSaveFoundLostReplacedKey, kSaveFoundLostReplacedText},
    {kSaveFoundNotKnownReplacedKey, kSaveFoundNotKnownReplacedText},
    {kLockLapsedReplacedKey, kLockLapsedReplacedText},
    {kRelockUnansweredKey, kRelockUnansweredText},
    // Message boxes: "MSG.<message id>", "MSG.Title.<title>", "MSG.Button.<caption>".
    {"MSG.Title.Warning", "Warning"},
    {"MSG.Title.Information", "Information"},
    {"MSG.Title.Error", "Error"},
    {"MSG.Button.&OK", "&OK"},
    {"MSG.Button.&Ok", "&Ok"},
    {"MSG.Button.Yes", "Yes"},
    {"MSG.Button.No", "No"},
    {"MSG.Button.Cancel", "Cancel"},
    {"MSG.Button.Continue", "Continue"},
    {"MSG.Button.&Yes", "&Yes"},
    {"MSG.Button.&No", "&No"},
    {"MSG.Button.&Cancel", "&Cancel"},
    {"MSG.TServerUser.OnClientInit.LocalInstallation",
     "It is impossible to connect to the eQor3 server! Please check your settings."},
    {"MSG.FrmMain.ImportXmlFromFile.Warning",
     "Information already existing in this form will be lost when importing new data!"},
    {"MSG.ZrtUser.ExportXmlToFileComplete.Complete", "Export complete"},
    {"MSG.ZrtUser.ExportXmlToFileComplete.Error", "Export failed. Disk full or write-protected."},
    {"MSG.FrmIntNotes.ShowMessage.1", "Are you sure to delete Internal Note?"},
    {"MSG.LibAddr.SavePerson.DuplicateRecord.Message", "Record already exists in the Address Book"},
    {"MSG.FM3AddressBook.ShowMessage.1", "Do you wish to save changes?"},
    {"MSG.FM3AddressBook.ShowMessage.3", "Export complete"},
    {"MSG.FM3AddressBook.ShowMessage.7", "No results matched"},
    {"MSG.FM3AddressBook.ShowMessage.2", "Are you sure you want to delete this record now?"},
    {"MSG.FM3AddressBook.ShowMessage.0", "Are you sure you want to delete these records now?"},
    {"MSG.FrmMain.FormMain.mniExport.OnClick.Export.Complete.1", "Export complete"},
    {"MSG.FrmMain.FormMain.mniExport.OnClick.Export.Failed.1", "Export failed"},
    {"MSG.FrmMain.FormMain.mniImport.OnClick.Import.AnotherVersion.1", kAnotherVersionText},
    {"MSG.FrmMain.FormMain.mniImport.OnClick.Import.AnotherVersion.2", kAnotherVersionText},
    {"MSG.FrmMain.FormMain.mniImport.OnClick.Import.Complete.2", "Import complete"},
    {"MSG.FrmMain.FormMain.mniImport.OnClick.Import.Failed.2", "Import failed"},
    {"MSG.LibXml.LoadData.ImportFileNamesIncorrect",
     "The names of the import files are not correct. Please check for proper file names."},
    {"MSG.LibDocuments.AttachManager.AttachFile.Rename.File",
     "Chosen file is already exists. Please rename the file or choose another file name."},
    {"MSG.LibDocuments.AttachManager.AttachFile.Image.File.Not.Found",
     "Referenced image file(s) not found. Please try again."},
    {"MSG.LibDocuments.AttachManager.IsValidXML.Vendra.Not.Valid", "Vendra file is not valid"},
    {"MSG.LibDocuments.AttachManager.IsValidXML.XML.Not.Valid", "XML file is not valid"},
    {"MSG.LibRole.ShowMessage.1", "Do you really want to delete the selected line ?"},
    {"MSG.LibDocuments.AttachManager.RenameFile.Warning", "This file will be rename to %s."},
    {"MSG.LibColl.o3CollectionManager.Collection_OnDeleteClick.Warning", "Are you sure to delete \"%s\" ?"},
    {"MSG.LibDocuments.o3DocumentCollectionManager.Collection_OnDeleteClick.Warning",
     "Are you sure to delete file \"%s\" ?"},
    {"MSG.LibDocuments.e3_DocPanel.Button_OnClick.Warning", "Are you sure to delete file \"%s\" ?"},
    // The check boxes of the confirmations: "MSG.<message id>.Check".
    {"MSG.LibDocuments.AttachManager.RenameFile.Warning.Check", "Don't show me this message again"},
    {"MSG.LibColl.o3CollectionManager.Collection_OnDeleteClick.Warning.Check", "Don't show me this message again"},
    {"MSG.LibDocuments.o3DocumentCollectionManager.Collection_OnDeleteClick.Warning.Check",
     "Don't show me this message again"},
    {"MSG.LibDocuments.e3_DocPanel.Button_OnClick.Warning.Check", "Don't show me this message again"},
};

// Fixed texts the program translates as free texts (TranslateText): the
// attachment checks' and the package import's errors.
constexpr const char* kFreeTexts[] = {
    "File name is invalid.",
    "File name is too long.",
    "File exceeds maximum allowed file size of %s bytes.",
    "Application would exceed the maximum allowed size of %s bytes.",
    "Chosen %s file is not ZIP file. Please choose another file.",
    "Chosen %s file is not AnnexF compliant. Please choose another file.",
    "The PDF file you tried to attach does not comply with Annex F standard. It must be Adobe PDF "
    "version 1.1 or higher.",
    "Unknown number of pages in PDF file. File is rejected.",
    "The PDF file you tried to attach does not comply with Annex F standard. PDF pages format does "
    "not comply with format A4.",
    "The PDF file you tried to attach does not comply with Annex F standard. It appears to contain "
    "embedded OLE objects.",
    "The PDF file you tried to attach does not comply with Annex F standard. Some fonts used in it "
    "have not been embedded.",
    kLoadDataMissingText,
    "The XML text holds no element",
    "Error reading the application XML",
};

// The about box's contact lines of config/kuvoport.conf (free texts).
constexpr const char* kAboutTexts[] = {
    "Kuvo-Port service desk", "Kuvo-Port Filing Services", "1 Example Street", "Example City",
    "+1 555 0100",            "servicedesk@example.org",
};

// Collects every entry in the order it will be written: form texts, program texts, session
// constants, rights, roles, form kinds, page captions, about lines, then free texts. Keys are not
// checked for duplicates here; a repeated key only fails later in SampleDictionaryBytes.
std::vector<TSampleText> BuildTexts() {
  std::vector<TSampleText> texts;
  // Takes its arguments by value and moves them into the entry, so the string temporaries built at
  // the call sites are not copied again.
  auto add = [&](std::string key, std::string text) { texts.push_back({std::move(key), std::move(text)}); };
  // Form description keys go in unchanged.
  for (const TText& t : kFormTexts) add(t.key, t.text);
  // Program keys get the "SRC." prefix the translation layer looks them up by.
  for (const TText& t : kProgramTexts) add(std::string("SRC.") + t.key, t.text);
  // The session's constant texts, as the program defines them.
  const TLibConsts consts;
  // These two texts are literals here, while the keys after them take their texts from the
  // constants object.
  add("SRC.LibConst.Const.20", "Full name");
  add("SRC.LibConst.Const.24", "Company");
  // The texts come from a default-constructed TLibConsts, so the dictionary follows whatever that
  // object holds.
  add("SRC.LibConst.Const.8", consts.TemplatesFolderName);
  add("SRC.FrmAbout.lblCopyright.Caption", consts.AboutNotice);
  add("SRC.FrmAbout.lblApplication.Caption.2", consts.AboutApplicationName);
  add("SRC.FrmAbout.FormAbout.Caption.2", consts.AboutCaption);
  // Each right's key comes from RightKey with its number. A key that equals any other entry's key
  // makes SampleDictionaryBytes throw.
  for (const TNumberedText& right : TLibConsts::Rights()) add("SRC." + TLibConsts::RightKey(right.number), right.text);
  // Roles are keyed through RoleKey the same way as the rights above.
  for (const TNumberedText& role : TLibConsts::Roles()) add("SRC." + TLibConsts::RoleKey(role.number), role.text);
  // Form kinds share the "SRC.LibConst.Const.<number>" pattern with the literal entries above. A
  // form kind numbered 8, 20 or 24 would repeat one of those keys and make SampleDictionaryBytes
  // throw.
  for (const TNumberedText& kind : TLibConsts::FormKinds())
    add("SRC.LibConst.Const." + std::to_string(kind.number), kind.text);
  // The page captions of the sample model.
  const auto model = BuildSampleModel();
  // Builds the sample model here only to read its top-level pages. Two pages with the same name
  // would repeat an "OBJ.<name>.Content" key, and a page with empty content would fail the
  // empty-text check later.
  for (To3Object* page : model->application->Pages()->Children()) add("OBJ." + page->Name() + ".Content", page->Content());
  // About lines get an empty key, so they fill only the identifier and English columns. Two equal
  // about lines would have nowhere to go and SampleDictionaryBytes throws for the second.
  for (const char* text : kAboutTexts) add("", text);
  // A free text that an entry above already holds is answered by that entry.
  for (const char* text : kFreeTexts) {
    // Compares whole texts against every entry added so far, including earlier free texts. For
    // example, "Application would exceed the maximum allowed size of %s bytes." is already held
    // under GUIUser.OnClientInit_1.Application_size, so it is skipped. That keyed entry then
    // carries its identifier form instead.
    const bool held = std::any_of(texts.begin(), texts.end(), [&](const TSampleText& t) { return t.text == text; });
    // Only texts nobody else holds are added, which keeps the free text duplicate check in
    // SampleDictionaryBytes from firing for them.
    if (!held) add("", text);
  }
  // Returned by value to the static in SampleDictionaryTexts, which keeps it.
  return texts;
}

}  // namespace

// The list is built on the first call only; later calls, and the tests, get the same vector. The
// reference stays valid for the rest of the process.
const std::vector<TSampleText>& SampleDictionaryTexts() {
  // A function-local static initialised once, and C++11 makes that first initialisation
  // thread-safe. BuildTexts, and with it BuildSampleModel, therefore run once per process through
  // this path.
  static const std::vector<TSampleText> texts = BuildTexts();
  return texts;
}

// Rebuilds the bytes on every call from the cached entries. The result depends only on their
// content and order, which is what lets the tests compare bytes.
std::string SampleDictionaryBytes() {
  // Any ELogicError below reaches the caller with no partial result.
  const std::vector<TSampleText>& texts = SampleDictionaryTexts();
  // The words of each entry by column; "" where it has none. A free text's
  // identifier form goes in once, with the first entry of that text.
  std::vector<std::vector<std::string>> rows;
  // Only non-empty keys are recorded, so any number of free texts may share the empty key.
  std::set<std::string> keys;
  // The identifier forms already given out. The first entry to produce a form keeps it in its
  // Unitext cell.
  std::set<std::string> wordKeys;
  // Each entry yields one row of three cells, in the column order of kColumns.
  for (const TSampleText& t : texts) {
    // An empty English cell would leave the entry with no text to show, so it is refused rather
    // than written.
    if (t.text.empty()) throw ELogicError("sample dictionary: empty text for key " + t.key);
    // insert's second member is false when the key is already present. For example, two rights
    // built to the same key would stop the tool here.
    if (!t.key.empty() && !keys.insert(t.key).second) throw ELogicError("sample dictionary: key twice: " + t.key);
    // The identifier form is derived from the text for every entry, keyed or not.
    std::string wordKey = MakeWordKey(t.text);
    // A later entry whose form is taken gets an empty Unitext cell. For example, "Cancel" under
    // FormClose.btnCloseCancel.Caption, FormSaveAs.btnSaveAsCancel.Caption and
    // SRC.MSG.Button.Cancel gives the form only to the first of the three.
    if (!wordKeys.insert(wordKey).second) wordKey.clear();
    // A free text with neither key nor identifier form would be unreachable. This fires for a
    // repeated about line, or for a free text whose form an earlier entry already took.
    if (t.key.empty() && wordKey.empty()) throw ELogicError("sample dictionary: free text twice: " + t.text);
    // Cell order: key, identifier form, text; it must follow kColumns.
    rows.push_back({t.key, wordKey, t.text});
  }
  // Each column's words sorted by bytes (equal words in entry order), and
  // each entry's position in them.
  std::vector<std::vector<std::string>> words(kColumnCount);
  // Starts every cell at -1, the value written for an empty cell; filled cells get their index in
  // the column's sorted word list.
  std::vector<std::vector<int32_t>> positions(rows.size(), std::vector<int32_t>(kColumnCount, -1));
  // Columns are handled independently, so one entry can sit at different positions in each column.
  for (size_t c = 0; c < kColumnCount; ++c) {
    // Indices of the rows that have a word in this column; empty cells are left out and keep -1.
    std::vector<size_t> order;
    for (size_t r = 0; r < rows.size(); ++r)
      if (!rows[r][c].empty()) order.push_back(r);
    // stable_sort keeps rows with equal words in entry order. For example, the three "Cancel" rows
    // take three consecutive positions in the English column, ordered as they were added.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rows[a][c] < rows[b][c]; });
    // Position p in the sorted order becomes both the word's index in the column list and the
    // entry's cell value.
    for (size_t p = 0; p < order.size(); ++p) {
      words[c].push_back(rows[order[p]][c]);
      // The English column is never empty, so every entry gets a position of 0 or more there.
      positions[order[p]][c] = static_cast<int32_t>(p);
    }
  }
  // Written in a fixed sequence: a leading string, the column list, the position lists, one word
  // list per column and a closing empty list.
  TQorWriter out;
  out.WriteString("MLstream");
  out.WriteListBegin();
  // Each column is written as eight values: name, caption, tag, index, the two flags, width and a
  // last flag.
  for (size_t c = 0; c < kColumnCount; ++c) {
    out.WriteString(kColumns[c].name);
    out.WriteString(kColumns[c].caption);
    out.WriteString(kColumns[c].tag);
    // The column's index, 0 to 2, in kColumns order.
    out.WriteInteger(static_cast<int64_t>(c));
    out.WriteBoolean(true);   // visible
    out.WriteBoolean(false);  // remark column
    out.WriteInteger(kColumnWidth);
    out.WriteBoolean(false);  // further
  }
  // Ends the column descriptions; the position lists follow.
  out.WriteListEnd();
  // One inner list per entry, in the order of SampleDictionaryTexts.
  out.WriteListBegin();
  for (const std::vector<int32_t>& entry : positions) {
    out.WriteListBegin();
    // Three integers per entry, one per column: an index into that column's word list written
    // next, or -1 for an empty cell.
    for (int32_t p : entry) out.WriteInteger(p);
    out.WriteListEnd();
  }
  // Ends the position lists; the word lists follow.
  out.WriteListEnd();
  // One list per column, each holding that column's words in sorted order.
  for (const std::vector<std::string>& list : words) {
    out.WriteListBegin();
    for (const std::string& word : list) out.WriteString(word);
    out.WriteListEnd();
  }
  // The closing list the dictionary editors read: empty.
  out.WriteListBegin();
  // Nothing else is written after this list.
  out.WriteListEnd();
  // Returns all bytes written since the writer was created.
  return out.TakeData();
}

}  // namespace kuvo
