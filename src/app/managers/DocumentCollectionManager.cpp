/*
 * Keeps the file grid of one document collection in step with the model and the session's work
 * folder. Rows are rebuilt from the collection by kind in BuildDocumentRows, and GetCell and the
 * selection handlers read them back. A New click opens the attach dialog of a chosen kind, and
 * OnAttachFileDone later clones that kind into a file entity, which may get a document.
 * DeleteEntity undoes an attach: it removes the work files, detaches the documents, and takes the
 * entity out between two subset notifications. The attach manager's TotalSize is shared state that
 * attaching and deleting both adjust.
 */
#include "DocumentCollectionManager.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "AppLog.h"
#include "AttachManager.h"
#include "FileUtils.h"
#include "PdfReader.h"
#include "Settings.h"
#include "StrUtils.h"
#include "User.h"
#include "UserManagers.h"
#include "o3Application.h"
#include "o3Documents.h"
#include "o3Pages.h"
#include "o3SubSet.h"

namespace kuvo {

namespace {

namespace fs = std::filesystem;

// Separates the four column fields packed into one row text. A heading row is " <kind>" followed
// by three separators. A file row is an empty field, the icon, an empty field, then the file name.
// Original-name and document rows are two empty fields, then "bullet", then the name.
constexpr const char* kSep = "<|>";
// GetCell writes this to c for every cell it is asked for.
constexpr int32_t kWindowColor = -16777211;
// GetCell writes this to b for rows that hold a document.
constexpr int32_t kGrayTextColor = -16777199;
// The body PDF that is rendered from a Vendra file. It is added to the attach total when attached
// and removed with the entity that made it.
constexpr const char* kBodyPdf = "application-body.pdf";

// A null object is never of any class, so every Is* helper below is false for nullptr.
bool IsA(const To3Object* o, const TClassInfo& cls) { return o && o->InheritsFrom(cls); }
bool IsFileEntity(const To3Object* o) { return IsA(o, To3FileEntity::StaticClassInfo()); }
bool IsDocument(const To3Object* o) { return IsA(o, To3Document::StaticClassInfo()); }
bool IsPanel(const To3Object* o) { return IsA(o, To3DocumentCollectionPanel::StaticClassInfo()); }
bool IsCombo(const To3Object* o) { return IsA(o, To3DocumentCollectionCombo::StaticClassInfo()); }
bool IsVendra(const To3Object* o) { return IsA(o, To3DocumentCollectionVendra::StaticClassInfo()); }

// Returns field i of a row text, or "" when i is negative or past the last field. For a file row
// of "a.pdf", column 1 is the icon and column 3 is "a.pdf".
std::string Cell(const std::string& text, int32_t i) {
  const std::vector<std::string> fields = SplitFields(text, kSep);
  return i >= 0 && static_cast<size_t>(i) < fields.size() ? fields[static_cast<size_t>(i)] : std::string();
}

// Maps a file name to a grid icon by its upper-cased extension. For example, "scan.jpeg" becomes
// ".JPEG" and then "3_jpg", while an unlisted or missing extension gives "3_app".
std::string IconOf(const std::string& fileName) {
  static const std::pair<const char*, const char*> kIcons[] = {
      {".ZIP", "3_zip"}, {".TXT", "3_txt"}, {".TIF", "3_tif"},  {".PDF", "3_pdf"},
      {".JPG", "3_jpg"}, {".JPEG", "3_jpg"}, {".XML", "3_xml"}};
  const std::string ext = UpperCase(ExtractFileExt(fileName));
  for (const auto& [e, icon] : kIcons)
    if (ext == e) return icon;
  return "3_app";
}

// An empty path counts as size 0, and so does a negative FileSizeOf result, so the totals below
// never go down by a negative amount.
int64_t SizeOrZero(const std::string& path) { return path.empty() ? 0 : std::max<int64_t>(FileSizeOf(path), 0); }

// Removal goes through an error_code, so a missing or locked file is ignored instead of throwing.
void RemoveFile(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) fs::remove(path, ec);
}

}  // namespace

// Depth starts at 0 for root, so children deeper than kMaxTreeDepth below root are not visited.
void ForEachInSearchOrder(To3Object* root, const std::function<void(To3Object*)>& fn) {
  std::function<void(To3Object*, int)> walk = [&](To3Object* o, int depth) {
    if (depth > kMaxTreeDepth) return;
    // Walks a copy of the child list, so fn may change root's children without breaking the loop.
    for (To3Object* c : std::vector<To3Object*>(o->Children())) {
      walk(c, depth + 1);
      fn(c);
    }
  };
  if (root) walk(root, 0);
}

