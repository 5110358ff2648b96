/*
 * Keeps a server-side tree of nodes in step with one client tree-view control. AddChild appends on
 * the server first, then queues the client command, and undoes the append if queueing throws.
 * Start sends the show-images command, binds the client events and calls the overridable FillTree.
 * Client events reach the handlers through a table of member pointers, and OnChangeNode and
 * OnEditedNode update the selection and the node texts from the event's ID.
 */
#include "TreeViewServer.h"

#include "Errors.h"
#include "ServerUser.h"

namespace kuvo {

namespace {

using TTreeHandler = void (Te3_TreeViewServer::*)(TServerUser&);

// Pairs an event name with the member handler it calls; the call goes through a member pointer, so
// a subclass's override runs.
struct TTreeEvent {
  const char* name;
  TTreeHandler handler;
};

// In the order the client's bindings are queued.
constexpr const char* kTreeEvents[] = {"OnChangeNode", "OnCancelEdit", "OnEditedNode", "OnEditingNode",
                                       "OnEnter"};

// In the order the handlers are registered.
const TTreeEvent kTreeHandlers[] = {
    {"OnChangeNode", &Te3_TreeViewServer::OnChangeNode},   {"OnCancelEdit", &Te3_TreeViewServer::OnCancelEdit},
    {"OnEditedNode", &Te3_TreeViewServer::OnEditedNode},   {"OnEnter", &Te3_TreeViewServer::OnEnter},
    {"OnEditingNode", &Te3_TreeViewServer::OnEditingNode},
};

}  // namespace

// ---- nodes ---------------------------------------------------------------------------------------

Te3_TreeNodeServer::Te3_TreeNodeServer(std::string text, Te3_TreeNodeServer* parent, int32_t id)
    : id_(id), text_(std::move(text)), parent_(parent) {}

Te3_TreeNodeServer::~Te3_TreeNodeServer() = default;

Te3_TreeNodeServer* Te3_TreeNodeServer::AddChild(const std::string& text, const std::string& imageName,
                                                 int32_t id) {
  Te3_TreeViewServer* tree = GetTreeView();
  // kNextTreeNodeId draws the next counter value; any other id is used as given.
  const int32_t newId = id == kNextTreeNodeId ? tree->NextId() : id;
  children_.push_back(std::make_unique<Te3_TreeNodeServer>(text, this, newId));
  Te3_TreeNodeServer* child = children_.back().get();
  try {
    tree->Session().SetOutputStr(tree->ControlName() + "._AddChild",
                                 std::to_string(id_) + "<|>" + std::to_string(newId) + "<|>" + text + "<|>" +
                                     imageName);
    // Example: the first AddChild on the tree itself selects the new node, while children of other
    // nodes and later children of the root select nothing.
    if (this == tree && children_.size() == 1) tree->SelectNode(newId);
  } catch (...) {
    // Undoes the append so the server keeps no node the client was never told about; the exception
    // then leaves without returning the child.
    children_.pop_back();
    throw;
  }
  return child;
}

Te3_TreeNodeServer* Te3_TreeNodeServer::GetItem(int index) const {
  if (index < 0 || index >= GetCount()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return children_[static_cast<size_t>(index)].get();
}

Te3_TreeViewServer* Te3_TreeNodeServer::GetTreeView() {
  Te3_TreeNodeServer* root = this;
  while (root->parent_) root = root->parent_;
  // The parentless root must be the tree view itself; a chain of nodes built without a tree raises
  // here.
  auto* tree = dynamic_cast<Te3_TreeViewServer*>(root);
  if (!tree) throw ELogicError("The node " + text_ + " belongs to no tree view");
  return tree;
}

Te3_TreeNodeServer* Te3_TreeNodeServer::FindById(int32_t id) {
  // Depth first, node before children, children in order; iterative so that
  // a deep tree costs no stack.
  std::vector<Te3_TreeNodeServer*> pending{this};
  while (!pending.empty()) {
    Te3_TreeNodeServer* node = pending.back();
    pending.pop_back();
    if (node->id_ == id) return node;
    for (auto it = node->children_.rbegin(); it != node->children_.rend(); ++it) pending.push_back(it->get());
  }
  return nullptr;
}

// ---- the tree ------------------------------------------------------------------------------------

Te3_TreeViewServer::Te3_TreeViewServer(TServerUser& session, std::string controlName)
    : Te3_TreeNodeServer("ROOT", nullptr, 0),
      control_name_(std::move(controlName)),
      session_(session),
      self_(std::make_shared<Te3_TreeViewServer*>(this)) {}

Te3_TreeViewServer::~Te3_TreeViewServer() = default;

void Te3_TreeViewServer::Start() {
  // A tree without a control name sends nothing, binds nothing and stays empty.
  if (control_name_.empty()) return;
  session_.SetOutputStr(control_name_ + "._ShowImages", "1<|>1");
  BindEvents();
  FillTree();
}

void Te3_TreeViewServer::BindEvents() {
  // Removes old handlers under these names before the new ones are registered.
  for (const char* event : kTreeEvents) session_.UnregisterHandler(control_name_ + "_" + event);
  for (const char* event : kTreeEvents)
    session_.SetOutputStr(control_name_ + "." + event, control_name_ + "_" + event);
  // The tree's own self_ is the only owner; each lambda copies just this weak reference.
  std::weak_ptr<Te3_TreeViewServer*> self = self_;
  for (const TTreeEvent& event : kTreeHandlers) {
    TTreeHandler handler = event.handler;
    session_.RegisterHandler(control_name_ + "_" + event.name, [self, handler](TServerUser& user) {
      if (auto tree = self.lock()) ((*tree)->*handler)(user);
    });
  }
}

// An id the tree does not contain leaves no node selected, so GetSelectedId then returns 0.
void Te3_TreeViewServer::OnChangeNode(TServerUser& user) { selected_ = FindNode(user.GetInputInt("ID")); }

void Te3_TreeViewServer::OnEditedNode(TServerUser& user) {
  // Only the server copy of the text changes; an unknown id is ignored.
  if (Te3_TreeNodeServer* node = FindNode(user.GetInputInt("ID"))) node->SetText(user.GetInputStr("Text"));
}

void Te3_TreeViewServer::SelectNode(int32_t id) {
  session_.SetOutputStr(control_name_ + "._SelectNode", std::to_string(id));
}

}  // namespace kuvo
