// The document panels of the selected attached file: client bindings, the
// refresh of their state, the file captions, the code combo box, their
// handlers and the entry list of an attached ZIP file.
#include <algorithm>
#include <functional>

#include "AppLog.h"
#include "AttachManager.h"
#include "DocumentCollectionManager.h"
#include "FileUtils.h"
#include "StrUtils.h"
#include "User.h"
#include "Zip.h"
#include "o3Application.h"
#include "o3Control.h"
#include "o3Documents.h"

namespace kuvo {

namespace {

// Separator between the document code and the display name in each line of the code combo box, for
// example "CL<|>Claims".
constexpr const char* kSep = "<|>";
using TSelf = To3DocumentCollectionManager;

// A null object never matches a class.
bool IsA(const To3Object* o, const TClassInfo& cls) { return o && o->InheritsFrom(cls); }
bool IsCombo(const To3Object* o) { return IsA(o, To3DocumentCollectionCombo::StaticClassInfo()); }

// The first document (search order) of root's subtree whose code is code;
// any document when code is nullptr.
To3Document* FindDocument(To3Object* root, const std::string* code) {
  if (!root) return nullptr;
  if (!code) return static_cast<To3Document*>(root->FindByProperties(To3Document::StaticClassInfo(), {}, {}));
  const std::string_view names[] = {"DocumentCode"};
  const Variant values[] = {Variant(*code)};
  return static_cast<To3Document*>(root->FindByProperties(To3Document::StaticClassInfo(), names, values));
}

// Every document of root's subtree in search order.
std::vector<To3Document*> Documents(To3Object* root) {
  std::vector<To3Document*> out;
  ForEachInSearchOrder(root, [&out](To3Object* o) {
    if (auto* d = dynamic_cast<To3Document*>(o)) out.push_back(d);
  });
  return out;
}

}  // namespace

// ---- bindings ------------------------------------------------------------------------------

void TSelf::Bind(const std::string& event, const std::string& binding, const std::vector<std::string>& values,
                 void (TSelf::*handler)(), bool mutating) {
  // Mutating handlers go through RegisterMutating and are skipped when the session may not edit;
  // the others always run.
  if (mutating) {
    RegisterMutating(event, handler);
  } else {
    Handlers().Register(event, [this, handler] { (this->*handler)(); });
  }
  // The binding names the client property that raises the event, for example "cmbCode.OnChange".
  session_.SetOutputStr(binding, event);
  std::vector<Variant> list{Variant(event)};
  for (const std::string& v : values) list.emplace_back(v);
  // The event function list holds the event name followed by the client values sent with it, for
  // example {event, "cmbCode.Code", "cmbCode.DroppedDown"}.
  session_.SetOutput("Client._EventFunction", Variant::Array(std::move(list)));
}

void TSelf::RegisterMutating(const std::string& name, void (TSelf::*handler)()) {
  Handlers().Register(name, [this, handler] {
    // The edit check is made at each call, not at registration, so a session that became read-only
    // later is still stopped.
    if (SessionMayEdit(session_)) (this->*handler)();
  });
}

void TSelf::RegisterPanelRows(To3DocumentCollectionPanel& panel) {
  // Select control events take the collection's name as prefix; field and preview events take
  // page_prefix_.
  const std::string coll = collection_->Name();
  const std::string& page = page_prefix_;
  const std::string& sel = panel.SelectControl();
  // A combo panel binds change and key down on its select control; any other panel with a select
  // control binds its click.
  if (!sel.empty() && IsCombo(&panel)) {
    Bind(coll + "." + sel + "_OnChange", sel + ".OnChange", {sel + ".Code", sel + ".DroppedDown"}, &TSelf::OnCodeChange,
         true);
    Bind(coll + "." + sel + "_OnKeyDown", sel + ".OnKeyDown", {sel + ".Code"}, &TSelf::OnCodeKeyDown, true);
  } else if (!sel.empty()) {
    Bind(coll + "." + sel + "_OnClick", sel + ".OnClick", {sel + ".Checked"}, &TSelf::OnSelectClick, true);
  }
  const std::string& det = panel.DetailControl();
  if (!det.empty()) {
    // The field bound to the detail control: in the panel, else in its kind.
    To3Object* field = panel.FindByControlName(det);
    // Climbs the ancestors and looks only inside To3FileCollectionItem ones; it stops at the first
    // that has the control.
    for (To3Object* o = panel.Parent(); o && !field; o = o->Parent())
      if (IsA(o, To3FileCollectionItem::StaticClassInfo())) field = o->FindByControlName(det);
    // A control that is not a To3Field gives an empty type, so neither binding below is made.
    const std::string type = field && IsA(field, To3Field::StaticClassInfo()) ? UpperCase(field->ControlType()) : "";
    // An edit and a memo both use the "_OnExit" event name, but the edit raises it on change and
    // the memo on exit.
    if (type == "TE3_EDIT")
      Bind(page + det + "_OnExit", page + det + ".OnChange", {det + ".Text"}, &TSelf::OnFieldExit, true);
    if (type == "TE3_MEMO")
      Bind(page + det + "_OnExit", page + det + ".OnExit", {det + ".LinesString"}, &TSelf::OnMemoExit, true);
  }
  // The name control binds on change, and the from and to page controls on exit; all three go to
  // OnFieldExit with their text.
  const std::pair<const std::string*, const char*> edits[] = {
      {&panel.NameControl(), ".OnChange"}, {&panel.FromControl(), ".OnExit"}, {&panel.ToControl(), ".OnExit"}};
  for (const auto& [control, property] : edits)
    if (!control->empty())
      Bind(page + *control + "_OnExit", page + *control + property, {*control + ".Text"}, &TSelf::OnFieldExit, true);
  // Every preview button with a control name inside the panel gets its own click event; it also
  // sends its FromPageControl's text when that is set.
  ForEachInSearchOrder(&panel, [&](To3Object* c) {
    auto* button = dynamic_cast<To3DocumentPreviewButton*>(c);
    if (!button || button->ControlName().empty()) return;
    const std::string& btn = button->ControlName();
    Handlers().Register(page + btn + "_OnClick", [this] { OnPreviewClick(); });
    session_.SetOutputStr(page + btn + ".OnClick", page + btn + "_OnClick");
    session_.SetOutputStr(btn + ".Glyph", "preview");
    std::vector<Variant> list{Variant(page + btn + "_OnClick")};
    if (!button->FromPageControl().empty()) list.emplace_back(button->FromPageControl() + ".Text");
    session_.SetOutput("Client._EventFunction", Variant::Array(std::move(list)));
  });
}

void TSelf::RegisterPanelEvents() {
  if (!collection_) return;
  Handlers().Register("ClientFormPDFView_OnShow", [this] { OnPdfViewShow(); });
  // Attach answers for the whole collection arrive under one name and are handled only when the
  // session may edit.
  RegisterMutating(collection_->Name() + ".AttachFile_OnDone", &TSelf::OnAttachFileDone);
  // Panels of every template are registered, so the handlers exist for every kind of entry the
  // collection can hold.
  for (int i = 0; i < collection_->TemplateCount(); ++i)
    for (To3DocumentCollectionPanel* panel : PanelsOf(collection_->GetTemplate(i))) RegisterPanelRows(*panel);
}

// ---- captions and the code combo -----------------------------------------------------------

void TSelf::ShowFileInfo(To3FileEntity* entity) {
  To3FileCollectionItem* kind = entity ? KindOf(entity) : nullptr;
  // Without an entity, the first template's kind is used so that its captions are blanked.
  if (!entity && collection_ && collection_->TemplateCount() > 0)
    kind = dynamic_cast<To3FileCollectionItem*>(collection_->GetTemplate(0));
  if (!kind) return;
  // Controls are looked up on the entity, or on the kind when there is none.
  To3Object* holder = entity ? static_cast<To3Object*>(entity) : kind;
  const std::string& extControl = kind->FileExtensionControl();
  // Only a caption value that holds "%s" gets the extension.
  if (To3Object* field = EntityControl(holder, extControl); field && Pos("%s", field->GetValue()) > 0) {
    std::string ext = entity ? ExtractFileExt(entity->FileName()) : "";
    // Drops the dot and keeps at most four characters: "report.pdf" gives ".pdf", then "pdf";
    // "a.docx" gives "docx".
    if (!ext.empty()) ext = ext.substr(1, 4);
    // The value is a caption with one "%s", never a format of its own.
    std::string caption = session_.DictionaryWord("LibDocColl.SetFileInfoCaption.ThisFile.Caption", field->GetValue());
    // Only the first "%s" is replaced; with no entity it becomes empty.
    if (const size_t at = caption.find("%s"); at != std::string::npos) caption.replace(at, 2, ext);
    session_.SetOutputStr(extControl + ".Caption", caption);
  }
  if (const std::string& c = kind->OriginalFileNameControl(); !c.empty()) {
    session_.SetOutputStr(c + ".Caption", entity ? entity->SourceFileName() : "");
    if (entity) {
      session_.SetOutput(c + ".Scale", Variant(true));
      session_.SetOutputStr(c + ".DeleteAlign", "taCenter");
    }
  }
  if (const std::string& c = kind->PageNumberControl(); !c.empty())
    session_.SetOutputStr(c + ".Caption", entity && entity->PageCount() > 0 ? std::to_string(entity->PageCount()) : "");
}

std::vector<const To3DocumentCollectionComboItem*> TSelf::ComboOffer(const To3DocumentCollectionCombo& combo,
                                                                     const To3FileEntity& entity) const {
  std::vector<const To3DocumentCollectionComboItem*> offer;
  // An entity without a file name gets an empty offer.
  if (entity.FileName().empty()) return offer;
  // The lower-cased extension, dot included, is searched as a substring of
  // AdmissibleFileExtension, which is not lower-cased; ".pdf" matches ".pdf;.tif".
  const std::string ext = LowerCase(ExtractFileExt(entity.FileName()));
  for (const auto& entry : combo.ComboItems()) {
    const auto& item = entry.second;
    // Items already offered with the same code and name are skipped.
    const bool listed = std::any_of(offer.begin(), offer.end(), [&](const To3DocumentCollectionComboItem* o) {
      return o->DocumentCode == item->DocumentCode && o->DocumentName == item->DocumentName;
    });
    bool take = !listed && Pos(ext, item->AdmissibleFileExtension) > 0;
    // A code already used in the collection is offered only when that document belongs to this
    // entity, or when the item allows several documents.
    if (take)
      if (To3Document* other = CollectionDocument(item->DocumentCode))
        take = other->Parent() == &entity || item->Multiple;
    if (take) offer.push_back(item.get());
  }
  return offer;
}

void TSelf::FillCodeCombo() {
  To3FileEntity* entity = SelectedEntity();
  To3FileCollectionItem* kind = KindOf(entity);
  if (!entity || !kind) return;
  for (To3Object* child : kind->Children()) {
    auto* combo = dynamic_cast<To3DocumentCollectionCombo*>(child);
    if (!combo) continue;
    // Cleared for each combo child, so combo_lines_ ends with the last combo's lines, which
    // PanelState then reads.
    combo_lines_.clear();
    for (const To3DocumentCollectionComboItem* item : ComboOffer(*combo, *entity))
      combo_lines_.push_back(item->DocumentCode + kSep +
                             session_.OBJDictionaryWord("document." + item->DocumentName, item->DocumentName));
    const std::string& sel = combo->SelectControl();
    std::string items;
    // Every line ends with CRLF, the last one included.
    for (const std::string& line : combo_lines_) items += line + "\r\n";
    // The change binding is set to "nil" while the items are sent and restored afterward.
    session_.SetOutputStr(sel + ".OnChange", "nil");
    session_.SetOutputStr(sel + ".ItemsString", items);
    session_.SetOutputStr(sel + ".OnChange", collection_->Name() + "." + sel + "_OnChange");
  }
}

// ---- refresh -------------------------------------------------------------------------------

TSelf::TPanelState TSelf::PanelState(To3DocumentCollectionPanel& p, To3FileEntity& entity,
                                     const std::vector<To3DocumentCollectionPanel*>& kindPanels,
                                     const std::vector<To3Document*>& documents) {
  TPanelState state;
  if (IsCombo(&p)) {
    // A combo panel is selectable when the last FillCodeCombo produced any line, and its document
    // is the entity's first document.
    state.selectable = !combo_lines_.empty();
    state.document = documents.empty() ? nullptr : documents.front();
  } else {
    state.document = FindDocument(&entity, &p.DocumentCode());
    // A panel without a select control keeps the state's default selectable value.
    if (!p.SelectControl().empty()) {
      bool group = true;
      // Documents before the panel's own one must share its positive group.
      for (To3Document* d : documents) {
        // Example: documents [A, B] and panel B in group 2; if A's panel is in group 2, the group
        // holds; if it is in group 0, it fails. A document whose code has no panel leaves the
        // group unchanged.
        if (!group || d->DocumentCode() == p.DocumentCode()) break;
        for (To3DocumentCollectionPanel* q : kindPanels)
          if (q->DocumentCode() == d->DocumentCode()) {
            group = q->GroupIndex() == p.GroupIndex() && q->GroupIndex() > 0;
            break;
          }
      }
      const std::string ext = UpperCase(ExtractFileExt(entity.FileName()));
      // Both sides are upper-cased; the extension, dot included, must occur as a substring.
      state.selectable = group && Pos(ext, UpperCase(p.AdmissibleFileExtension())) > 0;
      // A panel that allows one document is not selectable while another document with its code
      // exists anywhere in the collection.
      if (state.selectable && !p.Multiple())
        for (To3Document* d : Documents(collection_))
          if (d->DocumentCode() == p.DocumentCode() && d != state.document) state.selectable = false;
    }
  }
  state.active = state.selectable && state.document;
  if (state.active && IsCombo(&p))
    if (auto* item = static_cast<To3DocumentCollectionCombo&>(p).FindComboItem(state.document->DocumentCode()))
      state.nameEditable = item->OtherDoc;
  int direct = 0;
  for (To3Object* c : entity.Children()) direct += IsA(c, To3Document::StaticClassInfo()) ? 1 : 0;
  // Counts only the entity's direct child documents. With two or more, page ranges are editable;
  // with one, that document covers the whole file.
  state.pagesEditable = state.active && direct > 1;
  return state;
}

void TSelf::RefreshPageFields(To3DocumentCollectionPanel& p, To3FileEntity& entity, const TPanelState& state) {
  // Needs both page controls; a panel with only one of them is left alone.
  if (p.FromControl().empty() || p.ToControl().empty()) return;
  To3Object* from = EntityControl(&entity, p.FromControl());
  To3Object* to = EntityControl(&entity, p.ToControl());
  auto show = [&](const std::string& first, const std::string& last) {
    if (from) from->SetValue(first);
    if (to) to->SetValue(last);
    session_.SetOutputStr(p.FromControl() + ".Text", first);
    session_.SetOutputStr(p.ToControl() + ".Text", last);
  };
  // A single document covers the whole file.
  if (state.active && !state.pagesEditable && entity.PageCount() > 0) {
    // Example: a 12-page file shows "1" and "12" and sets the document to pages 1 to 12.
    show("1", std::to_string(entity.PageCount()));
    state.document->SetFromPage(1);
    state.document->SetToPage(entity.PageCount());
  }
  session_.SetOutput(p.FromControl() + ".Enabled", Variant(state.pagesEditable));
  session_.SetOutput(p.ToControl() + ".Enabled", Variant(state.pagesEditable));
  if (state.active) return;
  // An inactive panel blanks both page fields and resets its document, if any, to pages 0 to 0.
  show("", "");
  if (state.document) {
    state.document->SetToPage(0);
    state.document->SetFromPage(0);
  }
}

void TSelf::RefreshDetailControls(To3DocumentCollectionPanel& p, To3FileEntity& entity, const TPanelState& state) {
  if (auto* vendra = dynamic_cast<To3DocumentCollectionVendra*>(&p)) {
    const std::string* details[] = {&vendra->ClaimsDetailControl(), &vendra->DrawingsDetailControl(),
                                    &vendra->AbstractDetailControl()};
    for (const std::string* control : details) {
      To3Object* f = EntityControl(&entity, *control);
      if (!f) continue;
      // On the first fill, a detail field is enabled only when empty. Later, each field keeps its
      // stored enabled state, except the abstract field, which is set enabled every time.
      if (first_fill_) f->SetEnabled(f->GetValue().empty());
      if (control == details[2]) f->SetEnabled(true);
      // The stored state is written back, so a detail field disabled while the panel is inactive
      // stays disabled on later refreshes; only the abstract field is set enabled again.
      const bool enabled = state.active && f->Enabled();
      session_.SetOutput(*control + ".Enabled", Variant(enabled));
      f->SetEnabled(enabled);
    }
  }
  if (p.NameControl().empty()) return;
  session_.SetOutput(p.NameControl() + ".Enabled", Variant(state.nameEditable));
  // When the name is not editable, its text is cleared on the client and in the model.
  if (!state.nameEditable) session_.SetOutputStr(p.NameControl() + ".Text", "");
  if (To3Object* f = EntityControl(&entity, p.NameControl())) {
    f->SetEnabled(state.nameEditable);
    if (!state.nameEditable) f->SetValue("");
  }
}

void TSelf::RefreshPanels() {
  To3FileEntity* entity = SelectedEntity();
  // Captions are updated even without a selected entity, blanking them from the first template.
  ShowFileInfo(entity);
  if (!entity) return;
  const std::vector<To3DocumentCollectionPanel*> kindPanels = PanelsOf(KindOf(entity));
  const std::vector<To3Document*> documents = Documents(entity);
  const To3Application* app = session_.Application.get();
  for (To3DocumentCollectionPanel* p : kindPanels) {
    const TPanelState state = PanelState(*p, *entity, kindPanels, documents);
    // Being selectable also needs IsPanelAllowed; the active state used below does not.
    const bool selectable = state.selectable && IsPanelAllowed(p);
    session_.SetOutput(p->ControlName() + ".Enabled", Variant(selectable));
    p->SetEnabled(selectable);
    RefreshPageFields(*p, *entity, state);
    if (!p->DetailControl().empty()) {
      // The detail control follows the active state, and its text is cleared when the panel is
      // inactive.
      session_.SetOutput(p->DetailControl() + ".Enabled", Variant(state.active));
      if (!state.active) session_.SetOutputStr(p->DetailControl() + ".Text", "");
      if (To3Object* f = EntityControl(entity, p->DetailControl())) f->SetEnabled(state.active);
    }
    ForEachInSearchOrder(p, [&](To3Object* c) {
      // Only preview buttons whose control type is TE3_SPEEDBUTTON are set.
      if (!IsA(c, To3DocumentPreviewButton::StaticClassInfo()) || !SameText(c->ControlType(), "TE3_SPEEDBUTTON")) return;
      // In a read-only application, an active preview button gets LockedEdit false.
      if (app && app->ReadOnly() && state.active)
        session_.SetOutput(c->ControlName() + ".LockedEdit", Variant(false));
      session_.SetOutput(c->ControlName() + ".Enabled", Variant(state.active));
    });
    RefreshDetailControls(*p, *entity, state);
  }
}

To3DocumentCollectionPanel* TSelf::FindPanelOfControl(const std::string& controlName) {
  To3FileEntity* entity = SelectedEntity();
  To3FileCollectionItem* kind = KindOf(entity);
  if (!kind || controlName.empty()) return nullptr;
  To3Object* o = kind->FindByControlName(controlName);
  // Returns the nearest panel at or above the control, climbing at most kMaxTreeDepth ancestors.
  for (int depth = 0; o && depth <= kMaxTreeDepth; o = o->Parent(), ++depth)
    if (auto* panel = dynamic_cast<To3DocumentCollectionPanel*>(o)) return panel;
  return nullptr;
}

// ---- handlers ------------------------------------------------------------------------------

void TSelf::OnSelectClick() {
  const To3Application* app = session_.Application.get();
  To3FileEntity* entity = SelectedEntity();
  TAttachManager* attach = session_.AttachManager.get();
  // Ignored while an entity is initializing, or without a selected entity or an attach manager.
  if ((app && app->InitializingEntity()) || !entity || !attach) return;
  const std::string sender = session_.GetInputStr("Sender");
  To3DocumentCollectionPanel* p = FindPanelOfControl(sender);
  // Only a panel's own check box; a combo panel has none.
  if (!p || IsCombo(p) || !SameText(sender, p->SelectControl())) return;
  const bool checked = session_.GetInputBool(sender + ".Checked");
  if (checked && !MaySelectPanel(*p, *entity)) {
    // The client showed the box disabled or already checked; it asks
    // anyway (a repeated or forged click): the panel's rules decide here.
    if (!FindDocument(entity, &p->DocumentCode())) {
      // The box is reset only when the panel has no document; with a document, the refresh alone
      // decides the display.
      if (To3Object* box = EntityControl(entity, sender)) box->SetValue("false");
      session_.SetOutput(sender + ".Checked", Variant(false));
    }
    RefreshPanels();
    return;
  }
  // The model's box value is stored before the document changes.
  if (To3Object* box = EntityControl(entity, sender)) box->SetValue(checked ? "true" : "false");
  if (!checked)
    if (To3Object* detail = EntityControl(entity, p->DetailControl())) detail->SetValue("");
  if (checked) {
    // The document takes the entity's file and the panel's localized document name; the entity
    // becomes its parent.
    To3Document* document = attach->AddDocument(
        p->DocumentCode(), session_.OBJDictionaryWord("document." + p->DocumentName(), p->DocumentName()),
        entity->FileName(), p->RenameFileName(), {}, entity, true, p->Multiple(), false, nullptr);
    if (document) {
      // Source file names are copied whichever way one is missing, and the entity takes the
      // document's file name.
      if (entity->SourceFileName().empty()) entity->SetSourceFileName(document->SourceFileName());
      if (document->SourceFileName().empty()) document->SetSourceFileName(entity->SourceFileName());
      entity->SetFileName(document->FileName());
    }
  } else {
    To3Application* application = session_.Application.get();
    // The flag is set false only for the DetachDocument call and set true afterward, whatever it
    // was before.
    if (application) application->SetDeleteDocumentFiles(false);
    attach->DetachDocument(FindDocument(entity, &p->DocumentCode()), entity, false);
    if (application) application->SetDeleteDocumentFiles(true);
  }
  RefreshPanels();
}

bool TSelf::MaySelectPanel(To3DocumentCollectionPanel& p, To3FileEntity& entity) {
  if (FindDocument(&entity, &p.DocumentCode())) return false;  // one document per panel and file
  // Uses the same state that RefreshPanels shows, so the server accepts only what the client
  // should have offered.
  const TPanelState state = PanelState(p, entity, PanelsOf(KindOf(&entity)), Documents(&entity));
  return state.selectable && IsPanelAllowed(&p);
}

void TSelf::OnCodeChange() {
  const To3Application* app = session_.Application.get();
  if ((app && app->InitializingEntity()) || !SelectedEntity()) return;
  const std::string sender = session_.GetInputStr("Sender");
  // Changes made while the list is dropped down are ignored; the code is applied once it closes.
  if (!session_.GetInputBool(sender + ".DroppedDown")) ApplyChosenCode(sender);
}

void TSelf::OnCodeKeyDown() {
  const To3Application* app = session_.Application.get();
  if (app && app->InitializingEntity()) return;
  // Applies the code when the Key input is 13.
  if (InputNumber(session_, "Key") == 13) ApplyChosenCode(session_.GetInputStr("Sender"));
}

void TSelf::ApplyChosenCode(const std::string& selectControl) {
  To3FileEntity* entity = SelectedEntity();
  TAttachManager* attach = session_.AttachManager.get();
  auto* combo = dynamic_cast<To3DocumentCollectionCombo*>(FindPanelOfControl(selectControl));
  if (!entity || !attach || !combo) return;
  const std::string code = session_.GetInputStr(selectControl + ".Code");
  // Only a code the combo box offers for the selected file: the client may
  // send any text, and may send it before it read the selected row (whose
  // reading refills the box).
  const std::vector<const To3DocumentCollectionComboItem*> offer = ComboOffer(*combo, *entity);
  const bool offered = std::any_of(offer.begin(), offer.end(),
                                   [&](const To3DocumentCollectionComboItem* o) { return o->DocumentCode == code; });
  const To3DocumentCollectionComboItem* item = combo->FindComboItem(code);
  // The code must be both offered for this file and known to the combo box.
  if (!offered || !item) return;
  // The entity's first document, if any, is passed as the last argument of AddDocument.
  To3Document* existing = FindDocument(entity, nullptr);
  To3Document* document = attach->AddDocument(
      code, session_.OBJDictionaryWord("document." + item->DocumentName, item->DocumentName), entity->FileName(),
      item->RenameFileName, {}, entity, true, item->Multiple, item->OtherDoc, existing);
  if (!document) return;
  // The entity takes the new document's file name, and its source name when it has none.
  entity->SetFileName(document->FileName());
  if (entity->SourceFileName().empty()) entity->SetSourceFileName(document->SourceFileName());
  RefreshPanels();
  // Recomputes the collection's document count after the change.
  static_cast<To3DocumentCollection*>(collection_)->GetDocumentCount();
}

void TSelf::OnFieldExit() {
  const std::string sender = session_.GetInputStr("Sender");
  const std::string text = session_.GetInputStr(sender + ".Text");
  To3DocumentCollectionPanel* p = FindPanelOfControl(sender);
  To3FileEntity* entity = SelectedEntity();
  if (!entity) return;
  // The model field takes the text even when no panel owns the control.
  if (To3Object* field = EntityControl(entity, sender)) field->SetValue(text);
  if (!p) return;
  // The combo panel's name control renames the entity's first document, but only when its combo
  // item is OtherDoc; empty text restores the dictionary name.
  if (IsCombo(p) && SameText(sender, p->NameControl())) {
    To3Document* document = FindDocument(entity, nullptr);
    const auto* item = document ? static_cast<To3DocumentCollectionCombo*>(p)->FindComboItem(document->DocumentCode())
                                : nullptr;
    if (!item || !item->OtherDoc) return;
    document->SetDocumentName(text.empty() ? session_.OBJDictionaryWord("document." + item->DocumentName, p->DocumentName())
                                           : text);
    RefreshGrid();
    return;
  }
  To3Document* document = FindDocument(entity, &p->DocumentCode());
  if (!document) return;
  if (SameText(sender, p->DetailControl())) document->SetDocDetail(text);
  // Page numbers are trimmed and parsed, and invalid text gives 0: " 7 " gives 7, "x" gives 0.
  if (SameText(sender, p->FromControl())) document->SetFromPage(StrToIntDef(Trim(text), 0));
  if (SameText(sender, p->ToControl())) document->SetToPage(StrToIntDef(Trim(text), 0));
}

void TSelf::OnMemoExit() {
  const std::string sender = session_.GetInputStr("Sender");
  To3DocumentCollectionPanel* p = FindPanelOfControl(sender);
  To3Document* document = p ? FindDocument(SelectedEntity(), &p->DocumentCode()) : nullptr;
  // Without a panel or a document, the memo text is not stored on any document.
  if (document) document->SetDocDetail(session_.GetInputStr(sender + ".LinesString"));
}

// ---- ZIP entry lists -----------------------------------------------------------------------

void TSelf::CreateScrollBox(const std::string& name, const std::string& parent, bool keep) {
  // Without keep, the name is removed from created_controls_ and the client control is freed
  // before it is created again.
  if (!keep) {
    created_controls_.erase(std::remove(created_controls_.begin(), created_controls_.end(), name),
                            created_controls_.end());
    session_.SetOutputStr(name + "._Free", "");
  }
  session_.SetOutput("Client._Create",
                     Variant::Array({Variant(std::string("Te3_ScrollBox")), Variant(parent), Variant(name)}));
  // Records the control in created_controls_.
  created_controls_.push_back(name);
  session_.SetOutputStr(name + ".Parent", parent);
  session_.SetOutputStr(name + ".Align", "alClient");
  session_.SetOutputStr(name + ".BorderStyle", "bsNone");
  session_.SetOutputStr(name + ".Caption", "");
  session_.SetOutput(name + ".Width", Variant(int32_t{400}));
}

void TSelf::ShowZipEntries(To3FileEntity* entity) {
  // Only entities whose file extension upper-cases to ".ZIP" are listed.
  if (!entity || UpperCase(ExtractFileExt(entity->FileName())) != ".ZIP") return;
  const std::string path = WorkPath(entity->FileName());
  // The file must exist under the work path.
  if (path.empty() || !FileExists(path)) return;
  const std::vector<To3DocumentCollectionPanel*> panels = PanelsOf(entity);
  if (panels.empty()) return;
  // The list goes into the entity's first panel.
  To3DocumentCollectionPanel* p = panels.front();
  TStringList names;
  try {
    ListZipEntries(path, names, nullptr);
  } catch (const std::exception& e) {
    LogAppError("To3DocumentCollectionManager.ShowZipEntries", e.what());
    // A listing failure is logged, and an empty box is shown.
    names.Clear();
  }
  const std::string box = "pnl" + p->Name();
  CreateScrollBox(box, p->ControlName(), false);
  int n = 0;
  auto label = [&](const std::string& name, int left, int top, int width) {
    session_.SetOutput("Client._Create", Variant::Array({Variant(std::string("Te3_Label")),
                                                         Variant("pnl" + p->ControlName()), Variant(name)}));
    session_.SetOutputStr(name + ".Parent", box);
    session_.SetOutput(name + ".Left", Variant(int32_t{left}));
    session_.SetOutput(name + ".Top", Variant(int32_t{top}));
    session_.SetOutput(name + ".Width", Variant(int32_t{width}));
    session_.SetOutput(name + ".Height", Variant(int32_t{20}));
  };
  // At most max_zip_list_entries_ rows are shown; blank entries are skipped and do not count.
  for (int i = 0; i < names.Count() && n < max_zip_list_entries_; ++i) {
    std::string display = names.Strings(i);
    std::replace(display.begin(), display.end(), '/', '\\');
    // Keeps the last path part: "docs/a/report.pdf" becomes "docs\a\report.pdf", then
    // "report.pdf". An entry ending in a slash gives an empty name.
    display = display.substr(display.find_last_of('\\') == std::string::npos ? 0 : display.find_last_of('\\') + 1);
    if (Trim(display).empty()) continue;
    const std::string number = std::to_string(n);
    // Row n's label sits at top n*25+15 and its marker at n*25+18; for n = 2 that gives 65 and 68.
    label("lbl" + entity->Name() + number, 30, n * 25 + 15, 340);
    session_.SetOutputStr("lbl" + entity->Name() + number + ".Caption", display);
    // Each entry also gets a small label at left 20, with font size 20.
    label("lblPoint" + number, 20, n * 25 + 18, 10);
    session_.SetOutputStr("lblPoint" + number + ".Caption", "\xC2\xB7");
    session_.SetOutput("lblPoint" + number + ".Font.Size", Variant(int32_t{20}));
    ++n;
  }
}

void TSelf::ShowAllZipEntries() {
  if (!collection_) return;
  // Works on a copy of the children list.
  const std::vector<To3Object*> children = collection_->Children();
  for (To3Object* child : children) {
    std::vector<To3FileEntity*> entities;
    ForEachInSearchOrder(child, [&entities](To3Object* o) {
      if (auto* e = dynamic_cast<To3FileEntity*>(o)) entities.push_back(e);
    });
    // Collects the entities found under each child, then the child itself when it is a file
    // entity.
    if (auto* e = dynamic_cast<To3FileEntity*>(child)) entities.push_back(e);
    for (To3FileEntity* e : entities)
      if (UpperCase(ExtractFileExt(e->FileName())) == ".ZIP") ShowZipEntries(e);
  }
}

}  // namespace kuvo