To3DocumentCollectionManager::To3DocumentCollectionManager(TUser& session, To3DocumentCollection* collection)
    : To3CollectionManager(session, collection), session_(session) {
  // Kind heading rows, a wide first column and the client New menu all depend on there being more
  // than one template.
  multiple_kinds_ = collection && collection->TemplateCount() > 1;
  const int limit = ReadIniInteger(GetAppConfFile(), "General", kMaxZipListEntriesKey, kDefaultMaxZipListEntries);
  // A zero, negative or missing setting falls back to the default.
  max_zip_list_entries_ = limit > 0 ? limit : kDefaultMaxZipListEntries;
}

// Destructors must not throw, so any failure while freeing is only logged.
To3DocumentCollectionManager::~To3DocumentCollectionManager() {
  try {
    Handlers().Release();
    // Tells the client to free each control this manager created, by sending "<name>._Free".
    for (const std::string& name : created_controls_) session_.SetOutputStr(name + "._Free", "");
  } catch (...) {
    LogCurrentAppError("To3DocumentCollectionManager.Destroy");
  }
}

// WorkDir is joined to the name without adding a separator, and the result is checked again to lie
// inside WorkDir. An empty WorkDir or name gives "".
std::string To3DocumentCollectionManager::WorkPath(const std::string& name) const {
  const std::string& work = session_.WorkDir;
  if (work.empty() || name.empty() || !IsBareFileName(name)) return "";
  const std::string path = work + name;
  return IsPathInside(path, work) ? path : "";
}

// An entity's own ItemTemplate wins. Otherwise it matches a template named "<kind>_entity",
// compared by SameText, so "Drawing_entity" maps to the template "Drawing".
To3FileCollectionItem* To3DocumentCollectionManager::KindOf(const To3Object* entity) const {
  if (!collection_ || !entity) return nullptr;
  if (auto* file = dynamic_cast<const To3FileEntity*>(entity); file && file->ItemTemplate()) return file->ItemTemplate();
  for (int i = 0; i < collection_->TemplateCount(); ++i) {
    auto* kind = dynamic_cast<To3FileCollectionItem*>(collection_->GetTemplate(i));
    if (kind && SameText(kind->Name() + "_entity", entity->Name())) return kind;
  }
  return nullptr;
}

To3FileEntity* To3DocumentCollectionManager::SelectedEntity() const {
  return dynamic_cast<To3FileEntity*>(RowObject(selected_row_));
}

std::vector<To3DocumentCollectionPanel*> To3DocumentCollectionManager::PanelsOf(To3Object* root) const {
  std::vector<To3DocumentCollectionPanel*> out;
  ForEachInSearchOrder(root, [&out](To3Object* o) {
    if (IsPanel(o)) out.push_back(static_cast<To3DocumentCollectionPanel*>(o));
  });
  return out;
}

// Searches the collection for a To3Document whose DocumentCode property equals code. The result is
// nullptr when there is none.
To3Document* To3DocumentCollectionManager::CollectionDocument(const std::string& code) const {
  if (!collection_) return nullptr;
  const std::string_view names[] = {"DocumentCode"};
  const Variant values[] = {Variant(code)};
  return static_cast<To3Document*>(collection_->FindByProperties(To3Document::StaticClassInfo(), names, values));
}

To3Object* To3DocumentCollectionManager::EntityControl(To3Object* entity, const std::string& controlName) const {
  if (!entity || controlName.empty()) return nullptr;
  return entity->FindByControlName(controlName);
}

// An entity can own several rows (its file row and its original-name row), so this returns the
// first one. It returns -1 when the object is not shown.
int32_t To3DocumentCollectionManager::FirstRowOf(const To3Object* object) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].object == object) return static_cast<int32_t>(i);
  return -1;
}

void To3DocumentCollectionManager::SendRow() {
  session_.SetOutput(grid_name_ + "._Row", Variant(selected_row_));
}

// ---- start and grid ------------------------------------------------------------------------

