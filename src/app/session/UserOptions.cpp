/*
 * Fills the session's options from three sources: the start parameters (ReadInitParams), the
 * configuration file (ReadSettings and its three steps) and the user's stored entry in the
 * database (LoadCommon, SaveCommon). ReadInitParams must run first, because ReadLocationSettings
 * picks the database key by Demo and ApplyLanguageSettings checks the languages it set.
 * ReadSettings then sets ApplHome, which LoadCommon uses as the default work folders. LoadCommon
 * records the common values in stored_common_, and SaveCommon writes only the keys that differ
 * from that record. ExchangePath accepts a file name only when it resolves strictly inside
 * ExchangeDir.
 */
#include "UserOptions.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <optional>

#include "Base64.h"
#include "DBUserIni.h"
#include "DatabaseError.h"
#include "DbFiles.h"
#include "FileUtils.h"
#include "LanguageTable.h"
#include "LocalAddress.h"
#include "Settings.h"
#include "StrUtils.h"
#include "UserIdentity.h"

namespace kuvo {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSectionCommon = "Common";

// One row of kModeStates: a mode text and the form-state letter it sets.
struct TModeState {
  const char* mode;
  char state;  // 0: the mode keeps the state
};

// The state letters of the "mode" parameter; modes not listed keep it.
constexpr TModeState kModeStates[] = {
    {"-nw", 'F'}, {"-sv", 'F'}, {"-sr", 'S'}, {"-nt", 'T'}, {"-sb", 'C'},
    {"-ca", 'F'}, {"-ct", 'T'}, {"-vd", 'F'}, {"-inf", 0},  {"-iff", 0},
    {"-eff", 0},  {"-rn", 0},
};

// Any nonzero integer reads as true; the default is passed as 1 or 0.
bool ReadIniBool(const std::string& file, const char* section, const char* key, bool def) {
  return ReadIniInteger(file, section, key, def ? 1 : 0) != 0;
}

// The trailing delimiter is removed before and after, so a folder path with or without a final
// separator gives the same parent.
std::string ParentFolder(const std::string& path) {
  return RemoveTrailingDelimiter(ExtractFilePath(RemoveTrailingDelimiter(path)));
}

// A settings path: "\" converted, a relative one taken from home.
std::string UnderHome(const std::string& home, const std::string& value) {
  std::string path = ToNativePath(value);
  if (path.empty() || path.front() == '/') return path;
  return RemoveTrailingDelimiter(home) + "/" + path;
}

// A database setting: a connection string ("host:path", "host/port:path")
// with its separators made native, as the stop's release of this run's lock
// rows and the clean-up at the start name it (ConfiguredDatabases); a file
// path is taken from home when relative.
std::string DatabaseSetting(const std::string& home, const std::string& value) {
  // Any value containing a colon is taken as a connection string and only has its separators
  // converted; it is never joined with home.
  if (value.find(':') != std::string::npos) return ToNativePath(value);
  return UnderHome(home, value);
}

}  // namespace

std::string LanguageTableCode(std::string_view text) {
  if (text.empty()) return "";
  const TAvailableLanguageList* list = AvailableLanguageList();
  const TAvailableLanguage* row = list ? list->FindByCode(text) : nullptr;
  // Returns the table's own code for the matching row, not the text given. The result is "" when
  // the text is empty, no language list exists, nothing matches, or the row's code is empty.
  return row && !row->code.empty() ? row->code : "";
}

char FormStateOfMode(std::string_view mode, char current) {
  // The first matching row wins. Rows with state 0, such as "-inf", keep the current letter, as do
  // modes not in the table.
  for (const TModeState& entry : kModeStates)
    if (SameText(mode, entry.mode)) return entry.state ? entry.state : current;
  return current;
}

