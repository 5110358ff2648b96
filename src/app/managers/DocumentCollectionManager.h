#pragma once
// The session side of the grid of attached files: one manager per document
// collection with a collection control. It lists the files by attachment
// kind (with their original names and documents), attaches a client file of
// a chosen kind through the session's TAttachManager, deletes a file with
// its documents, drives the document panels of the selected file
// (DocumentPanels.cpp) and renders and previews the body of a Vendra
// package (AppBodyPdf.cpp).
//
// File names from the model (an imported package can set any of them) reach
// the work folder only through WorkPath, which accepts bare names inside the
// folder and nothing else.
//
// Read-only sessions (AccessRights "ro" or a read-only application): the
// handlers that change the model or delete files do nothing; the preview
// still works.
//
// Ownership: the session's manager list owns the manager (see
// To3CollectionManager). Every handler it registers is removed when it is
// freed; the client controls it created are freed on the client then.
//
// REQUIRES for everything: the session lock held.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CollectionManager.h"

namespace kuvo {

class TAttachManager;
class To3Document;
class To3DocumentCollection;
class To3DocumentCollectionCombo;
class To3DocumentCollectionComboItem;
class To3DocumentCollectionPanel;
class To3FileCollectionItem;
class To3FileEntity;

// The longest ZIP entry list shown for one file: settings key (section
// General) and its default, used when the key is missing or not positive.
inline constexpr const char* kMaxZipListEntriesKey = "MaxZipListEntries";
inline constexpr int kDefaultMaxZipListEntries = 1000;

// Calls fn for every object below root (root itself not) in the order of a
// property search: each child's subtree first, then the child. Bounded by
// the model's tree depth.
void ForEachInSearchOrder(To3Object* root, const std::function<void(To3Object*)>& fn);

class To3DocumentCollectionManager : public To3CollectionManager {
  KUVO_CLASS_INFO(To3DocumentCollectionManager, To3CollectionManager)

 public:
  To3DocumentCollectionManager(TUser& session, To3DocumentCollection* collection);
  ~To3DocumentCollectionManager() override;

  void Initialize() override;
  void InitGrid() override;
  void GetCell(int32_t col, int32_t row, int32_t& a, int32_t& b, int32_t& c, std::string& text) override;
  void RefreshGrid() override;
  void BuildDocumentRows();
  void BuildKindMenu();
  void UpdateNewMenuStates();
  bool IsKindAllowed(To3FileCollectionItem* kind);
  bool IsPanelAllowed(To3DocumentCollectionPanel* panel);
  void DeleteEntity(To3FileEntity* entity);
  void RefreshAfterLoad();
  void PrepareImportedDocuments();

  // Grid handlers.
  void OnSelectCell() override;
  void OnReadData() override;
  void OnNewClick() override;
  void OnDeleteClick() override;
  void OnAttachFileDone();
  void ObjectChanged(To3Object* object, uint8_t operation) override;

  // ---- document panels of the selected file (DocumentPanels.cpp) ----------------------------
  void RegisterPanelEvents();
  void ShowFileInfo(To3FileEntity* entity);
  void FillCodeCombo();
  // The items combo offers for entity's file, in list order: its extension
  // admitted, each code and name once, and a code held by another file only
  // when several are allowed.
  std::vector<const To3DocumentCollectionComboItem*> ComboOffer(const To3DocumentCollectionCombo& combo,
                                                               const To3FileEntity& entity) const;
  void RefreshPanels();
  To3DocumentCollectionPanel* FindPanelOfControl(const std::string& controlName);
  void ApplyChosenCode(const std::string& selectControl);
  // Whether checking panel p on entity may add its document: no document
  // of p's code on the entity yet, the panel selectable (extension, group,
  // a non-Multiple code nowhere else) and allowed (no disabling code).
  bool MaySelectPanel(To3DocumentCollectionPanel& p, To3FileEntity& entity);
  void OnSelectClick();
  void OnCodeChange();
  void OnCodeKeyDown();
  void OnFieldExit();
  void OnMemoExit();
  void CreateScrollBox(const std::string& name, const std::string& parent, bool keep);
  void ShowZipEntries(To3FileEntity* entity);
  void ShowAllZipEntries();

  // ---- application body (AppBodyPdf.cpp) -----------------------------------------------------
  // Renders inputFile into the work folder's "application-body.pdf"; true
  // when a new PDF replaced the old one. A failed run leaves the old file.
  bool RenderApplicationBody(const std::string& inputFile);
  void OnPreviewClick();
  void OnPdfViewShow();

  // The full path of a bare name inside the session's work folder; "" for
  // any other name (separators, "..", absolute, leaving the folder).
  std::string WorkPath(const std::string& name) const;
  // The kind (item template) an entity was made from; nullptr when none.
  To3FileCollectionItem* KindOf(const To3Object* entity) const;
  // The file entity of the selected row; nullptr when the row holds another
  // object or lies outside the rows.
  To3FileEntity* SelectedEntity() const;

  TUser& Session() const { return session_; }
  const std::vector<std::string>& ComboLines() const { return combo_lines_; }
  bool MultipleKinds() const { return multiple_kinds_; }
  int32_t ChosenKind() const { return chosen_kind_; }
  const std::vector<std::string>& CreatedControls() const { return created_controls_; }
  void SetMaxZipListEntries(int count) { max_zip_list_entries_ = count; }

 private:
  // A document panel of the kind's subtree, in search order.
  std::vector<To3DocumentCollectionPanel*> PanelsOf(To3Object* root) const;
  // Whether a document of the collection carries code.
  To3Document* CollectionDocument(const std::string& code) const;
  // The entity's field (any object) of that control name; nullptr for "".
  To3Object* EntityControl(To3Object* entity, const std::string& controlName) const;
  // Registers an event that changes the model: nothing in a read-only session.
  void RegisterMutating(const std::string& name, void (To3DocumentCollectionManager::*handler)());
  void Bind(const std::string& event, const std::string& binding, const std::vector<std::string>& values,
            void (To3DocumentCollectionManager::*handler)(), bool mutating);
  void RegisterPanelRows(To3DocumentCollectionPanel& panel);
  // What RefreshPanels finds for one panel of the selected file.
  struct TPanelState {
    To3Document* document = nullptr;
    bool selectable = true;
    bool active = false;
    bool nameEditable = false;
    bool pagesEditable = false;
  };
  TPanelState PanelState(To3DocumentCollectionPanel& panel, To3FileEntity& entity,
                         const std::vector<To3DocumentCollectionPanel*>& kindPanels,
                         const std::vector<To3Document*>& documents);
  void RefreshPageFields(To3DocumentCollectionPanel& panel, To3FileEntity& entity, const TPanelState& state);
  // The Vendra detail controls and the name control.
  void RefreshDetailControls(To3DocumentCollectionPanel& panel, To3FileEntity& entity, const TPanelState& state);
  bool CheckBodySize(To3FileEntity* entity);
  void FillVendraDetails(To3DocumentCollectionPanel& panel, To3FileEntity& entity);
  void RecountImportedPages(To3FileEntity& entity);
  int32_t FirstRowOf(const To3Object* object) const;
  void SendRow();

  TUser& session_;
  std::vector<std::string> combo_lines_;
  bool multiple_kinds_ = false;
  int32_t chosen_kind_ = -1;
  std::vector<std::string> created_controls_;
  int max_zip_list_entries_ = kDefaultMaxZipListEntries;
};

// Joins the document-collection row of the manager table (started with the
// collection managers).
void RegisterDocumentCollectionManagers();

}  // namespace kuvo