void To3DocumentCollectionManager::Initialize() {
  if (!collection_) return;
  // The base starts first, then panel events and the kind menu are set up. HookCollection runs
  // before any rows are shown.
  To3CollectionManager::Initialize();
  RegisterPanelEvents();
  BuildKindMenu();
  HookCollection(*collection_);
  // A scroll box is created for each panel of every template whose admissible extensions include
  // "*.ZIP". Pos is 1-based, so a match anywhere gives a value above 0.
  for (int i = 0; i < collection_->TemplateCount(); ++i)
    for (To3DocumentCollectionPanel* panel : PanelsOf(collection_->GetTemplate(i)))
      if (Pos("*.ZIP", UpperCase(panel->AdmissibleFileExtension())) > 0)
        CreateScrollBox("pnl" + panel->Name(), panel->ControlName(), true);
  ShowAllZipEntries();
  SendRow();
}

void To3DocumentCollectionManager::InitGrid() {
  const std::string& g = grid_name_;
  auto put = [&](const std::string& property, Variant value) { session_.SetOutput(g + property, std::move(value)); };
  put(".ColCount", Variant(int32_t{4}));
  put(".Columns[3].WordWrap", Variant(false));
  put(".Columns[0].FontStyle", Variant(std::string("[fsBold]")));
  // Column 0 only has text on kind heading rows, so it is nearly hidden when there is a single
  // kind.
  put(".Columns[0].Width", Variant(int32_t{multiple_kinds_ ? 100 : 11}));
  put(".Columns[1].Width", Variant(int32_t{200}));
  put(".Columns[2].Width", Variant(int32_t{100}));
  put(".Columns[3].Width", Variant(int32_t{1200}));
  put(".Columns[3].DeleteAlign", Variant(std::string("taCenter")));
  put(".Columns[1].ColumnType", Variant(std::string("csImage")));
  put(".Columns[2].ColumnType", Variant(std::string("csImage")));
  put("._RowCount", Variant(int32_t{0}));
  put(".RowSelect", Variant(int32_t{1}));
  put(".DrawLines", Variant(int32_t{0}));
  put("._RedrawSize", Variant(std::string()));
  SetEmptyGrid(true);
  SetEmptyStr("");
  session_.SetOutput(page_prefix_ + control_name_ + ".LeftPanelTabOrder", Variant(int32_t{0}));
}

void To3DocumentCollectionManager::RefreshGrid() {
  BuildDocumentRows();
  // Rows are rebuilt even before a grid is bound, so RowObject and FirstRowOf stay current.
  if (grid_name_.empty()) return;  // not bound yet
  SetEmptyGrid(rows_.empty());
  session_.SetOutput(grid_name_ + "._RowCount", Variant(static_cast<int32_t>(rows_.size())));
  session_.SetOutputStr(grid_name_ + "._RedrawSize", "");
  RefreshData(0, -1);
}

// Rows follow the New menu order of kinds, then the collection's child order within a kind. Each
// kind's heading is pushed once, directly before its first file row.
void To3DocumentCollectionManager::BuildDocumentRows() {
  rows_.clear();
  if (!collection_) return;
  auto* docs = static_cast<To3DocumentCollection*>(collection_);
  // Document names are translated only on the first fill of a session that was not restored.
  // GetCell clears first_fill_ as soon as the grid reads a cell.
  const bool translate = first_fill_ && !session_.StateRestored;
  for (const TMenuLine& line : new_menu_items_) {
    // The base's menu (during its start) may still list other templates.
    if (!IsA(line.item, To3FileCollectionItem::StaticClassInfo()) || !line.item->Visible()) continue;
    for (To3Object* child : collection_->Children()) {
      if (!IsFileEntity(child) || KindOf(child) != line.item) continue;
      auto* entity = static_cast<To3FileEntity*>(child);
      const std::string heading = " " + line.item->Content() + kSep + kSep + kSep;
      if (multiple_kinds_ && std::none_of(rows_.begin(), rows_.end(), [&](const TRow& r) { return r.text == heading; }))
        rows_.push_back({heading, line.item});
      rows_.push_back({kSep + IconOf(entity->FileName()) + kSep + kSep + entity->FileName(), entity});
      if (docs->ShowOriginalFileName())
        rows_.push_back({std::string(kSep) + kSep + "bullet" + kSep + entity->SourceFileName(), entity});
      int panels = 0;
      int combos = 0;
      for (To3Object* c : entity->Children()) {
        panels += IsPanel(c) ? 1 : 0;
        combos += IsCombo(c) ? 1 : 0;
      }
      // An entity with at most one panel and no combo gets no document rows; only its file row and
      // optional original-name row are listed.
      if (panels <= 1 && combos == 0) continue;
      for (To3Object* c : entity->Children()) {
        auto* document = dynamic_cast<To3Document*>(c);
        if (!document) continue;
        std::string name = document->GetDocumentName();
        // Documents marked OtherDoc keep their stored name without translation.
        if (!document->OtherDoc() && translate) name = session_.OBJDictionaryWord("document." + name, name);
        rows_.push_back({std::string(kSep) + kSep + "bullet" + kSep + name, document});
      }
    }
  }
}