int64_t KilobytesSetting(const std::string& confFile, const std::string& key) {
  // Capping at max/1024 keeps the multiplication by 1024 from overflowing: "2048" gives 2097152
  // bytes. A missing key, text that is not a number, zero or a negative value all give 0.
  constexpr int64_t kMaxKilobytes = std::numeric_limits<int64_t>::max() / 1024;
  std::optional<int64_t> kb = TryStrToInt64(Trim(ReadIniString(confFile, ini::kGeneral, key, "0")));
  if (!kb || *kb <= 0) return 0;
  return std::min(*kb, kMaxKilobytes) * 1024;
}

TUserOptions::TUserOptions() : ConfFile(GetAppConfFile()) {}

void TUserOptions::ReadInitParams(const TStringList& params) {
  auto value = [&params](const char* name) { return params.Values(name); };
  FormState = FormStateOfMode(value("mode"), FormState);
  // Both languages end up in file names: only codes of the language table.
  ProceedingsLanguage = LanguageTableCode(value("proceedingslanguage"));
  if (ProceedingsLanguage.empty()) ProceedingsLanguage = "en";
  Language = LanguageTableCode(value("language"));
  if (Language.empty()) Language = "en";
  // A formid that is not a number keeps the current FormID, whereas a non-numeric folderid raises
  // below.
  FormID = StrToIntDef(value("formid"), FormID);
  const std::string folder = value("folderid");
  FolderID = folder.empty() ? kDefaultFolderID : StrToInt(folder);  // raises for no number
  // Absent or empty parameters keep the previous ReferenceNumber, UserParam, IffFile, OutFile,
  // LocalParentID and TemplateDescription. AccessRights, CustomerID and Demo are overwritten on
  // every call, and a non-numeric user gives kNoUserID.
  if (std::string s = value("referencenumber"); !s.empty()) ReferenceNumber = s;
  if (std::string s = value("user"); !s.empty()) UserParam = StrToIntDef(s, kNoUserID);
  AccessRights = value("accessrights");
  if (AccessRights.empty()) AccessRights = "si";
  if (std::string s = value("ifffile"); !s.empty()) IffFile = s;
  if (std::string s = value("outfile"); !s.empty()) OutFile = s;
  if (std::string s = value("localparentid"); !s.empty()) LocalParentID = StrToIntDef(s, 0);
  if (std::string s = value("templatedescr_b64"); !s.empty()) TemplateDescription = Base64ToString(s);
  CustomerID = value("customer-id");
  // Demo is set only by the exact text "1".
  Demo = value("demo") == "1";
}

void TUserOptions::ReadSettings() {
  // Without an APPL_HOME entry, home is the parent of the folder that holds the conf file.
  const std::string defaultHome = ParentFolder(ParentFolder(ConfFile));
  const std::string home =
      RemoveTrailingDelimiter(ToNativePath(ReadIniString(ConfFile, ini::kLocation, "APPL_HOME", defaultHome)));
  ApplHome = home;
  // General settings come before the language step, which needs Languages, and the location
  // settings need the resolved home.
  ReadGeneralSettings();
  ReadLocationSettings(home);
  ApplyLanguageSettings();
  LoadDBChunkSize(ConfFile);
}

void TUserOptions::ReadGeneralSettings() {
  const std::string& f = ConfFile;
  const char* g = ini::kGeneral;
  FormCode = ReadIniString(f, g, ini::kFormCode, "");
  Localize = ReadIniInteger(f, g, ini::kLocalize, 1);
  FormBuild = ReadIniString(f, g, ini::kFormBuild, "");
  ShowPageValidation = ReadIniBool(f, g, "ShowPageValidation", true);
  FormType = ReadIniInteger(f, g, ini::kFormType, 1);
  ReferenceLength = ReadIniInteger(f, g, "ReferenceLength", 15);
  TemplateName = ReadIniString(f, g, "TemplateName", "");
  SoftwareVersion = ReadIniString(f, g, "software-version", "");
  Logoname = ReadIniString(f, g, "Logoname", "");
  FirstPreview = ReadIniString(f, g, "FirstPreview", "");
  CheckOriginalFileName = ReadIniBool(f, g, "CheckOriginalFileName", true);
  Languages = ReadIniString(f, g, "Languages", "");
  IPAddress = ReadIniString(f, g, ini::kIPAddress, "");
  // A missing or empty IP address setting falls back to the local host address.
  if (IPAddress.empty()) IPAddress = LocalHostAddress();
  WebPort = ReadIniString(f, g, ini::kWebPort, "80");
  CommandGUIEngineCount = ReadIniInteger(f, g, "CommandGUIEngineCount", 120);
  CommandGUIEngineTimeout = ReadIniInteger(f, g, "CommandGUIEngineTimeout", 1000);
  OldServerInitProcess = ReadIniBool(f, g, "OldServerInitProcess", false);
  MaxAttachmentSize = KilobytesSetting(f, "MAX_SIZE_ATTACHMENT_IN_KBYTES");
  MaxApplicationSize = KilobytesSetting(f, "MAX_SIZE_APPLICATION_IN_KBYTES");
}

