#pragma once
// The folders of the save-as dialog as client tree views: TDBFolderTree shows
// the plain folders, TTemplFolderTree the templates node and the folders
// below it. Folders are rows of EUsers with UType 6; a user sees those that
// table UPerm grants (object 209) to a user of the session's organisation.
// The trees are filled from the database when they start
// (Te3_TreeViewServer::Create<TDBFolderTree>(session, controlName)).
//
// A folder is shown only below a folder shown before it (rows come ordered
// by parent and name): a folder whose parent comes later, or is not visible,
// is left out with everything below it.
//
// Ownership: the tree refers to its session, which outlives it. Not
// synchronised: used inside the session's events.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "TreeViewServer.h"

namespace kuvo {

class TUser;

// Fixed folder ids (50000 to 50010 are never read from the table).
inline constexpr int32_t kTemplatesFolderID = 50000;
inline constexpr int32_t kFirstReservedFolderID = 50000;
inline constexpr int32_t kLastReservedFolderID = 50010;

class TDBFolderTree : public Te3_TreeViewServer {
 public:
  TDBFolderTree(TUser& session, std::string controlName);

  // Adds the default folder (AddDefaultFolder) and the visible folders,
  // then asks the client to sort them. A database failure ends the reading
  // (logged); the nodes added so far stay.
  void FillTree() override;
  // Queues the client's sorting of the fixed folders.
  virtual void SortFolders();

  bool AddDefaultFolder = true;
  // False: a folder directly under the root is left out.
  bool KeepTopFolders = true;

 protected:
  TUser& User() const { return user_; }
  // Adds a node and remembers it for the folders below it.
  void AddFolder(Te3_TreeNodeServer& parent, const std::string& name, const std::string& image, int32_t id);

 private:
  void AddDatabaseFolders();

  TUser& user_;
  struct TFolderNode {
    Te3_TreeNodeServer* node;  // owned by the tree
    bool underTemplates;       // the templates node is this one or above it
  };
  std::unordered_map<int32_t, TFolderNode> folders_;
};

class TTemplFolderTree : public TDBFolderTree {
 public:
  using TDBFolderTree::TDBFolderTree;
  // The templates node, then the folders below it.
  void FillTree() override;
};

}  // namespace kuvo