void To3DocumentCollectionManager::GetCell(int32_t col, int32_t row, int32_t& a, int32_t& b, int32_t& c,
                                           std::string& text) {
  c = kWindowColor;
  // The first cell read ends the first fill, so later rebuilds list untranslated document names.
  first_fill_ = false;
  To3Object* object = RowObject(row);
  // A row outside the rows, or with no object, leaves a, b and text as the caller passed them.
  if (!object) return;
  text = Cell(rows_[static_cast<size_t>(row)].text, col);
  // Column 0 text exists only on heading rows, so a is set only there, and only when there are
  // several kinds.
  if (col == 0 && multiple_kinds_ && !text.empty()) a = 4;
  if (IsFileEntity(object) && col == 3) a = 3;
  if (IsDocument(object)) b = kGrayTextColor;
}

// ---- selection -----------------------------------------------------------------------------

void To3DocumentCollectionManager::OnSelectCell() {
  const std::optional<int32_t> row = InputNumber(session_, "Row");
  if (!row) return;
  To3Object* object = RowObject(*row);
  // Plain file rows, and rows without an object, are left to the base selection.
  if (!object || IsFileEntity(object)) {
    To3CollectionManager::OnSelectCell();
    return;
  }
  int32_t target = *row;
  // A heading is always followed by its kind's first file row, so clicking a heading selects that
  // file.
  if (IsA(object, To3FileCollectionItem::StaticClassInfo())) {
    ++target;
  } else {
    // Document and original-name rows step back to the owning file row. That is the nearest
    // file-entity row above whose column 1 (the icon) is not empty. For example, a click on row 3
    // in [heading, file, original, doc] moves the selection to row 1.
    while (target > 0 && !(IsFileEntity(RowObject(target)) && !Cell(rows_[static_cast<size_t>(target)].text, 1).empty()))
      --target;
  }
  if (!RowObject(target)) return;
  selected_row_ = target;
  SendRow();
}

void To3DocumentCollectionManager::OnReadData() {
  // The code combo is filled before the base reads the data, and the panels are refreshed after
  // it, so they reflect the data just read.
  FillCodeCombo();
  To3CollectionManager::OnReadData();
  RefreshPanels();
}

// ---- the New menu --------------------------------------------------------------------------

void To3DocumentCollectionManager::BuildKindMenu() {
  // Each visible template becomes a menu line, in template order. The lines are also the kind
  // order for BuildDocumentRows and the index space for chosen_kind_.
  new_menu_items_.clear();
  const std::string ctl = page_prefix_ + control_name_;
  session_.SetOutputStr(ctl + "._NewButtonMenuClear", "");
  if (!collection_) return;
  for (int i = 0; i < collection_->TemplateCount(); ++i) {
    auto* kind = dynamic_cast<To3FileCollectionItem*>(collection_->GetTemplate(i));
    if (kind && kind->Visible()) new_menu_items_.push_back({kind->Content(), kind});
  }
  // With a single kind no client menu is built; OnNewClick then maps the button's -1 to kind 0.
  if (new_menu_items_.size() <= 1) return;
  for (const TMenuLine& line : new_menu_items_)
    session_.SetOutputStr(ctl + "._NewButtonMenuAddItem", line.text + kSep + line.item->ShortCut());
}

// A panel is disabled as soon as any of its DisableCodesList codes is held by a collection
// document. The Enabled state is stored on the panel, where UpdateNewMenuStates reads it.
bool To3DocumentCollectionManager::IsPanelAllowed(To3DocumentCollectionPanel* panel) {
  bool allowed = true;
  for (const std::string& code : panel->DisableCodesList())
    if (CollectionDocument(code)) {
      allowed = false;
      break;
    }
  panel->SetEnabled(allowed);
  return allowed;
}

bool To3DocumentCollectionManager::IsKindAllowed(To3FileCollectionItem* kind) {
  for (To3Object* child : collection_->Children()) {
    if (!IsFileEntity(child)) continue;
    const std::string& name = child->Name();
    // Strips the 7 characters of "_entity" from the entity name to recover its kind name. A name
    // shorter than 7 characters gives "", which matches no disabled name.
    const std::string base = name.size() >= 7 ? name.substr(0, name.size() - 7) : std::string();
    for (const std::string& disabled : kind->DisableFileCollectionItemList())
      if (SameText(disabled, base)) return false;
  }
  bool allowed = false;
  for (To3Object* child : kind->Children())
    if (IsPanel(child)) allowed = IsPanelAllowed(static_cast<To3DocumentCollectionPanel*>(child)) || allowed;
  return allowed;
}

