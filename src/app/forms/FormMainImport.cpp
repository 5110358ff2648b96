// The main window's import, export and preview commands: chains of client
// dialogs and file transfers around the session's package work.
//
// Client paths are only ever reduced to their bare names ("\" and "/" both
// separate; "." and ".." are refused) before they meet the work folder;
// uploaded packages are unpacked only through ExtractZip (its limits and
// confinement). What a chain must remember lives in the session (its Cache
// and fields), never in this shared form.
//
// REQUIRES: the session lock held (every handler runs inside its session's
// event).
#include <cstdio>
#include <string_view>

#include "AppLog.h"
#include "DataBaseClass.h"
#include "FileUtils.h"
#include "FormMain.h"
#include "FormMainSupport.h"
#include "PackageFiles.h"
#include "PluginXMLManager.h"
#include "Settings.h"
#include "StoredExport.h"
#include "StrUtils.h"
#include "User.h"
#include "ValidationsManager.h"
#include "VisiblePages.h"
#include "Zip.h"
#include "ertFactory.h"
#include "ertProperty.h"
#include "o3Application.h"
#include "o3Fees.h"
#include "o3Pages.h"

namespace kuvo {

namespace {

// Log location for the import step errors and the missing package error.
constexpr const char* kImportWhere = "TFormMain.Import";
// Cache key that names the confirmation event, file or folder, that ConfirmImport opens next.
constexpr const char* kImportContinuation = "ImportContinuation";
constexpr const char* kFileConfirmation = "ImportXmlFromFile_OnDone_Confirmation";
constexpr const char* kFolderConfirmation = "ImportXmlFromFolder_OnDone_Confirmation";
// Last event of the stored export and of the folder export; both paths arm it before the transfer
// starts.
constexpr const char* kExportComplete = "ExportXmlToFileComplete";
// A package is a handful of files; a longer list from the client is refused.
constexpr int kMaxImportFiles = 1000;

// The client's file list (INPUT "Files" or a Cache text), empty lines left out.
TStringList FileLines(const std::string& text) {
  // SetText splits the client's text into lines. Lines that are blank after trimming are dropped,
  // but the lines that are kept are stored untrimmed.
  TStringList all;
  all.SetText(text);
  TStringList lines;
  for (int i = 0; i < all.Count(); ++i)
    if (!Trim(all.Strings(i)).empty()) lines.Add(all.Strings(i));
  return lines;
}

// A colon also counts as a separator, so "C:pkg.zip" yields "pkg.zip".
size_t LastSeparator(std::string_view path) { return path.find_last_of("\\/:"); }

// The bare name of a client path; "" for a name that is none.
std::string ClientBareName(std::string_view path) {
  // "C:\data/pkg.zip" gives "pkg.zip"; "C:\data\" and "dir/.." give "", and every caller treats ""
  // as a refusal.
  const size_t at = LastSeparator(path);
  const std::string name(at == std::string_view::npos ? path : path.substr(at + 1));
  if (name.empty() || name == "." || name == "..") return "";
  return name;
}

// The folder part of a client path, with its separator.
std::string ClientFolder(std::string_view path) {
  // "C:\data\pkg.zip" gives "C:\data\", and a bare name gives "". It is used only to remember the
  // user's last folder.
  const size_t at = LastSeparator(path);
  return at == std::string_view::npos ? std::string() : std::string(path.substr(0, at + 1));
}

// An OK-only box with an empty continuation, so closing it starts no further event.
void Information(TUser& session, const char* id, const char* text) {
  session.ShowMessage(id, "Information", text, "0", "&OK", "", 3);
}

// Imports replace the model and the work folder's package, which the next
// save stores: only a session that may store the application imports. The
// window offers no import to a read-only session, so that refusal says
// nothing; a lock another session took meanwhile shows the lock box.
bool RefuseImport(TUser& session) { return !session.SessionMayStore(kImportWhere, false); }

// The end of an import chain runs once, after the step before it: the
// Cache names the step that may run next.
constexpr const char* kImportStep = "ImportStep";

// Overwrites any step still pending, so the step of an older, unfinished chain is no longer
// accepted.
void ExpectImportStep(TUser& session, const char* step) { session.SetCache(kImportStep, Variant(std::string(step))); }

// Consumes the expected step: the Cache entry is cleared on success, so a replayed event for the
// same step is refused and logged.
bool TakeImportStep(TUser& session, const char* step) {
  if (session.GetCache(kImportStep).ToText() != step) {
    LogAppError(kImportWhere, std::string("The import step ") + step + " came out of order.");
    return false;
  }
  session.SetCache(kImportStep, Variant());
  return true;
}

// Null when the session has no application; the callers pass it on as it is.
To3Page* ActivePage(TUser& session) { return session.Application ? session.Application->ActivePage() : nullptr; }

// The restore and export folders of a sent application's export, created
// and emptied.
void PrepareStoredExport(TUser& session, std::string& restore, std::string& exportDir) {
  // Both folders are built by plain concatenation onto WorkDir, like every other work path in this
  // file.
  restore = session.WorkDir + "DBDir";
  exportDir = session.WorkDir + "WorkDir";
  for (const std::string& dir : {restore, exportDir}) {
    // Each folder is created before it is emptied, so the first export finds it and a later one
    // starts without an earlier export's files.
    ForceDirectories(dir);
    DeleteDirTree(dir, false);
  }
}

void ExportStored(TUser& session, const std::string& target) {
  std::string restore;
  std::string exportDir;
  PrepareStoredExport(session, restore, exportDir);
  // Callers arm kExportComplete before this call, so the completion event is accepted.
  ExportStoredApplication(session, target, restore, exportDir, restore + "/prequest.zip", session.Options().FormID,
                          kExportComplete);
}

// The model is gone once this runs: the import's own reload follows.
void TearDownForImport(TUser& session) {
  // The step is armed before the managers are destroyed, so only ReloadImported can follow.
  // ImportReload marks that the model was torn down for an import.
  ExpectImportStep(session, "Reload");
  session.ImportReload = true;
  // ImportData still checks Application after the rebuild before it uses it.
  session.DestroyManagersPagesFactory();
}

// The import's reload, only after its own tear-down.
void ReloadImported(TUser& session) {
  // Three gates must pass: the import tear-down, the permission that is still held, and the armed
  // "Reload" step. If any of them fails, nothing is rebuilt here.
  if (!session.ImportReload || RefuseImport(session) || !TakeImportStep(session, "Reload")) return;
  // InitBegin rebuilds the model; then the client calls back ImportData, which is armed first so
  // it is accepted.
  session.InitBegin();
  ExpectImportStep(session, "ImportData");
  session.SetOutputStr("Client._Callback", "ImportData");
}

void DockValidationPane(TUser& session) {
  // The manager is optional. The pane's visibility is queued either way, the manager is told when
  // present, and the client docks FormValid into pnlValidation.
  if (session.ValidationsManager) session.ValidationsManager->SetDocked(true);
  session.SetOutput("FormValid.Visible", Variant(true));
  if (session.ValidationsManager) session.ValidationsManager->SetVisible(true);
  QueueManualDock(session, "FormValid", "pnlValidation");
}

}  // namespace

void TFormMain::CreateDialog(TServerUser& user, int kind, const std::string& title, const std::string& initialDir,
                             const std::string& executeEvent) {
  // Kind 0 gives an OpenDialog and any other value a SaveDialog; the client object is created as
  // "Te3_" plus that class and named after it.
  const std::string d = kind == 0 ? "OpenDialog" : "SaveDialog";
  user.SetOutput("Client._Create",
                 Variant::Array({Variant("Te3_" + d), Variant(std::string("nil")), Variant(d)}));
  user.SetOutputStr(d + ".Title", title);
  user.SetOutputStr(d + ".InitialDir", initialDir);
  // FileName is cleared, so no earlier choice is offered again.
  user.SetOutputStr(d + ".FileName", "");
  user.SetOutputStr(d + ".DefaultExt", "ZIP");
  user.SetOutputStr(d + ".Filter", "ZIP files (*.ZIP)|*.ZIP");
  // _Execute names the event that the client raises with the dialog's answer.
  user.SetOutputStr(d + "._Execute", executeEvent);
  user.SetOutputStr(d + "._Free", "");
}

void TFormMain::BrowseDirectory(TServerUser& user, const std::string& title, const std::string& directory,
                                const std::string& executeEvent) {
  user.SetOutput("Client._Create", Variant::Array({Variant(std::string("Te3_BrowseDirectory")),
                                                   Variant(std::string("nil")), Variant(std::string("BrowseDirectory"))}));
  user.SetOutputStr("BrowseDirectory.Title", title);
  user.SetOutputStr("BrowseDirectory.Directory", directory);
  user.SetOutputStr("BrowseDirectory._Execute", executeEvent);
  user.SetOutputStr("BrowseDirectory._Free", "");
}

// ---- export to a ZIP file -------------------------------------------------------------------------

// Every step runs once, after the step before it (TZrtUser::TakeExportStep);
// the menu command starts the chain afresh.
void TFormMain::ExportXmlToFile_OnDone(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  // The active page is reattached, and then its values are requested with step 2 as the callback.
  // The step is armed first so that callback is accepted.
  ReattachActivePage(*session);
  session->ExpectExportStep("ExportXmlToFile_OnDone2");
  session->RequestGUIValues(ActivePage(*session), "ExportXmlToFile_OnDone2");
}

void TFormMain::ExportXmlToFile_OnDone2(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session || !session->TakeExportStep("ExportXmlToFile_OnDone2")) return;
  session->ExpectExportStep("ExportXmlToFile_OnDone3");
  CreateDialog(*session, 1, session->DictionaryWord("FrmMain.SaveDialog.SaveAsZIP.Title", "Save as ZIP"),
               session->Options().WorkDirExport, "ExportXmlToFile_OnDone3");
}

