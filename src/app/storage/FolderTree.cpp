/*
 * Fills a client tree view with folders read from the database, each placed under the node of its
 * parent. AddFolder records every node in folders_ together with whether the templates node is
 * that node or above it, so later rows can find their parent and inherit that flag. Rows come
 * ordered by parent, so a row whose parent has not been added yet is dropped, and so is everything
 * below it. TTemplFolderTree adds the templates node first and turns off the default folder and
 * the top-level folders, so only folders below the templates node appear.
 */
#include "FolderTree.h"

#include "AppLog.h"
#include "DatabaseError.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "User.h"

namespace kuvo {

namespace {

constexpr const char* kFolderImage = "Folder";
constexpr const char* kTemplatesImage = "Templates";

}  // namespace

TDBFolderTree::TDBFolderTree(TUser& session, std::string controlName)
    : Te3_TreeViewServer(session, std::move(controlName)), user_(session) {}

void TDBFolderTree::AddFolder(Te3_TreeNodeServer& parent, const std::string& name, const std::string& image,
                              int32_t id) {
  Te3_TreeNodeServer* node = parent.AddChild(name, image, id);
  // A node is under the templates node if it is that node, or if its parent was recorded as under
  // it; the tree's own root is not in folders_ and passes nothing down.
  bool under = id == kTemplatesFolderID;
  if (auto it = folders_.find(parent.Id()); it != folders_.end()) under = under || it->second.underTemplates;
  folders_.emplace(id, TFolderNode{node, under});
}

void TDBFolderTree::FillTree() {
  Session().SetOutput(ControlName() + ".RowSelect", Variant(true));
  if (AddDefaultFolder) AddFolder(*this, user_.Consts().DefaultFolderName, kFolderImage, kDefaultFolderID);
  AddDatabaseFolders();
  SortFolders();
}

void TDBFolderTree::AddDatabaseFolders() {
  try {
    TLocalDataSet* connection = user_.Connection();
    if (!connection) throw EDatabaseError("the session has no database connection");
    if (!connection->Connect()) throw EDatabaseError("the database cannot be opened");
    std::unique_ptr<TLocalQuery> query = connection->NewLocalQuery();
    query->SetSQLText(
        "SELECT UID, UIDParent, UName FROM EUsers WHERE (UType = 6) AND (UID>50010 OR UID<50000)"
        " AND UID IN (SELECT U.UID FROM UPerm U, EUsers E WHERE U.UID_OBJ = 209 AND U.UID_OWNER = E.UID AND "
        "E.UIDParent = :OrgUID)"
        " ORDER BY UIDPARENT, UName");
    query->ParamByName("OrgUID").SetAsInteger(user_.OrgUID());
    for (query->Open(); !query->Eof(); query->Next()) {
      TField& parentField = query->FieldByName("UIDParent");
      // A null parent is mapped to the tree's own Id, so the row is handled as a top-level folder.
      const int32_t parentId = parentField.IsNull() ? Id() : parentField.AsInteger();  // null: the root
      const int32_t id = query->FieldByName("UID").AsInteger();
      Te3_TreeNodeServer* parent = nullptr;
      bool underTemplates = false;
      if (parentId == Id()) {
        // Without KeepTopFolders the parent stays null, so the folder is skipped and its children
        // never find a parent either.
        if (KeepTopFolders) parent = this;
      } else if (auto it = folders_.find(parentId); it != folders_.end()) {
        parent = it->second.node;
        underTemplates = it->second.underTemplates;
      }
      // An id that is already in the tree is skipped, so its first node stays.
      if (!parent || folders_.count(id)) continue;
      AddFolder(*parent, query->FieldByName("UName").AsString(), underTemplates ? kTemplatesImage : kFolderImage,
                id);
    }
  } catch (...) {
    // An exception ends the loop, and the nodes added before it stay in the tree.
    LogCurrentAppError("TDBFolderTree.FillTree");
  }
}

void TDBFolderTree::SortFolders() {
  Session().SetOutputStr(ControlName() + "._SortFolders", "50002||50003||-1||50004||50000||50001");
}

void TTemplFolderTree::FillTree() {
  AddDefaultFolder = false;
  KeepTopFolders = false;
  // This node goes in before the database rows, so rows whose parent is kTemplatesFolderID can
  // attach to it.
  AddFolder(*this, User().Consts().TemplatesFolderName, kTemplatesImage, kTemplatesFolderID);
  TDBFolderTree::FillTree();
}

}  // namespace kuvo