void To3DocumentCollectionManager::UpdateNewMenuStates() {
  if (!multiple_kinds_ || !collection_) return;
  for (const TMenuLine& line : new_menu_items_) {
    auto* kind = static_cast<To3FileCollectionItem*>(line.item);
    bool allowed = IsKindAllowed(kind);
    if (allowed) {
      allowed = false;
      for (To3Object* child : kind->Children()) {
        // A combo allows its kind when any item's code is free in the collection, or that item is
        // Multiple.
        if (auto* combo = dynamic_cast<To3DocumentCollectionCombo*>(child)) {
          allowed = false;
          for (const auto& [code, item] : combo->ComboItems())
            if (!CollectionDocument(item->DocumentCode) || item->Multiple) {
              allowed = true;
              break;
            }
        } else if (auto* panel = dynamic_cast<To3DocumentCollectionPanel*>(child)) {
          bool hit = false;
          for (const std::string& code : SplitFields(panel->DocumentCode(), "|")) {
            // A panel allows its kind when it is enabled and one of its "|"-separated codes is
            // free or the panel is Multiple. The first such panel ends the scan. Otherwise the
            // value from the last combo or code checked stands.
            allowed = panel->Enabled() && (!CollectionDocument(code) || panel->Multiple());
            if (allowed) {
              hit = true;
              break;
            }
          }
          if (hit) break;
        }
      }
    }
    kind->SetEnabled(allowed);
  }
  // The client menu items are named "mni<control>New<i>", with i in the same order as
  // new_menu_items_.
  for (size_t i = 0; i < new_menu_items_.size(); ++i)
    session_.SetOutput("mni" + control_name_ + "New" + std::to_string(i) + ".Enabled",
                       Variant(new_menu_items_[i].item->Enabled()));
}

void To3DocumentCollectionManager::OnNewClick() {
  const std::optional<int32_t> index = InputNumber(session_, "MenuItemIndex");
  if (!index || !collection_) return;
  chosen_kind_ = *index;
  // A -1 index with several kinds only refreshes the menu states; the client then offers the menu,
  // and a later click carries the item index.
  if (chosen_kind_ == -1 && new_menu_items_.size() > 1) {
    UpdateNewMenuStates();
    return;
  }
  if (chosen_kind_ == -1) chosen_kind_ = 0;
  if (chosen_kind_ < 0 || static_cast<size_t>(chosen_kind_) >= new_menu_items_.size()) return;
  TAttachManager* attach = session_.AttachManager.get();
  if (!attach) return;
  auto* kind = static_cast<To3FileCollectionItem*>(new_menu_items_[static_cast<size_t>(chosen_kind_)].item);
  // The done event names this collection, so OnAttachFileDone can recognise the answer to its own
  // dialog.
  attach->DoneEvent = collection_->Name() + ".AttachFile_OnDone";
  attach->AttachFile(1, kind->FilesFilter());
}

// ---- attach --------------------------------------------------------------------------------

void To3DocumentCollectionManager::FillVendraDetails(To3DocumentCollectionPanel& panel, To3FileEntity& entity) {
  // Callers pass only panels for which IsVendra is true, which makes this downcast hold.
  auto& vendra = static_cast<To3DocumentCollectionVendra&>(panel);
  TAttachManager& attach = *session_.AttachManager;
  const std::pair<const std::string*, const std::string*> details[] = {
      {&vendra.AbstractDetailControl(), &attach.AbstractFigures},
      {&vendra.ClaimsDetailControl(), &attach.ClaimCount},
      {&vendra.DrawingsDetailControl(), &attach.FigureCount}};
  // For each detail control with a name, the client text is set to the attach manager's value. A
  // matching model field gets the same value and stays editable only while that value is empty.
  for (const auto& [control, value] : details) {
    if (control->empty()) continue;
    session_.SetOutputStr(*control + ".Text", *value);
    if (To3Object* field = EntityControl(&entity, *control); IsA(field, To3Field::StaticClassInfo())) {
      field->SetValue(*value);
      field->SetEnabled(field->GetValue().empty());
    }
  }
}