void TFormMain::ExportXmlToFile_OnDone3(TServerUser& user) {
  TUser* session = AsUser(user);
  // A cancelled dialog ends the chain.
  if (!session || !session->TakeExportStep("ExportXmlToFile_OnDone3") || InputModalResult(*session) != 1) return;
  // Exactly one nonblank line with a real bare name is accepted. Two files, none, or a path that
  // ends in a separator fail the export.
  const TStringList files = FileLines(session->GetInputStr("Files"));
  if (files.Count() != 1 || ClientBareName(files.Strings(0)).empty()) {
    session->ExpectExportStep("ExportXmlFalse");
    session->SetOutputStr("Client._Callback", "ExportXmlFalse");
    return;
  }
  // The whole client path, not its bare name, is passed on as the target.
  const std::string target = files.Strings(0);
  // A sent application ('C') exports from its stored copy and ends with kExportComplete instead of
  // steps 4 and 5.
  if (session->Options().FormState == 'C') {
    session->ExpectExportStep(kExportComplete);
    ExportStored(*session, target);
    return;
  }
  session->ExpectExportStep("ExportXmlToFile_OnDone4");
  TPluginXMLManager manager;
  // The single-file export passes true here; the folder export passes false.
  manager.ExportPackage(*session, true, target, session->PackageFileName, "ExportXmlToFile_OnDone4");
}