void TUserOptions::ReadLocationSettings(const std::string& home) {
  const std::string& f = ConfFile;
  DTDDirs.Clear();
  // Each entry of the DTDs section adds one folder, with relative ones placed under home. The list
  // is cleared first, so reading again does not duplicate them.
  for (const auto& [name, value] : ReadIniSection(f, "DTDs")) DTDDirs.Add(UnderHome(home, value));
  FOPCommand = RendererCommand(f);
  XalanCommand = XsltCommand(f);
  // Demo, taken from the start parameters, decides which database entry is read.
  const char* key = Demo ? ini::kDataBaseDemo : ini::kDataBaseProduction;
  DatabasePath = DatabaseSetting(home, ReadIniString(f, ini::kLocation, key, ""));
  std::string exchange = ReadIniString(f, ini::kLocation, "ExchangeDir", "");
  // A blank ExchangeDir falls back to "data/exchange" under home.
  if (Trim(exchange).empty()) exchange = "data/exchange";
  ExchangeDir = UnderHome(home, Trim(exchange));
}

void TUserOptions::ApplyLanguageSettings() {
  // Both are table codes here; the settings may spell them in either case.
  if (!Languages.empty() && Pos(LowerCase(ProceedingsLanguage), LowerCase(Languages)) == 0)
    ProceedingsLanguage = Language;
  HelpPath = ReadIniString(ConfFile, "Help", ProceedingsLanguage, "");
  // A language without a Help entry falls back to the "en" entry; HelpPath stays empty when
  // neither exists.
  if (HelpPath.empty()) HelpPath = ReadIniString(ConfFile, "Help", "en", "");
}

bool TUserOptions::LoadCommon(TZrtUser& session) {
  if (session.Connection()) session.EnsureConnected("TUserOptions.LoadCommon");
  TDBUserIni ini(session.Connection(), session.UserID());
  // A read that failed leaves the defaults, which must never be stored as
  // the user's settings.
  if (!ini.Loaded()) session.Log(kLogError, "", "TUserOptions.LoadCommon: the user's settings could not be read");
  // Each read falls back to the field's current value, and the work folders fall back to ApplHome,
  // so ReadSettings must have run. RememberLastUsed defaults to true, and ValidationPaneDocked is
  // set true whatever is stored.
  ShowDeleteMessage = ini.ReadBool(kSectionCommon, "ShowDeleteMessage", ShowDeleteMessage);
  ShowRenameMessage = ini.ReadBool(kSectionCommon, "ShowRenameMessage", ShowRenameMessage);
  WorkDirImport = ini.ReadString(kSectionCommon, "WorkDirImport", ApplHome);
  WorkDirExport = ini.ReadString(kSectionCommon, "WorkDirExport", ApplHome);
  WorkDirAttach = ini.ReadString(kSectionCommon, "WorkDirAttach", ApplHome);
  RememberLastUsed = ini.ReadBool(kSectionCommon, "RememberLastUsed", true);
  ValidationPaneDocked = true;
  // The snapshot is taken even when the read failed. A later SaveCommon then writes only what
  // changed from these defaults, never the defaults themselves.
  stored_common_ = CurrentCommon();
  return ini.Loaded();
}

