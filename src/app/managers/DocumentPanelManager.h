#pragma once
// The manager of one document panel of the filing form: a panel that stands
// for one kind of attached document, with an optional check box that says
// whether the document is attached, an attach button ("Choose file..." or
// "Detach file"), a label with the file's name and further inputs. It
// attaches a file through the session's TAttachManager, detaches it (after
// a confirmation when the user wants one) and enables the panel's controls
// together with the check box.
//
// The panel instance: the panel itself, or for a Multiple panel its copy of
// the same name inside the application's current object. A Multiple panel
// whose copy is missing is left alone.
//
// Attaching, detaching and the check box change the model and delete files;
// in a read-only session (access rights "ro" or a read-only application)
// they do nothing.
//
// Ownership: the session's manager list owns the manager; the panel (not
// owned) belongs to the model and is watched: a model freed first leaves the
// manager without a panel, and it does nothing. The handlers it registers
// refer to it; the destructor removes those that are still its own (panels
// of different collection entries share handler names and replace each
// other's registrations).
// Thread safety: REQUIRES the session lock for every member.
#include <string>
#include <vector>

#include "o3Object.h"

namespace kuvo {

class TServerUser;
class TUser;
class To3Document;
class To3DocumentPanel;

class To3DocumentPanelManager : public TCustomManager, public IO3ObjectWatcher {
 public:
  // Becomes the panel's manager and registers the attach dialog's done event.
  To3DocumentPanelManager(TUser& session, To3DocumentPanel* panel);
  ~To3DocumentPanelManager() override;

  // The client binding: the check box and attach button events, and the
  // controls enabled by the check box field (panels outside collections).
  void Initialize();
  // Acts when (the panel lies in a collection) == (object != nullptr): the
  // handlers are registered again and the controls follow the check box.
  void Refresh(To3Object* object) override;
  // Enables or disables every input of the panel instance but its check
  // boxes and radio buttons, and shows the attached file on the captions.
  virtual void SetControlsEnabled(bool enabled);

  void OnCheckClick(TServerUser& user);
  void OnAttachClick(TServerUser& user);
  void OnAttachFileDone(TServerUser& user);

  void WatchedObjectGone(To3Object& object) override;

  To3DocumentPanel* Panel() const { return panel_; }
  bool DeletePending() const { return delete_pending_; }

 private:
  std::string CheckEvent() const;
  std::string AttachEvent() const;
  std::string DoneEvent() const;
  void RegisterHandlers();
  void Register(const std::string& name, void (To3DocumentPanelManager::*handler)(TServerUser&));
  // The panel instance, nullptr when a Multiple panel has none.
  To3DocumentPanel* Instance() const;
  To3Document* Document(To3DocumentPanel* instance) const;
  bool ReadOnlySession() const;
  void Detach(To3DocumentPanel* instance);

  TUser& session_;
  To3DocumentPanel* panel_;  // not owned, watched
  bool delete_pending_ = false;
  // Every handler name this manager registered (the panel may be gone when
  // the destructor needs them).
  std::vector<std::string> registered_;
};

// Joins the manager table: document panels get this manager and start in
// the first pass (Initialize).
void RegisterDocumentPanelManagers();

}  // namespace kuvo