void TFormMain::ExportXmlToFile_OnDone4(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session || !session->TakeExportStep("ExportXmlToFile_OnDone4")) return;
  // Any answer but "1", a missing one included, removes the archive and fails the export.
  if (session->GetInputStr("ModalResult") != "1") {
    TPluginXMLManager::RemoveExportArchive(*session);
    session->ExpectExportStep("ExportXmlFalse");
    session->SetOutputStr("Client._Callback", "ExportXmlFalse");
    return;
  }
  TUserOptions& o = session->Options();
  // The folder of the answered path is remembered, so "C:\exp\a.zip" stores "C:\exp\".
  if (o.RememberLastUsed) o.WorkDirExport = ClientFolder(session->GetInputStr("Files"));
  session->ExpectExportStep("ExportXmlToFile_OnDone5");
  session->SetOutputStr("Client._Callback", "ExportXmlToFile_OnDone5");
}

void TFormMain::ExportXmlToFile_OnDone5(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session || !session->TakeExportStep("ExportXmlToFile_OnDone5")) return;
  // Only the archive's private copy goes; a work file of the client's file
  // name stays.
  TPluginXMLManager::RemoveExportArchive(*session);
  session->ExpectExportStep("ExportXmlOk");
  session->SetOutputStr("Client._Callback", "ExportXmlOk");
}

