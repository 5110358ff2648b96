#pragma once
// What a session knows about itself: the session parameters of "InitStr"
// (ReadInitParams), the values of the settings file a session uses
// (ReadSettings, after ReadInitParams) and the per-user settings of section
// "Common" kept in the database (LoadCommon, SaveCommon).
//
// The fields are plain data that the session's handlers read and write
// directly; their names are those of the design. Texts from the client
// (languages, file names) are checked here before anything builds a path
// from them: languages are codes of the language table, and ExchangePath
// confines the server-side file names of the back office.
//
// Ownership: one object per session (TUser), created and freed with it. Not
// synchronised: used only by its session's requests, one at a time.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "AppIds.h"
#include "Renderer.h"
#include "StringList.h"

namespace kuvo {

class TMemIniFile;
class TZrtUser;

class TUserOptions {
 public:
  // The creation values; ConfFile := the program's settings file.
  TUserOptions();

  // Reads the session parameters ("name=value" lines). Raises EConvertError
  // for a "folderid" that is not a whole number, after the parameters before
  // it were taken. Other bad numbers keep their defaults.
  void ReadInitParams(const TStringList& params);
  // Reads ConfFile (a missing file gives every default) and sets the
  // process-wide chunk size of stored files. REQUIRES: ReadInitParams ran
  // (the language checks use the parameters).
  void ReadSettings();
  // Section Common of the session user's per-user ini; sets
  // ValidationPaneDocked. A database that cannot be read gives the defaults
  // and false (the settings were not read: never write them back); true
  // when the entry was read or the user has none.
  bool LoadCommon(TZrtUser& session);
  // Writes the keys of CommonWriter into section Common of the stored ini,
  // read anew under the entry's row lock and written back (the other keys
  // stay as stored; TDBUserIni::Update); the keys written then count as
  // stored. Raises EDatabaseError when it could not be stored; does nothing
  // (a log line) for a session without a connection.
  void SaveCommon(TZrtUser& session, bool withFolders);
  // The change SaveCommon makes to the user's ini, with the values as they
  // are now: of ShowDeleteMessage, ShowRenameMessage and, withFolders, the
  // three work folders (RememberLastUsed is never written), those that
  // this session changed since LoadCommon read them or SaveCommon stored
  // them, so that no session puts back a value that another session of the
  // user changed meanwhile. For a store of several sessions' settings in
  // one transaction, through TDBUserIni::ChangeText and UpdateUserProfileIn.
  std::function<void(TMemIniFile&)> CommonWriter(bool withFolders) const;

  // The path a back-office file name (IffFile, OutFile) stands for, when it
  // lies inside ExchangeDir: "\" converted, a relative name taken from
  // ExchangeDir, symbolic links resolved. "" for an empty name, a name
  // outside the folder or the folder itself, and before ReadSettings.
  std::string ExchangePath(const std::string& name) const;

  // ---- session parameters -----------------------------------------------------------
  char FormState = 'F';
  std::string ProceedingsLanguage = "en";
  std::string Language = "en";
  int32_t FormID = -1;
  int32_t FolderID = kDefaultFolderID;
  std::string SaveAsFolderID;
  std::string ReferenceNumber = "test";
  int32_t UserParam = kNoUserID;
  std::string ConfFile;
  std::string IniFileName;
  std::string AccessRights;
  // ---- settings (and per-user settings) -----------------------------------------------------
  std::string ApplHome;
  // Folders of the DTD files: "\" converted, relative ones under the home
  // folder, in the order of section DTDs.
  TStringList DTDDirs;
  // Names of server files exactly as the parameters gave them; open them
  // only through ExchangePath.
  std::string IffFile;
  std::string OutFile;
  std::string HelpPath;
  std::string FormCode;
  int32_t Localize = 1;
  std::string FormBuild;
  bool ShowDeleteMessage = true;
  bool ShowRenameMessage = true;
  bool ValidationPaneDocked = false;
  bool ShowPageValidation = true;
  int32_t FormType = 1;
  int32_t ReferenceLength = 8;
  std::string TemplateName;
  // The database of the session: a file (a relative one under the home
  // folder) or a connection string "host:path" / "host/port:path".
  std::string DatabasePath;
  int32_t LocalParentID = 0;
  // The XSL-FO renderer and the XSLT processor: JAVA_HOME/bin/java with the
  // arguments of FOPParam and XalanParam.
  TExternalCommand FOPCommand;
  TExternalCommand XalanCommand;
  std::string TemplateDescription;
  std::string PreviousReferenceNumber;
  std::string SoftwareVersion;
  std::string Logoname;
  std::string FirstPreview;
  bool CheckOriginalFileName = true;
  std::string WorkDirImport;
  std::string WorkDirExport;
  std::string WorkDirAttach;
  bool RememberLastUsed = true;
  std::string CustomerID;
  std::string Languages;
  std::string IPAddress;
  std::string WebPort = "80";
  int32_t CommandGUIEngineCount = 120;
  int32_t CommandGUIEngineTimeout = 1000;
  bool OldServerInitProcess = false;
  bool Demo = false;
  // Bytes; 0 = no limit. 64-bit: the settings give kilobytes.
  int64_t MaxAttachmentSize = 0;
  int64_t MaxApplicationSize = 0;
  // The folder of the back office's server files (setting ExchangeDir of
  // section Location, default data/exchange under the home folder); empty
  // until ReadSettings.
  std::string ExchangeDir;

 private:
  // The values of section Common that this session writes, as the
  // database holds them for it (read or stored); a key is written only when
  // its value differs.
  struct TCommonValues {
    bool showDeleteMessage = true;
    bool showRenameMessage = true;
    std::string workDirImport;
    std::string workDirExport;
    std::string workDirAttach;
  };
  TCommonValues CurrentCommon() const;

  TCommonValues stored_common_;

  void ReadGeneralSettings();
  void ReadLocationSettings(const std::string& home);
  void ApplyLanguageSettings();
};

// The code of the language table (in the table's letter case) that text
// names without regard to letter case; "" for anything else, the empty text
// included.
std::string LanguageTableCode(std::string_view text);
// The state letter a "mode" parameter sets (compared without letter case);
// `current` for an empty or unknown mode and for modes that keep the state.
char FormStateOfMode(std::string_view mode, char current);
// Kilobytes of a settings value as bytes: 0 for a missing, non-numeric or
// negative value; the largest whole kilobyte count of int64 at most.
int64_t KilobytesSetting(const std::string& confFile, const std::string& key);

}  // namespace kuvo