void To3DocumentCollectionManager::OnAttachFileDone() {
  TAttachManager* attach = session_.AttachManager.get();
  // Only the dialog this collection started, and each of its answers once.
  if (!attach || !collection_ || !attach->ContinueAttach(collection_->Name() + ".AttachFile_OnDone")) return;
  if (chosen_kind_ < 0 || static_cast<size_t>(chosen_kind_) >= new_menu_items_.size()) {
    attach->DropAccepted();
    return;
  }
  // chosen_kind_ still holds the index from the OnNewClick that opened the dialog.
  auto* kind = static_cast<To3FileCollectionItem*>(new_menu_items_[static_cast<size_t>(chosen_kind_)].item);
  To3DocumentCollectionPanel* panel = nullptr;
  if (multiple_kinds_) {
    std::vector<To3DocumentCollectionPanel*> direct;
    for (To3Object* c : kind->Children())
      if (IsPanel(c)) direct.push_back(static_cast<To3DocumentCollectionPanel*>(c));
    // A panel is used only with several kinds, and only when the kind has exactly one direct
    // panel. Otherwise no document is added and the file is not treated as Vendra.
    if (direct.size() == 1) panel = direct[0];
  }
  const std::string fileName = attach->FileName;
  const bool vendra = IsVendra(panel);
  // Only Vendra files are validated as XML; the second argument is true for a ".VNDX" extension.
  const bool accepted = !vendra || attach->IsValidXML(WorkPath(fileName), SameText(ExtractFileExt(fileName), ".VNDX"));
  if (!accepted) {
    for (const std::string& image : attach->ImageFiles) RemoveFile(WorkPath(image));
    attach->DropAccepted();  // the refused file's bytes leave the total
    return;
  }
  // A clone that is not a file entity is dropped the same way as a refused file, taking its bytes
  // out of the total.
  auto* entity = dynamic_cast<To3FileEntity*>(kind->Clone(kind->Parent(), nullptr));
  if (!entity) {
    attach->DropAccepted();
    return;
  }
  if (vendra) {
    FillVendraDetails(*panel, *entity);
    // An earlier body must not pass for this file's when the run fails.
    RemoveFile(WorkPath(kBodyPdf));
    RenderApplicationBody(WorkPath(fileName));
    // The rendered body's size joins TotalSize, so CheckBodySize can test the application limit
    // against it.
    attach->TotalSize += SizeOrZero(WorkPath(kBodyPdf));
  }
  To3Document* document = nullptr;
  if (panel && !IsCombo(panel)) {
    const std::string name =
        session_.OBJDictionaryWord("document." + panel->DocumentName(), panel->DocumentName());
    document = attach->AddDocument(panel->DocumentCode(), name, fileName, panel->RenameFileName(),
                                   attach->ImageFiles, entity, true, panel->Multiple(), false, nullptr);
  }
  // With a document, the entity takes the stored and source names that AddDocument chose. Without
  // one, it keeps the client's name and counts pages itself, or uses -1 when the name is rejected
  // by WorkPath.
  if (document) {
    entity->SetFileName(document->FileName());
    entity->SetSourceFileName(document->SourceFileName());
    if (static_cast<To3DocumentCollection*>(collection_)->ShowOriginalFileName()) RefreshGrid();
    entity->SetPageCount(document->PageCount());
  } else {
    entity->SetFileName(fileName);
    const std::string path = WorkPath(fileName);
    entity->SetPageCount(path.empty() ? -1 : GetDocumentPageCount(path));
  }
  ShowZipEntries(entity);
  // Selects the new file's first row; this is -1 when the rows have not yet been rebuilt to
  // include it.
  session_.SetOutput(grid_name_ + "._Row", Variant(FirstRowOf(entity)));
  // CheckBodySize may delete the just-created entity when the body PDF breaks a limit.
  if (vendra) CheckBodySize(entity);
}

// Returns false, after showing an error and deleting the entity, when the body PDF exceeds the
// per-file limit. It does the same when TotalSize exceeds the application limit. A limit of 0 or
// less means no limit, and the per-file check comes first.
bool To3DocumentCollectionManager::CheckBodySize(To3FileEntity* entity) {
  const TUserOptions& options = session_.Options();
  const std::string pdf = WorkPath(kBodyPdf);
  if (pdf.empty() || !FileExists(pdf)) return true;  // no PDF, no limit
  const int64_t size = SizeOrZero(pdf);
  std::string text;
  if (options.MaxAttachmentSize > 0 && size > options.MaxAttachmentSize) {
    text = "File exceeds maximum allowed file size of " + std::to_string(options.MaxAttachmentSize);
  } else if (options.MaxApplicationSize > 0 && session_.AttachManager->TotalSize > options.MaxApplicationSize) {
    text = "Application would exceed the maximum allowed size of " + std::to_string(options.MaxApplicationSize);
  }
  if (text.empty()) return true;
  session_.ShowMessage("", "Error", text, "0", "&OK", "", 13);
  DeleteEntity(entity);
  return false;
}

