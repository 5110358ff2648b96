/*
 * Builds the editor's application object. The constructor loads up to four translation
 * dictionaries: the exe-named, e3db and e3src files from the config folder, and the address book
 * file named in the INI. Each step is guarded, so one that throws is logged and skipped. It then
 * fixes the crypto library paths, logs a failed crypto load, registers the managers and adds the
 * six shared forms in kSharedFormNames order. If no dictionary loaded, the translation state is
 * stopped at once, and dictionary_running_ keeps the destructor from stopping it a second time.
 */
#include "UserApplication.h"

#include "ApplicationLogger.h"
#include "AppLog.h"
#include "AppManagers.h"
#include "FileUtils.h"
#include "FormAbout.h"
#include "FormAddressBook.h"
#include "FormIntNotes.h"
#include "FormMain.h"
#include "FormSaveAs.h"
#include "FormValidBase.h"
#include "Pkcs7.h"
#include "ServerForm.h"
#include "Settings.h"
#include "User.h"

namespace kuvo {

namespace {

const std::string& LibraryPath(const char* file) {
  // Function-local statics: the prefix is applied once per process.
  static const std::string crypto = GetFMHomeDir() + "/lib/" + kCryptoLibraryFile;
  static const std::string ssl = GetFMHomeDir() + "/lib/" + kSslLibraryFile;
  // Any name other than kSslLibraryFile gets the crypto path; the first call builds both statics,
  // and later calls return the same strings.
  return std::string_view(file) == kSslLibraryFile ? ssl : crypto;
}

// Runs one dictionary step; true when it loaded a file.
template <class Load>
bool LoadGuarded(Load&& load) noexcept {
  // The function can be noexcept because every exception is caught here; a step that throws counts
  // as not loaded.
  try {
    return load();
  } catch (...) {
    LogCurrentAppError("TUserApplication.Create");
  }
  return false;
}

}  // namespace

const std::string& CryptoLibraryPath() { return LibraryPath(kCryptoLibraryFile); }
const std::string& SslLibraryPath() { return LibraryPath(kSslLibraryFile); }

TUserApplication::TUserApplication() {
  InitDictionary();
  const std::string configDir = GetAppConfigDir();
  bool loaded = LoadGuarded([&] {
    std::string main = configDir + ChangeFileExt(ExtractFileName(GetExeName()), ".lgf");
    if (!FileExists(main)) return false;
    SetDictionaryFile(main);
    return true;
  });
  // The right side runs even after an earlier success, so every present file is loaded; loaded
  // ends true if at least one was.
  loaded |= LoadGuarded([&] {
    if (!FileExists(configDir + "e3db.lgf")) return false;
    SetDbDictionaryFile(configDir + "e3db.lgf");
    return true;
  });
  loaded |= LoadGuarded([&] {
    if (!FileExists(configDir + "e3src.lgf")) return false;
    SetDictionaryFile(configDir + "e3src.lgf");
    return true;
  });
  loaded |= LoadGuarded([&] {
    std::string book = ReadIniString(GetAppConfFile(), ini::kLocation, "AddressbookLgf", "");
    if (book.empty() || !FileExists(book)) return false;
    SetDictionaryFile(book);
    return true;
  });
  // Without any dictionary every text keeps its built-in English form: a
  // running translation state would mark each one as untranslated.
  if (!loaded) {
    DoneDictionary();
    dictionary_running_ = false;
  }
  const std::string& crypto = CryptoLibraryPath();
  SslLibraryPath();
  if (!CryptoLibraryLoaded())
    ApplicationLogger().Log(1, "TExampleApplication.Create : OpenSSL library " + crypto + "initialisation failed.");
  RegisterAppManagers();
  AddForm<TFormMain>(kSharedFormNames[0]);
  AddForm<TFormValidBase>(kSharedFormNames[1]);
  AddForm<TFormAbout>(kSharedFormNames[2]);
  AddForm<TFormIntNotes>(kSharedFormNames[3]);
  AddForm<TFormSaveAs>(kSharedFormNames[4]);
  AddForm<TFormAddressBook>(kSharedFormNames[5]);
}

// Errors are logged rather than rethrown, since an exception leaving a destructor would terminate
// the program.
TUserApplication::~TUserApplication() {
  try {
    if (dictionary_running_) DoneDictionary();
  } catch (...) {
    LogCurrentAppError("TUserApplication.Destroy");
  }
}

std::shared_ptr<TServerUser> TUserApplication::CreateUser() { return std::make_shared<TUser>(); }

}  // namespace kuvo
