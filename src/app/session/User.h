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
class TDataBaseClass;
class TERTFactory;
class TErtDbSession;
class TFormIntNotesManager;
class TPluginXMLManager;
class To3Application;
class To3Object;
class To3ValidationsManager;

// The session's attachment manager. For now it only keeps the size of the
// files in the work folder, which the storage and the package import set
// and the initialisation checks against MaxApplicationSize.
class TAttachManager {
 public:
  int64_t TotalSize = 0;  // bytes
};

// The most recalculation passes one recalculation runs.
inline constexpr int kMaxRecalculationPasses = 11;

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

  // A new document model and rule engine (a model made before is freed,
  // its rule engine first): the model's work folder, customer id and draft
  // mark come from the session, and its load mode is chosen: import for an
  // import (ImportReload, ImportMode or the state letter "V"), new for a new
  // form without a form id, template for a new form with a TemplateName,
  // else draft. The rule engine's lookups go to the session's data
  // dictionary when the session has a connection.
  void CreateDocumentModel();
  // Gives the model its rule variables: the header values, "form_state",
  // "today" (whole days since 30 December 1899, as a 64-bit integer), then
  // every entry of section "Runtime Variables" of the FM configuration file
  // in file order (an entry may replace a fixed variable). Nothing without
  // a model.
  void SetRuntimeVariables();
  // Queues the client values of object's subtree and, with refreshManagers,
  // lets the managers of its children refresh it.
  void CollectObjectValues(To3Object* object, bool refreshManagers);
  // Recalculates the dirty rule properties while a pass changes something,
  // at most kMaxRecalculationPasses passes; the number of passes that ran
  // (0 without a rule engine).
  int RecalculateRuleProperties();
  // The rule file of the proceedings language: the settings file's path
  // with its extension replaced by "_<language>.bin".
  std::string RuleFileName() const;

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
  // The rule engine over Application (freed before it); nullptr before
  // CreateDocumentModel.
  std::unique_ptr<TERTFactory> Factory;
  // The storage of the application; made by the initialisation, freed at
  // logout (before the connection it uses).
  std::unique_ptr<TDataBaseClass> DataBaseClass;
  std::unique_ptr<TAttachManager> AttachManager;
  // Package import and export; made with the session.
  std::unique_ptr<TPluginXMLManager> XMLManager;

 private:
  // The rule functions' lookups over the data dictionary; outlives Factory.
  std::unique_ptr<TErtDbSession> ert_session_;
  std::unique_ptr<TLibConsts> consts_;
  std::unique_ptr<TUserOptions> options_;
  std::vector<std::shared_ptr<TCustomManager>> managers_;
};

}  // namespace kuvo
