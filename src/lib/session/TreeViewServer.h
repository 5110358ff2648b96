#pragma once
// The server mirror of one tree-view control of a client form: the nodes (id,
// text, parent, children) and the selected node. The server tells the client
// which nodes to add and which to select; the client's events tell the server
// which node was selected or renamed. The base fills nothing: subclasses
// override FillTree.
//
// Creation has two steps, because the constructor cannot yet call a
// subclass's FillTree: make a tree with Te3_TreeViewServer::Create<Tree>(...)
// (the constructor, then Start), or construct it and call Start yourself.
//
// Ownership: a node owns its children; the tree is its own root node and is
// owned by whoever created it. The tree refers to its session, which outlives
// it. The handlers the tree registers in the session refer to the tree only
// weakly: after the tree is freed they do nothing.
//
// Not synchronised: used only by its session's events, under the session lock.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ClassInfo.h"

namespace kuvo {

class TServerUser;
class Te3_TreeViewServer;

// The id that asks AddChild for the tree's next id.
inline constexpr int32_t kNextTreeNodeId = std::numeric_limits<int32_t>::max();

class Te3_TreeNodeServer : public TKuvoObject {
  KUVO_CLASS_INFO(Te3_TreeNodeServer, TKuvoObject)

 public:
  Te3_TreeNodeServer(std::string text, Te3_TreeNodeServer* parent, int32_t id);
  ~Te3_TreeNodeServer() override;
  Te3_TreeNodeServer(const Te3_TreeNodeServer&) = delete;
  Te3_TreeNodeServer& operator=(const Te3_TreeNodeServer&) = delete;

  // Appends a child and queues its creation on the client ("._AddChild");
  // the first child of the tree's root is also selected. The child is freed
  // again when queueing fails, and the error raised.
  virtual Te3_TreeNodeServer* AddChild(const std::string& text, const std::string& imageName,
                                       int32_t id = kNextTreeNodeId);

  int GetCount() const { return static_cast<int>(children_.size()); }
  // EListError outside 0 .. GetCount() - 1.
  Te3_TreeNodeServer* GetItem(int index) const;
  // The tree the node belongs to; ELogicError when its root is no tree.
  Te3_TreeViewServer* GetTreeView();
  // The first node with the id in this subtree, the node itself first, then
  // each child's subtree in order; nullptr when there is none.
  Te3_TreeNodeServer* FindById(int32_t id);

  int32_t Id() const { return id_; }
  const std::string& Text() const { return text_; }
  void SetText(std::string text) { text_ = std::move(text); }
  Te3_TreeNodeServer* Parent() const { return parent_; }

 private:
  int32_t id_;
  std::string text_;
  Te3_TreeNodeServer* parent_;  // not owned; nullptr for the root
  std::vector<std::unique_ptr<Te3_TreeNodeServer>> children_;
};

class Te3_TreeViewServer : public Te3_TreeNodeServer {
  KUVO_CLASS_INFO(Te3_TreeViewServer, Te3_TreeNodeServer)

 public:
  // controlName: the client control's path ("FormMain.tvFolders"). Sends
  // nothing yet; Start does.
  Te3_TreeViewServer(TServerUser& session, std::string controlName);
  ~Te3_TreeViewServer() override;

  // Constructs a tree (of a subclass) and starts it.
  template <class Tree, class... Args>
  static std::unique_ptr<Tree> Create(Args&&... args) {
    auto tree = std::make_unique<Tree>(std::forward<Args>(args)...);
    tree->Start();
    return tree;
  }
  // Unless the control name is empty: queues "._ShowImages", binds the
  // events and fills the tree.
  void Start();

  // Handlers of the client's events (INPUT "ID" read as an integer: a missing
  // or bad id is 0, the root).
  virtual void OnChangeNode(TServerUser& user);
  virtual void OnCancelEdit(TServerUser& /*user*/) {}
  virtual void OnEditedNode(TServerUser& user);
  virtual void OnEditingNode(TServerUser& /*user*/) {}
  virtual void OnEnter(TServerUser& /*user*/) {}
  virtual void FillTree() {}
  // Binds the client's events to the handlers, replacing older bindings of
  // the control name.
  virtual void BindEvents();

  Te3_TreeNodeServer* FindNode(int32_t id) { return FindById(id); }
  int32_t NextId() { return next_id_++; }
  int32_t GetSelectedId() const { return selected_ ? selected_->Id() : 0; }
  Te3_TreeNodeServer* SelectedNode() const { return selected_; }
  // Asks the client to select the node; the client reports the change back
  // through "OnChangeNode", so the selected node does not change here.
  void SelectNode(int32_t id);

  const std::string& ControlName() const { return control_name_; }
  TServerUser& Session() const { return session_; }

 private:
  int32_t next_id_ = 1;
  std::string control_name_;
  Te3_TreeNodeServer* selected_ = nullptr;  // a node of this tree, or none
  TServerUser& session_;
  // Handlers hold a weak reference to this: freed with the tree.
  std::shared_ptr<Te3_TreeViewServer*> self_;
};

}  // namespace kuvo