// ---- delete --------------------------------------------------------------------------------

void To3DocumentCollectionManager::OnDeleteClick() {
  To3Object* object = RowObject(selected_row_);
  if (!IsA(object, To3Entity::StaticClassInfo())) return;
  TUserOptions& options = session_.Options();
  // The first call comes from the grid's own button and only asks for confirmation. The actual
  // delete runs on the "<control>_OnDeleteClick" callback, which comes either from the message or
  // directly when the message is turned off.
  if (SameText(session_.GetInputStr("Sender"), control_name_)) {
    if (options.ShowDeleteMessage) {
      session_.ShowMessageCheck("LibDocuments.o3DocumentCollectionManager.Collection_OnDeleteClick.Warning",
                                "Warning", "Are you sure to delete file \"%s\" ?", "Don't show me this message again",
                                "0", "&Yes,&No", {Variant(Trim(Cell(rows_[static_cast<size_t>(selected_row_)].text, 3)))},
                                control_name_ + "_OnDeleteClick", 2);
    } else {
      session_.SetOutput("Client._Callback", Variant::Array({Variant(control_name_ + "_OnDeleteClick")}));
    }
    return;
  }
  // When the message is shown, a true ModalResult input ends the callback without deleting.
  if (options.ShowDeleteMessage && session_.GetInputBool("ModalResult")) return;
  // The "don't show again" box turns the message off in the common options and saves them.
  if (options.ShowDeleteMessage && session_.GetInputBool("Checked")) {
    options.ShowDeleteMessage = false;
    options.SaveCommon(session_, false);
  }
  DeleteEntity(dynamic_cast<To3FileEntity*>(object));
  while (selected_row_ > 0 && selected_row_ >= static_cast<int32_t>(rows_.size())) --selected_row_;
  SendRow();
}

void To3DocumentCollectionManager::DeleteEntity(To3FileEntity* entity) {
  if (!entity || !collection_) return;
  TAttachManager* attach = session_.AttachManager.get();
  // The size is subtracted from TotalSize before the file is removed, and the total is clamped at
  // 0. Rejected or missing names change nothing.
  auto dropFile = [&](const std::string& name) {
    const std::string path = WorkPath(name);
    if (path.empty() || !FileExists(path)) return;
    if (attach) attach->TotalSize = std::max<int64_t>(attach->TotalSize - SizeOrZero(path), 0);
    RemoveFile(path);
  };
  dropFile(entity->FileName());
  // A Vendra body XML also takes its rendered PDF with it.
  if (entity->FileName() == "application-body.xml") dropFile(kBodyPdf);
  if (attach) {
    const std::string_view noNames[] = {""};
    const Variant noValues[] = {Variant(std::string())};
    // Empty name and value spans make any To3Document below the entity match.
    const std::span<const std::string_view> names(noNames, 0);
    const std::span<const Variant> values(noValues, 0);
    To3Object* found = entity->FindByProperties(To3Document::StaticClassInfo(), names, values);
    while (found && found != entity) {
      // The next match is found before the current document is detached, because detaching changes
      // the tree the search walks.
      To3Object* next = To3Object::FindByPropertiesAfter(entity, found, To3Document::StaticClassInfo(), names, values);
      attach->DetachDocument(static_cast<To3Document*>(found), entity, true);
      found = next;
    }
  }
  // Subsets of this collection are gathered once, so the same set is told before (2) and after (4)
  // the entity is removed and freed.
  std::vector<To3Object*> subsets;
  if (session_.Application)
    if (To3Object* list = session_.Application->Subsets())
      for (To3Object* s : list->Children())
        if (auto* subset = dynamic_cast<To3SubSet*>(s); subset && SameText(subset->CollectionName(), collection_->Name()))
          subsets.push_back(subset);
  for (To3Object* s : subsets) s->DoChange(collection_, 2);
  entity->Parent()->RemoveChild(entity);
  delete entity;
  for (To3Object* s : subsets) s->DoChange(collection_, 4);
  if (collection_) static_cast<To3DocumentCollection*>(collection_)->GetDocumentCount();
}