void TFormMain::ExportXmlOk(TServerUser& user) {
  TUser* session = AsUser(user);
  // The step check keeps a stray or repeated callback from showing a second box.
  if (session && session->TakeExportStep("ExportXmlOk"))
    Information(*session, "FrmMain.FormMain.mniExport.OnClick.Export.Complete.1", "Export complete");
}

void TFormMain::ExportXmlFalse(TServerUser& user) {
  TUser* session = AsUser(user);
  if (session && session->TakeExportStep("ExportXmlFalse"))
    Information(*session, "FrmMain.FormMain.mniExport.OnClick.Export.Failed.1", "Export failed");
}

// ---- export to a folder ---------------------------------------------------------------------------

void TFormMain::ExportXmlToFolder_OnDone(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  // Step 2 is armed before the active page's values are requested, so their callback is accepted.
  session->ExpectExportStep("ExportXmlToFolder_OnDone2");
  session->RequestGUIValues(ActivePage(*session), "ExportXmlToFolder_OnDone2");
}

void TFormMain::ExportXmlToFolder_OnDone2(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session || !session->TakeExportStep("ExportXmlToFolder_OnDone2")) return;
  session->ExpectExportStep("ExportXmlToFolder_OnDone3");
  const TUserOptions& o = session->Options();
  // The suggested folder is the last export folder and the reference number, with its
  // non-alphanumeric characters replaced, joined by a backslash.
  BrowseDirectory(*session, session->DictionaryWord("FrmMain.BrowseDirectory.SaveAsXML.Title", "Save as XML"),
                  o.WorkDirExport + "\\" + ReplaceNonAlphaNum(o.ReferenceNumber), "ExportXmlToFolder_OnDone3");
}

void TFormMain::ExportXmlToFolder_OnDone3(TServerUser& user) {
  TUser* session = AsUser(user);
  // A cancelled choice leaves every folder alone: the chosen one is the
  // client's, not a folder of this server.
  if (!session || !session->TakeExportStep("ExportXmlToFolder_OnDone3") || InputModalResult(*session) != 1) return;
  const std::string directory = session->GetInputStr("Directory");
  // A blank folder is a failure, not a cancel.
  if (Trim(directory).empty()) {
    session->ExpectExportStep("ExportXmlFalse");
    session->SetOutputStr("Client._Callback", "ExportXmlFalse");
    return;
  }
  // Both the stored export and the package's transfer end with the
  // session's "ExportXmlToFileComplete".
  session->ExpectExportStep(kExportComplete);
  TUserOptions& o = session->Options();
  if (o.FormState == 'C') {
    // A sent application exports into a subfolder named after the cleaned reference number, with a
    // trailing backslash, and on this path the folder is not remembered.
    ExportStored(*session, directory + "\\" + ReplaceNonAlphaNum(o.ReferenceNumber) + "\\");
    return;
  }
  if (o.RememberLastUsed) o.WorkDirExport = directory;
  TPluginXMLManager manager;
  // False selects the folder form of the export; the target is the chosen folder followed by a
  // backslash.
  manager.ExportPackage(*session, false, directory + "\\", session->PackageFileName, kExportComplete);
}

// ---- import ---------------------------------------------------------------------------------------

void TFormMain::ImportXmlFromFile_OnDone(TServerUser& user) {
  TUser* session = AsUser(user);
  // The permission is checked before the warning, so a refused session never sees it.
  if (!session || RefuseImport(*session)) return;
  // The confirmation event for the next step is kept in the Cache, and the client is then called
  // back with "ImportConfirmation".
  session->SetCache(kImportContinuation, Variant(std::string(kFileConfirmation)));
  session->SetOutputStr("Client._Callback", "ImportConfirmation");
}

void TFormMain::ImportXmlFromFolder_OnDone(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session || RefuseImport(*session)) return;
  session->SetCache(kImportContinuation, Variant(std::string(kFolderConfirmation)));
  session->SetOutputStr("Client._Callback", "ImportConfirmation");
}