void TUserOptions::SaveCommon(TZrtUser& session, bool withFolders) {
  // Without a connection the save is logged and skipped without an exception, and stored_common_
  // is left as it was.
  if (!session.Connection()) {
    session.Log(kLogError, "", "TUserOptions.SaveCommon: the session has no database connection");
    return;
  }
  session.EnsureConnected("TUserOptions.SaveCommon");  // a failure shows in the flush below
  // The stored entry is read and written under its row lock: the keys this
  // session does not write stay as stored, also when another session of the
  // user stores its settings at the same moment.
  TDBUserIni ini(session.Connection(), session.UserID(), false);
  ini.Update(CommonWriter(withFolders));
  // On a failed flush the record is not updated, so the next save writes the same changes again.
  if (!ini.LastFlushSucceeded())
    throw EDatabaseError("The settings of user " + std::to_string(session.UserID()) + " could not be stored");
  const TCommonValues now = CurrentCommon();
  stored_common_.showDeleteMessage = now.showDeleteMessage;
  stored_common_.showRenameMessage = now.showRenameMessage;
  // Folders are recorded only when they were written. Folder changes left out of a save without
  // folders stay pending for a later save that includes them.
  if (withFolders) {
    stored_common_.workDirImport = now.workDirImport;
    stored_common_.workDirExport = now.workDirExport;
    stored_common_.workDirAttach = now.workDirAttach;
  }
}

TUserOptions::TCommonValues TUserOptions::CurrentCommon() const {
  return {ShowDeleteMessage, ShowRenameMessage, WorkDirImport, WorkDirExport, WorkDirAttach};
}

std::function<void(TMemIniFile&)> TUserOptions::CommonWriter(bool withFolders) const {
  // Only what changed, as values now: an unchanged key keeps what the
  // database holds (another session's change among it).
  return [withFolders, now = CurrentCommon(), was = stored_common_](TMemIniFile& stored) {
    if (now.showDeleteMessage != was.showDeleteMessage)
      stored.WriteBool(kSectionCommon, "ShowDeleteMessage", now.showDeleteMessage);
    if (now.showRenameMessage != was.showRenameMessage)
      stored.WriteBool(kSectionCommon, "ShowRenameMessage", now.showRenameMessage);
    if (!withFolders) return;
    if (now.workDirImport != was.workDirImport) stored.WriteString(kSectionCommon, "WorkDirImport", now.workDirImport);
    if (now.workDirExport != was.workDirExport) stored.WriteString(kSectionCommon, "WorkDirExport", now.workDirExport);
    if (now.workDirAttach != was.workDirAttach) stored.WriteString(kSectionCommon, "WorkDirAttach", now.workDirAttach);
  };
}

std::string TUserOptions::ExchangePath(const std::string& name) const {
  // Returns "" for an empty exchange folder, a blank name, an embedded NUL, or a path that cannot
  // be canonicalised.
  if (ExchangeDir.empty() || Trim(name).empty() || name.find('\0') != std::string::npos) return "";
  std::error_code ec;
  // Weakly_canonical resolves "." and ".." and the existing part of the path, so a name like
  // "a/../../y" is judged by where it really lands.
  const fs::path base = fs::weakly_canonical(fs::path(ExchangeDir), ec);
  if (ec) return "";
  fs::path given(ToNativePath(name));
  // Absolute names are kept as given, but they must still fall inside the folder.
  if (given.is_relative()) given = base / given;
  const fs::path target = fs::weakly_canonical(given, ec);
  if (ec) return "";
  // Inside: the folder's parts, then at least one more.
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing "/"
    if (t == target.end() || *b != *t) return "";
  }
  // The target needs at least one more non-empty part. With ExchangeDir "/srv/x", "f.txt" gives
  // "/srv/x/f.txt", while "." resolves to the folder itself and so gives "". "../y" resolves to
  // "/srv/y" and fails in the loop above, where "x" is compared with "y".
  if (t == target.end() || (t->empty() && std::next(t) == target.end())) return "";
  return target.string();
}

}  // namespace kuvo
