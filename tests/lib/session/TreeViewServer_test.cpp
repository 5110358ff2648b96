/*
 * Tests the server side of a client tree view through a subclass whose fill adds two top-level
 * folders, one with a child of id 40, and which counts OnEnter calls. Creation queues OUTPUT that
 * turns images on and binds five client events to handlers named after the control. It also sends
 * each node the fill adds. Client events then select, rename or enter nodes through those
 * handlers. The fixture logs a fresh session in before each test and reads OUTPUT back as
 * name=value lines.
 */
#include "TreeViewServer.h"

#include <gtest/gtest.h>

#include "Errors.h"
#include "TestApplication.h"

namespace kuvo::test {
namespace {

// A folder tree in the way the filing application derives one: the fill adds
// nodes, and an override of a handler is called through the bound events.
class TFolderTree : public Te3_TreeViewServer {
 public:
  TFolderTree(TServerUser& session, std::string name, bool fill)
      : Te3_TreeViewServer(session, std::move(name)), fill_(fill) {}
  // When fill is false the tree keeps only its root, for tests that need no nodes.
  void FillTree() override {
    if (!fill_) return;
    // A child added without an id gets the next free one, so Drafts is 1 and Templates 2, as the
    // queued _AddChild lines show; the child 2024 is given id 40.
    Te3_TreeNodeServer* drafts = AddChild("Drafts", "Folder");
    drafts->AddChild("2024", "Folder", 40);
    AddChild("Templates", "Templates");
  }
  void OnEnter(TServerUser&) override { ++enters; }
  int enters = 0;

 private:
  bool fill_;
};

class TreeViewServerTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    user_ = NewUser();
    Login(*user_);
  }
  // OUTPUT as "name=value" lines.
  std::vector<std::string> Output() const {
    std::vector<std::string> lines;
    const TVarList& out = user_->Output();
    // Array values print with "<|>" between elements, as in "1<|>1".
    for (int i = 0; i < out.Count(); ++i) lines.push_back(out.Names(i) + "=" + OutputValueText(out.Objects(i).Value()));
    return lines;
  }
  std::shared_ptr<TTestUser> user_;
};

TEST_F(TreeViewServerTest, CreationQueuesBindingsThenTheFill) {
  auto tree = Te3_TreeViewServer::Create<TFolderTree>(*user_, "FormMain.tvFolders", true);
  std::vector<std::string> expected = {
      "FormMain.tvFolders._ShowImages=1<|>1",
      "FormMain.tvFolders.OnChangeNode=FormMain.tvFolders_OnChangeNode",
      "FormMain.tvFolders.OnCancelEdit=FormMain.tvFolders_OnCancelEdit",
      "FormMain.tvFolders.OnEditedNode=FormMain.tvFolders_OnEditedNode",
      "FormMain.tvFolders.OnEditingNode=FormMain.tvFolders_OnEditingNode",
      "FormMain.tvFolders.OnEnter=FormMain.tvFolders_OnEnter",
      "FormMain.tvFolders._AddChild=0<|>1<|>Drafts<|>Folder",
      "FormMain.tvFolders._SelectNode=1",  // the root's first child only
      "FormMain.tvFolders._AddChild=1<|>40<|>2024<|>Folder",
      "FormMain.tvFolders._AddChild=0<|>2<|>Templates<|>Templates",
  };
  EXPECT_EQ(Output(), expected);
  // GetCount counts only the root's direct children, two here, not the three nodes.
  EXPECT_EQ(tree->GetCount(), 2);
  // Id 0 is the tree itself, acting as the root.
  EXPECT_EQ(tree->FindNode(0), tree.get());
  EXPECT_EQ(tree->FindNode(40)->Text(), "2024");
  EXPECT_EQ(tree->FindNode(40)->GetTreeView(), tree.get());
  EXPECT_EQ(tree->FindNode(99), nullptr);
  EXPECT_EQ(tree->GetSelectedId(), 0);  // the client reports the selection back
  // Index 2 lies past the two direct children.
  EXPECT_THROW(tree->GetItem(2), EListError);
}

TEST_F(TreeViewServerTest, WithoutControlNameNothingIsSentOrBound) {
  auto tree = Te3_TreeViewServer::Create<TFolderTree>(*user_, "", true);
  EXPECT_TRUE(Output().empty());
  EXPECT_EQ(tree->GetCount(), 0);
}

TEST_F(TreeViewServerTest, ClientEvents) {
  auto tree = Te3_TreeViewServer::Create<TFolderTree>(*user_, "tv", true);
  user_->Output().Clear();
  Event(*user_, "tv_OnChangeNode", {{"ID", "40"}});
  EXPECT_EQ(tree->GetSelectedId(), 40);
  Event(*user_, "tv_OnChangeNode", {{"ID", "77"}});
  // An unknown id leaves no selected node.
  EXPECT_EQ(tree->SelectedNode(), nullptr);
  Event(*user_, "tv_OnChangeNode");
  EXPECT_EQ(tree->SelectedNode(), tree.get());  // a missing id is the root's
  // The reply with nothing in OUTPUT is the bare event text "{\r\n;\r\n}\r\n".
  EXPECT_EQ(Event(*user_, "tv_OnEditedNode", {{"ID", "2"}, {"Text", "Models"}}), "{\r\n;\r\n}\r\n");
  EXPECT_EQ(tree->FindNode(2)->Text(), "Models");
  Event(*user_, "tv_OnEditedNode", {{"ID", "1234"}, {"Text", "x"}});  // no such node: nothing
  Event(*user_, "tv_OnEnter");
  EXPECT_EQ(tree->enters, 1);  // the subclass's override is bound
}

TEST_F(TreeViewServerTest, FreedTreeLeavesHarmlessHandlers) {
  auto tree = Te3_TreeViewServer::Create<TFolderTree>(*user_, "tv", false);
  user_->Output().Clear();
  tree.reset();
  // After the tree is freed, its bound handler still answers, with an empty reply.
  EXPECT_EQ(Event(*user_, "tv_OnChangeNode", {{"ID", "0"}}), "{\r\n;\r\n}\r\n");
  // A new tree of the same control name takes the events over.
  auto second = Te3_TreeViewServer::Create<TFolderTree>(*user_, "tv", false);
  Event(*user_, "tv_OnEnter");
  EXPECT_EQ(second->enters, 1);
}

TEST_F(TreeViewServerTest, NodeOutsideATree) {
  Te3_TreeNodeServer loose("loose", nullptr, 5);
  // Without a tree view, AddChild raises ELogicError and adds nothing.
  EXPECT_THROW(loose.AddChild("x", "Folder"), ELogicError);
  EXPECT_EQ(loose.GetCount(), 0);
  // FindById also matches the node's own id.
  EXPECT_EQ(loose.FindById(5), &loose);
}

}  // namespace
}  // namespace kuvo::test