void TFormMain::ConfirmImport(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  const std::string continuation = session->GetCache(kImportContinuation).ToText();
  // Only the two known confirmation events are accepted, so no other Cache value becomes the
  // message box's continuation.
  if (continuation != kFileConfirmation && continuation != kFolderConfirmation) return;
  // The chosen button comes back to the continuation event, and the confirmation handlers go on
  // only when ModalResult is 0.
  session->ShowMessage("FrmMain.ImportXmlFromFile.Warning", "Warning",
                       "Information already existing in this form will be lost when importing new data!", "0",
                       "Continue,Cancel", continuation, 3);
}

void TFormMain::ImportXmlFromFile_OnDone_Confirmation(TServerUser& user) {
  TUser* session = AsUser(user);
  // Any result but 0, a missing one included, ends the import before any dialog opens.
  if (!session || InputModalResult(*session) != 0) return;
  CreateDialog(*session, 0, session->DictionaryWord("FrmMain.OpenDialog.LoadFromZIP.Title", "Load from ZIP"),
               session->Options().WorkDirImport, "ImportXmlFromFile_OnDone2");
}

void TFormMain::ImportXmlFromFile_OnDone2(TServerUser& user) {
  TUser* session = AsUser(user);
  // The permission is checked again because another session may have taken the lock while the
  // dialog was open.
  if (!session || InputModalResult(*session) != 1 || RefuseImport(*session)) return;
  const TStringList files = FileLines(session->GetInputStr("Files"));
  // Only the first line gives the package name; every listed file is still uploaded.
  const std::string name = files.Count() > 0 ? ClientBareName(files.Strings(0)) : "";
  if (name.empty() || files.Count() > kMaxImportFiles) {
    session->SetOutputStr("Client._Callback", "ImportXmlFalse");
    return;
  }
  // The bare name is kept so that step 3 finds the upload as WorkDir plus that name.
  session->PackageFileName = name;
  TUserOptions& o = session->Options();
  if (o.RememberLastUsed) o.WorkDirImport = ClientFolder(files.Strings(0));
  // The client uploads the chosen files into WorkDir and raises step 3 when it is done.
  session->SendFiles(session->WorkDir, files, "ImportXmlFromFile_OnDone3", false);
}

void TFormMain::ImportXmlFromFile_OnDone3(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session || RefuseImport(*session)) return;
  // The stored name is reduced to a bare name again before it is joined to WorkDir.
  const std::string name = ClientBareName(session->PackageFileName);
  const std::string zip = session->WorkDir + name;
  const std::string temp = session->WorkDir + "Temp/";
  if (name.empty() || !FileExists(zip)) {
    LogAppError(kImportWhere, "The package did not arrive.");
    session->SetOutputStr("Client._Callback", "ImportXmlFalse");
    return;
  }
  // Only pkgheader.xml is unpacked into Temp/ at first, so the version is checked before anything
  // is torn down.
  ExtractZip(zip, temp, "pkgheader.xml");
  TPluginXMLManager manager;
  const bool sameVersion = manager.CheckPackageVersion(*session, temp + "pkgheader.xml");
  // Temp/ is removed whatever the check returned.
  DeleteDirTree(temp, true);
  // A package of another version stops here, and the model is left as it was.
  if (!sameVersion) {
    Information(*session, "FrmMain.FormMain.mniImport.OnClick.Import.AnotherVersion.1", kAnotherVersionText);
    return;
  }
  // The tear-down comes before the full extraction; after it, only the "Reload" step is accepted.
  TearDownForImport(*session);
  // The whole archive unpacks into WorkDir itself, and then the ZIP is deleted.
  ExtractZip(zip, session->WorkDir, "");
  std::remove(zip.c_str());
  // Step 4 only forwards to ReloadImported, which checks the armed step.
  session->SetOutputStr("Client._Callback", "ImportXmlFromFile_OnDone4");
}

void TFormMain::ImportXmlFromFile_OnDone4(TServerUser& user) {
  if (TUser* session = AsUser(user)) ReloadImported(*session);
}

void TFormMain::ImportXmlFromFolder_OnDone_Confirmation(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session || InputModalResult(*session) != 0) return;
  BrowseDirectory(*session, session->DictionaryWord("FrmMain.BrowseDirectory.LoadFromXML.Title", "Load from XML"),
                  session->Options().WorkDirImport, "ImportXmlFromFolder_OnDone2");
}

