/*
 * Binds one document panel to its client events and keeps the panel's attach state in step with
 * the model. The constructor makes the manager the panel's manager and watcher, and registers the
 * attach dialog's done event. Initialize runs in the first start pass set up by
 * RegisterDocumentPanelManagers and adds the check box and attach button bindings; Refresh
 * registers the handlers again and sets the controls. Event names are built from the panel's name,
 * so CheckEvent, AttachEvent and DoneEvent need a live panel_, and every registered name is copied
 * into registered_ for the destructor. OnAttachClick runs in two rounds that share
 * delete_pending_: the first asks for confirmation, and the second detaches.
 */
#include "DocumentPanelManager.h"

#include <algorithm>

#include "AttachManager.h"
#include "StrUtils.h"
#include "User.h"
#include "UserManagers.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Documents.h"

namespace kuvo {

namespace {

// Dictionary key of the attach button caption shown while a document is attached;
// SetControlsEnabled and OnAttachFileDone both use it.
constexpr const char* kDetachKey = "LibDocuments.e3_DocPanel.AttachFile_OnDone.Detach.File";

// True when the object or any of its ancestors is a To3Collection; this decides whether Initialize
// or Refresh sets the controls.
bool InCollection(To3Object* object) {
  return FindSelfOrParentOfClass(object, To3Collection::StaticClassInfo()) != nullptr;
}

// The check box field of the subtree: the To3Field whose control name is
// controlName, without letter case; nullptr for none or an empty name.
To3Object* CheckField(To3Object* subtree, const std::string& controlName) {
  if (!subtree || controlName.empty()) return nullptr;
  const std::string_view names[] = {"ControlName"};
  const Variant values[] = {Variant(controlName)};
  return subtree->FindByProperties(To3Field::StaticClassInfo(), names, values);
}

// With no field the default decides; with a field, text that does not read as a boolean counts as
// false. Initialize passes false and Refresh passes true, so a panel without a check box field is
// disabled at start but enabled on refresh.
bool FieldChecked(To3Object* field, bool def) {
  return field ? TextToBooleanDef(field->GetValue(), false) : def;
}

}  // namespace

To3DocumentPanelManager::To3DocumentPanelManager(TUser& session, To3DocumentPanel* panel)
    : session_(session), panel_(panel) {
  // A null panel leaves an inert manager: nothing is registered, and the destructor only walks an
  // empty registered_.
  if (!panel_) return;
  panel_->SetManager(this);
  panel_->AddWatcher(this);
  // The done event is registered from construction on, before Initialize, so an attach answer
  // raised under that name can reach this manager.
  Register(DoneEvent(), &To3DocumentPanelManager::OnAttachFileDone);
}

To3DocumentPanelManager::~To3DocumentPanelManager() {
  // Unregistering runs before the panel check because the names are stored copies; passing this as
  // the owner leaves names that another manager has registered since.
  for (const std::string& name : registered_) UnregisterOwnedHandler(session_, name, this);
  if (!panel_) return;
  panel_->RemoveWatcher(this);
  // The panel's manager is cleared only while it is still this manager, so a manager that took the
  // panel over keeps it.
  if (panel_->Manager() == this) panel_->SetManager(nullptr);
}

void To3DocumentPanelManager::WatchedObjectGone(To3Object& object) {
  // From here on, every method that tests panel_ returns at once.
  if (&object == panel_) panel_ = nullptr;
}

std::string To3DocumentPanelManager::CheckEvent() const {
  // Needs a non-null panel_. For example, panel "Doc1" with check control "chkFile" gives
  // "Doc1.chkFile_OnClick".
  return panel_->Name() + "." + panel_->FileCheckControl() + "_OnClick";
}
std::string To3DocumentPanelManager::AttachEvent() const {
  return panel_->Name() + "." + panel_->AttachControl() + "_OnClick";
}
std::string To3DocumentPanelManager::DoneEvent() const {
  return panel_->Name() + ".DocumentPanel_AttachFile_OnDone";
}

void To3DocumentPanelManager::Register(const std::string& name,
                                       void (To3DocumentPanelManager::*handler)(TServerUser&)) {
  RegisterOwnedHandler(session_, name, this, [this, handler](TServerUser& user) { (this->*handler)(user); });
  // Initialize and Refresh register the same names again and again; each name is recorded only
  // once.
  if (std::find(registered_.begin(), registered_.end(), name) == registered_.end()) registered_.push_back(name);
}

void To3DocumentPanelManager::RegisterHandlers() {
  // Registers the same handlers as Initialize but sends no client bindings.
  if (!panel_) return;
  if (!panel_->FileCheckControl().empty()) Register(CheckEvent(), &To3DocumentPanelManager::OnCheckClick);
  if (!panel_->AttachControl().empty()) Register(AttachEvent(), &To3DocumentPanelManager::OnAttachClick);
  Register(DoneEvent(), &To3DocumentPanelManager::OnAttachFileDone);
}

To3DocumentPanel* To3DocumentPanelManager::Instance() const {
  // A panel that is not Multiple is its own instance.
  if (!panel_ || !panel_->Multiple()) return panel_;
  To3Application* app = session_.Application.get();
  To3Object* current = app ? app->CurrentObject() : nullptr;
  // Looks up the panel's name under the application's current object; nullptr when there is no
  // application, no current object, or the match is not a To3DocumentPanel.
  return current ? dynamic_cast<To3DocumentPanel*>(current->FindByName(panel_->Name(), true)) : nullptr;
}

To3Document* To3DocumentPanelManager::Document(To3DocumentPanel* instance) const {
  if (!instance) return nullptr;
  const std::string_view names[] = {"DocumentCode"};
  // The code comes from panel_ even when instance is a copy, so panel_ must be non-null here.
  const Variant values[] = {Variant(panel_->DocumentCode())};
  return static_cast<To3Document*>(instance->FindByProperties(To3Document::StaticClassInfo(), names, values));
}

bool To3DocumentPanelManager::ReadOnlySession() const {
  const To3Application* app = session_.Application.get();
  return SameText(session_.Options().AccessRights, "ro") || (app && app->ReadOnly());
}

void To3DocumentPanelManager::Initialize() {
  if (!panel_) return;
  const std::string& check = panel_->FileCheckControl();
  if (!check.empty()) {
    const std::string event = CheckEvent();
    Register(event, &To3DocumentPanelManager::OnCheckClick);
    // The client learns which server event the check box raises and that it sends its Checked
    // value with that event.
    session_.SetOutputStr(check + ".OnClick", event);
    session_.SetOutput("Client._EventFunction", Variant::Array({Variant(event), Variant(check + ".Checked")}));
  }
  if (!panel_->AttachControl().empty()) {
    Register(AttachEvent(), &To3DocumentPanelManager::OnAttachClick);
    session_.SetOutputStr(panel_->AttachControl() + ".OnClick", AttachEvent());
  }
  // Panels inside a collection are skipped here; their controls are set by Refresh with a non-null
  // object.
  if (!InCollection(panel_)) SetControlsEnabled(FieldChecked(CheckField(panel_, check), false));
}

void To3DocumentPanelManager::Refresh(To3Object* object) {
  // A panel in a collection acts only on Refresh(object) with a non-null object, and a stand-alone
  // panel only on Refresh(nullptr).
  if (!panel_ || InCollection(panel_) != (object != nullptr)) return;
  RegisterHandlers();
  SetControlsEnabled(FieldChecked(CheckField(Instance(), panel_->FileCheckControl()), true));
}

void To3DocumentPanelManager::SetControlsEnabled(bool enabled) {
  if (!panel_) return;
  // Disabling also unchecks the box on the client; enabling leaves the box as it is.
  if (!panel_->FileCheckControl().empty() && !enabled)
    session_.SetOutput(panel_->FileCheckControl() + ".Checked", Variant(false));
  To3DocumentPanel* instance = Instance();
  if (!instance) return;
  const To3Document* document = Document(instance);
  const TClassInfo& fieldClass = To3Field::StaticClassInfo();
  // Visits every To3Field under the instance in the order FindByPropertiesAfter walks.
  for (To3Object* f = instance->FindByProperties(fieldClass, {}, {}); f;
       f = To3Object::FindByPropertiesAfter(instance, f, fieldClass, {}, {})) {
    const std::string type = UpperCase(f->ControlType());
    // Check boxes and radio buttons stay enabled, so the user can check the box again.
    if (type == "TE3_CHECKBOX" || type == "TE3_RADIOBUTTON") continue;
    session_.SetOutput(f->ControlName() + ".Enabled", Variant(enabled));
    // Only the attach button's field goes on to update the file name label and the button caption.
    if (f->ControlName() != panel_->AttachControl()) continue;
    const std::string& label = panel_->FileNameControl();
    if (document) {
      session_.SetOutputStr(label + ".Caption", document->FileName());
      session_.SetOutputStr(panel_->AttachControl() + ".Caption", session_.DictionaryWord(kDetachKey, "Detach file"));
    } else {
      session_.SetOutputStr(label + ".Caption",
                            session_.DictionaryWord("LibDocuments.e3_DocPanel.SetControlsEnabled.No.File.Selected.1",
                                                    "No file selected"));
      session_.SetOutputStr(panel_->AttachControl() + ".Caption",
                            session_.DictionaryWord("LibDocuments.e3_DocPanel.SetControlsEnabled.Choose.File",
                                                    "Choose file..."));
    }
  }
}

void To3DocumentPanelManager::Detach(To3DocumentPanel* instance) {
  // Without an AttachManager nothing is detached, but the document count is still recomputed;
  // instance must be non-null, which both callers check.
  if (session_.AttachManager) session_.AttachManager->DetachDocument(Document(instance), instance, true);
  instance->GetDocumentCount();
}

void To3DocumentPanelManager::OnCheckClick(TServerUser& user) {
  const To3Application* app = session_.Application.get();
  // Ignored while the application imports, and in a read-only session.
  if (!panel_ || (app && app->Importing()) || ReadOnlySession()) return;
  To3DocumentPanel* instance = Instance();
  if (!instance) return;
  const bool checked = user.GetInputBool(panel_->FileCheckControl() + ".Checked");
  // The controls follow the box first. On uncheck, the document is detached and the controls are
  // set again, so the captions show that no file is attached.
  SetControlsEnabled(checked);
  if (checked) return;
  Detach(instance);
  SetControlsEnabled(false);
}

void To3DocumentPanelManager::OnAttachClick(TServerUser& user) {
  To3DocumentPanel* instance = panel_ ? Instance() : nullptr;
  TAttachManager* attach = session_.AttachManager.get();
  if (!instance || !attach || ReadOnlySession()) return;
  TUserOptions& options = session_.Options();
  // Second round: this call comes back from the confirmation dialog or from the client callback,
  // and both raise AttachEvent.
  if (delete_pending_) {
    delete_pending_ = false;
    if (options.ShowDeleteMessage && user.GetInputBool("ModalResult")) return;  // "&No"
    // "Don't show me this message again" turns the option off and saves it; the detach then goes
    // ahead.
    if (options.ShowDeleteMessage && user.GetInputBool("Checked")) {
      options.ShowDeleteMessage = false;
      options.SaveCommon(session_, false);
    }
    Detach(instance);
    // Enabling after the detach switches the captions to "No file selected" and "Choose file...".
    SetControlsEnabled(true);
    return;
  }
  // Names the event the attach manager raises when the dialog ends; OnAttachFileDone checks it
  // with ContinueAttach.
  attach->DoneEvent = DoneEvent();
  const To3Document* document = Document(instance);
  if (!document) {
    // With no document attached, the click starts file selection with the panel's file extension;
    // delete_pending_ stays false.
    attach->AttachFile(1, panel_->FileExtension());
    return;
  }
  // Set before the dialog, so the answer is handled as the second round.
  delete_pending_ = true;
  if (options.ShowDeleteMessage) {
    session_.ShowMessageCheck("LibDocuments.e3_DocPanel.Button_OnClick.Warning", "Warning",
                              "Are you sure to delete file \"%s\" ?", "Don't show me this message again", "0",
                              "&Yes,&No", {Variant(document->FileName())}, AttachEvent(), 2);
  } else {
    // Without a confirmation, the client calls AttachEvent straight back, and that call runs the
    // second round.
    session_.SetOutputStr("Client._Callback", AttachEvent());
  }
}

void To3DocumentPanelManager::OnAttachFileDone(TServerUser& user) {
  (void)user;
  To3DocumentPanel* instance = panel_ ? Instance() : nullptr;
  TAttachManager* attach = session_.AttachManager.get();
  if (!instance || !attach || ReadOnlySession()) return;
  // Only the dialog this panel started, and each of its answers once.
  if (!attach->ContinueAttach(DoneEvent())) return;
  // Adds a document with the panel's code, the file and image files chosen through the attach
  // manager, and the panel's rename setting, under the instance.
  To3Document* document = attach->AddDocument(panel_->DocumentCode(), "", attach->FileName, panel_->RenameFileName(),
                                               attach->ImageFiles, instance, true, panel_->Multiple(), false, nullptr);
  const std::string& label = panel_->FileNameControl();
  if (!label.empty()) {
    session_.SetOutput(label + ".Scale", Variant(true));
    session_.SetOutputStr(label + ".DeleteAlign", "taCenter");
    session_.SetOutput(label + ".WordWrap", Variant(false));
    session_.SetOutputStr(label + ".Caption", document->FileName());
  }
  session_.SetOutputStr(panel_->AttachControl() + ".Caption", session_.DictionaryWord(kDetachKey, "Detach file"));
  // Recomputes the instance's document count after the document is added.
  instance->GetDocumentCount();
}

void RegisterDocumentPanelManagers() {
  RegisterManagerKind(
      TManagerKind::kDocumentPanel,
      [](TUser& session, To3Object& object) -> std::shared_ptr<TCustomManager> {
        auto* panel = dynamic_cast<To3DocumentPanel*>(&object);
        // Objects that are not a To3DocumentPanel get no manager.
        return panel ? std::make_shared<To3DocumentPanelManager>(session, panel) : nullptr;
      },
      TManagerStartPass::kFirst,
      [](TCustomManager& manager) {
        auto* panel = dynamic_cast<To3DocumentPanelManager*>(&manager);
        // The start callback refuses managers of any other class and calls Initialize on this one.
        if (!panel) return false;
        panel->Initialize();
        return true;
      });
}

}  // namespace kuvo
