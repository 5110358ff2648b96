#pragma once
// The session class of the filing editor: one per client session, made by
// the application object and driven by the framework's session operations.
// It owns the session's options and constant texts and the list of its
// per-control managers; the document model, rule engine, storage and pane
// managers join it with their own classes.
//
// The flags below are plain session state that the login, the back-office
// command and the windows' handlers set and read; their names are those of
// the design.
//
// Ownership: Options and Consts live as long as the session. The managers
// are shared only so that the handlers they register can refer to them
// weakly: the list is their one owner, and whoever empties it frees them.
// Application (the document model) and the two pane managers belong to the
// session; the pane managers are freed before the model (they hook onto it).
// REQUIRES for everything: the session lock held (or the postponed
// initialisation, which runs while the session answers "wait").
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LibConsts.h"
#include "UserIdentity.h"
#include "UserOptions.h"

namespace kuvo {

class TCustomManager;
class TFormIntNotesManager;
class To3Application;
class To3ValidationsManager;

class TUser : public TOrgUser {
 public:
  TUser();
  ~TUser() override;

  TUserOptions& Options() { return *options_; }
  const TUserOptions& Options() const { return *options_; }
  TLibConsts& Consts() { return *consts_; }
  std::vector<std::shared_ptr<TCustomManager>>& Managers() { return managers_; }

  // Whether the session's user (the parameter "user") may see the user uid
  // through its groups; the visible users are read anew on every call.
  bool CanSeeUsers(int32_t uid);

  bool XmlInvalid = false;
  bool FreshModel = false;
  bool CopyMode = false;
  bool Hidden = false;
  bool GUIUpdates = true;
  bool ImportMode = false;
  bool ExportMode = false;
  bool ValidateMode = false;
  bool InfoMode = false;
  bool NewForm = false;
  bool KeepReferenceNumber = false;
  // The session's work folder, ending with "/".
  std::string WorkDir;
  std::string GUIValuesDoneEvent;
  std::string ImportResult;
  std::string PackageFileName;
  bool ImportReload = false;
  bool CollectPageValues = false;
  bool RulesChanged = false;
  bool StateRestored = false;
  // The loaded application's document model; nullptr before one is loaded.
  std::unique_ptr<To3Application> Application;
  // The validation and internal-notes pane managers of the loaded
  // application; declared after Application so that they go first.
  std::unique_ptr<To3ValidationsManager> ValidationsManager;
  std::unique_ptr<TFormIntNotesManager> IntNotesManager;

 private:
  std::unique_ptr<TLibConsts> consts_;
  std::unique_ptr<TUserOptions> options_;
  std::vector<std::shared_ptr<TCustomManager>> managers_;
};

}  // namespace kuvo