void TFormMain::ImportXmlFromFolder_OnDone2(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  const std::string directory = session->GetInputStr("Directory");
  // The file list is requested only on OK; the chosen folder is joined with a backslash and "*.*".
  if (InputModalResult(*session) == 1)
    session->SetOutput("Client._GetFileList", Variant::Array({Variant(directory + "\\" + "*.*"), Variant(int32_t{63}),
                                                              Variant(std::string("ImportXmlFromFolder_OnDone3"))}));
  TUserOptions& o = session->Options();
  if (o.RememberLastUsed) o.WorkDirImport = directory;
}

void TFormMain::ImportXmlFromFolder_OnDone3(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session || RefuseImport(*session)) return;
  const TStringList files = FileLines(session->GetInputStr("Files"));
  // The same bounds as the file import apply: no files, or more than kMaxImportFiles, fails the
  // import.
  if (files.Count() == 0 || files.Count() > kMaxImportFiles) {
    session->SetOutputStr("Client._Callback", "ImportXmlFalse");
    return;
  }
  // The list is kept in the Cache because step 4 needs it after the header's round trip.
  session->SetCache("Files", Variant(files.Text()));
  const std::string temp = session->WorkDir + "Temp/";
  ForceDirectories(temp);
  TStringList header;
  // Only the header, taken from the first file's folder, is uploaded into Temp/ at first, for the
  // version check.
  header.Add(ClientFolder(files.Strings(0)) + "pkgheader.xml");
  session->SendFiles(temp, header, "ImportXmlFromFolder_OnDone4", false);
}

void TFormMain::ImportXmlFromFolder_OnDone4(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session || RefuseImport(*session)) return;
  const std::string temp = session->WorkDir + "Temp/";
  TPluginXMLManager manager;
  const bool sameVersion = manager.CheckPackageVersion(*session, temp + "pkgheader.xml");
  DeleteDirTree(temp, true);
  if (!sameVersion) {
    Information(*session, "FrmMain.FormMain.mniImport.OnClick.Import.AnotherVersion.2", kAnotherVersionText);
    return;
  }
  // The list is read back from the Cache and bounded again before anything is destroyed.
  const TStringList files = FileLines(session->GetCache("Files").ToText());
  if (files.Count() == 0 || files.Count() > kMaxImportFiles) {
    session->SetOutputStr("Client._Callback", "ImportXmlFalse");
    return;
  }
  // The tear-down comes before the upload, and step 5 then reloads.
  TearDownForImport(*session);
  session->SendFiles(session->WorkDir, files, "ImportXmlFromFolder_OnDone5", false);
}

void TFormMain::ImportXmlFromFolder_OnDone5(TServerUser& user) {
  if (TUser* session = AsUser(user)) ReloadImported(*session);
}

void TFormMain::ImportData(TServerUser& user) {
  TUser* session = AsUser(user);
  // The "ImportData" step armed by ReloadImported is consumed, so an ImportData call that no
  // reload armed is refused.
  if (!session || RefuseImport(*session) || !TakeImportStep(*session, "ImportData")) return;
  // If the reload produced no application, the import fails.
  if (!session->Application) {
    session->SetOutputStr("Client._Callback", "ImportXmlFalse");
    return;
  }
  // The pane is docked before loading when the saved option asks for it.
  if (session->Options().ValidationPaneDocked) DockValidationPane(*session);
  std::string error;
  TPluginXMLManager manager;
  // Errors come back in error; an empty error means success.
  manager.LoadImportedPackage(*session, true, error);
  if (error.empty()) {
    To3Application& app = *session->Application;
    // Amounts are recalculated here only when the application does not already recalculate fees on
    // load, and only when it has fees.
    if (!app.RecalculateFeesOnLoad() && app.Fees()) app.Fees()->RecalculateAmounts();
    ExpectImportStep(*session, "ImportXmlOk");
    session->SetOutputStr("Client._Callback", "ImportXmlOk");
    return;
  }
  // An ImportResult of "NoLoadData" suppresses the error box, but the failure callback still
  // follows.
  if (session->ImportResult != "NoLoadData")
    session->SetOutput("Client._ShowMessage",
                       Variant::Array({Variant(std::string("Error")), Variant(error), Variant(std::string("0")),
                                       Variant(std::string("&OK")), Variant(std::string())}));
  session->SetOutputStr("Client._Callback", "ImportXmlFalse");
}