// ---- changes and imports -------------------------------------------------------------------

void To3DocumentCollectionManager::ObjectChanged(To3Object* object, uint8_t operation) {
  if (!collection_ || !object) return;
  // A change to a kind template rebuilds the New menu before the base handles the change.
  if (IsA(object, To3FileCollectionItem::StaticClassInfo())) BuildKindMenu();
  To3CollectionManager::ObjectChanged(object, operation);
  // collection_ is tested again after the base call. Only a change of the collection itself
  // resends the row.
  if (!collection_ || object != collection_) return;
  const To3Object* page = FindSelfOrParentOfClass(collection_, To3Page::StaticClassInfo());
  if (page && session_.Application && page == session_.Application->ActivePage())
    session_.SetOutput(grid_name_ + "._Row", Variant(RowObject(selected_row_) ? selected_row_ : int32_t{0}));
}

void To3DocumentCollectionManager::RefreshAfterLoad() {
  RefreshGrid();
  ShowAllZipEntries();
  session_.SetOutput(grid_name_ + "._Row", Variant(int32_t{0}));
}

void To3DocumentCollectionManager::RecountImportedPages(To3FileEntity& entity) {
  // An entity with a nonzero page count is left as it is.
  if (entity.PageCount() != 0) return;
  // A zero count travelled with the package: count again from the file.
  for (To3Object* c : entity.Children()) {
    auto* document = dynamic_cast<To3Document*>(c);
    if (!document || document->PageCount() != 0) continue;
    const std::string path = WorkPath(document->FileName());
    if (path.empty() || !FileExists(path)) continue;
    const std::string ext = LowerCase(ExtractFileExt(document->FileName()));
    // A Vendra document (".vndx", or the body XML) is counted from the rendered body PDF, not from
    // its own file. A missing PDF gives 0.
    const std::string counted = ext == ".vndx" || document->FileName() == "application-body.xml" ? WorkPath(kBodyPdf) : path;
    const int pages = FileExists(counted) ? GetDocumentPageCount(counted) : 0;
    document->SetPageCount(std::max(pages, 0));
  }
  // The entity takes the page count of its first document, whether recounted or not. Only an
  // entity with no document counts its own file.
  for (To3Object* c : entity.Children())
    if (auto* document = dynamic_cast<To3Document*>(c)) {
      entity.SetPageCount(document->PageCount());
      return;
    }
  const std::string path = WorkPath(entity.FileName());
  if (!path.empty() && FileExists(path)) entity.SetPageCount(std::max(GetDocumentPageCount(path), 0));
}

void To3DocumentCollectionManager::PrepareImportedDocuments() {
  if (!collection_) return;
  // Works on a copy of the child list.
  const std::vector<To3Object*> children = collection_->Children();
  for (To3Object* child : children) {
    auto* entity = dynamic_cast<To3FileEntity*>(child);
    if (!entity) continue;
    for (To3DocumentCollectionPanel* panel : PanelsOf(KindOf(entity))) {
      To3Object* select = EntityControl(entity, panel->SelectControl());
      To3Object* detail = EntityControl(entity, panel->DetailControl());
      if (IsA(select, To3Field::StaticClassInfo()) && IsA(detail, To3Field::StaticClassInfo())) {
        const std::string value = select->GetValue();
        const std::optional<int32_t> number = TryStrToInt(Trim(value));
        // A combo's detail is enabled by any non-empty select value. For other panels it is
        // enabled by "True" or a nonzero integer, so " 2 " and "True" enable it while "0" and
        // "abc" do not.
        detail->SetEnabled(IsCombo(panel) ? !value.empty() : SameText(value, "True") || (number && *number != 0));
      }
      // Each Vendra panel re-renders the body PDF from the entity's renamed file, so the imported
      // package gets its own PDF.
      if (IsVendra(panel)) RenderApplicationBody(WorkPath(panel->RenameFileName()));
    }
    RecountImportedPages(*entity);
  }
}

// ---- the manager table ---------------------------------------------------------------------

void RegisterDocumentCollectionManagers() {
  // Started by the collection managers' starter (Initialize is virtual).
  RegisterManagerKind(TManagerKind::kDocumentCollection,
                      [](TUser& session, To3Object& object) -> std::shared_ptr<TCustomManager> {
                        // An object that is not a document collection gives a null collection,
                        // which every method checks before use.
                        return std::make_shared<To3DocumentCollectionManager>(
                            session, dynamic_cast<To3DocumentCollection*>(&object));
                      });
}

}  // namespace kuvo