void TFormMain::ImportXmlOk(TServerUser& user) {
  TUser* session = AsUser(user);
  // Runs only after ImportData armed this step, which it then clears.
  if (!session || !TakeImportStep(*session, "ImportXmlOk")) return;
  if (session->Application) {
    // Importing mode and recalculation on load are switched off, the rules are turned back on, and
    // every property's Changed flag is cleared, so the imported values start out unchanged.
    session->Application->SetImporting(false);
    session->Application->SetRecalculateFeesOnLoad(false);
  }
  if (session->Factory) {
    session->Factory->SetRulesActive(true);
    for (TertProperty* property : session->Factory->Properties().Items()) property->Changed = false;
  }
  Information(*session, "FrmMain.FormMain.mniImport.OnClick.Import.Complete.2", "Import complete");
  const std::vector<To3Page*> pages = VisiblePages(session->Application.get());
  // Every visible page is marked as having values pending, the first page's values are collected,
  // and the bar is clicked at index 0.
  for (To3Page* page : pages) page->SetValuesPending(true);
  if (!pages.empty()) session->CollectObjectValues(pages.front(), false);
  session->SetOutput("FormMain.nvbMain._ButtonClickN", Variant(int32_t{0}));
}

void TFormMain::ImportXmlFalse(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  To3Application* app = session->Application.get();
  // The first child is a page in every model the rule files make; anything
  // else leaves the active page as it is.
  if (app && app->Pages() && app->Pages()->ChildCount() > 0)
    if (auto* page = dynamic_cast<To3Page*>(app->Pages()->Children().front())) app->SetActivePage(page);
  // The failure box shows whether or not a page was activated.
  Information(*session, "FrmMain.FormMain.mniImport.OnClick.Import.Failed.2", "Import failed");
}

void TFormMain::ImportFileNamesIncorrect(TServerUser& user) {
  if (TUser* session = AsUser(user))
    Information(*session, "LibXml.LoadData.ImportFileNamesIncorrect",
                "The names of the import files are not correct. Please check for proper file names.");
}

// ---- preview --------------------------------------------------------------------------------------

void TFormMain::FormMain_btnPreview_OnClick(TServerUser& user) {
  // The active page's values are gathered before the preview runs.
  if (TUser* session = AsUser(user)) session->RequestGUIValues(ActivePage(*session), "FormMain_btnPreview_OnClick_1");
}

void TFormMain::FormMain_btnPreview_OnClick_1(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  const TUserOptions& o = session->Options();
  // Attachments are counted before any output is generated; with no database the count is 0.
  const int32_t attachments = session->DataBaseClass ? session->DataBaseClass->CountAttachments(*session) : 0;
  // "ro" access rights or no application skip the regeneration, but the preview of what is in
  // WorkDir still opens.
  if (o.AccessRights != "ro" && session->Application) {
    // DTD files are copied into WorkDir for the generation, and each returned copy is removed
    // afterwards.
    const std::vector<std::string> dtdCopies = CopyDTDFiles(o.DTDDirs, session->WorkDir);
    {
      // The manager lives only for the generation and rendering in this block.
      TPluginXMLManager manager;
      manager.GenerateOutputDocuments(*session->Application, o.XalanCommand, session->WorkDir, o.FormState,
                                      attachments);
      RenderPdfDocuments(session->WorkDir, o.FOPCommand, GetAppConfigDir() + "xfo", "", o.DTDDirs,
                         session->GetLogLevel() > 1, false, o.Localize);
    }
    for (const std::string& copy : dtdCopies) std::remove(copy.c_str());
  }
  // Localize is scaled by 100 and FormType is added, so 1 and 7 give 107.
  PreviewPackageDocuments(*session, o.Localize * 100 + o.FormType, session->WorkDir, o.FirstPreview, "");
}

}  // namespace kuvo
