/*
 * Helpers for the document-collection tests. The fixture registers the collection managers, adds
 * page "pg" with a collection "docs", and lets each test add kinds, file entities and documents
 * before calling Start. Start builds and starts the user's managers, so the model has to be
 * complete first; TearDown clears the managers before their kinds are unregistered. Cells, Select
 * and ModelAndFiles turn the manager's grid, its events and the model plus work folder into text
 * that tests compare. QpdfPages and MakePdfPages call the qpdf command line tool to make PDFs and
 * count their pages.
 */
#include "DocCollectionTestSupport.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "CollectionManager.h"
#include "FileUtils.h"
#include "StrUtils.h"
#include "User.h"
#include "UserManagers.h"
#include "o3Application.h"

namespace kuvo::test {

namespace fs = std::filesystem;

// Reads only the first line of qpdf's output, at most 63 characters, and parses it after trimming.
// The result is -1 if the pipe cannot open, nothing is read, or the text is not a number; stderr
// is discarded, so a missing file also gives -1.
int QpdfPages(const std::string& file) {
  FILE* pipe = popen(("qpdf --show-npages '" + file + "' 2>/dev/null").c_str(), "r");
  if (!pipe) return -1;
  char buffer[64] = {};
  const bool read = fgets(buffer, sizeof buffer, pipe) != nullptr;
  pclose(pipe);
  return read ? StrToIntDef(Trim(buffer), -1) : -1;
}

// Lists the one-page fixture pages times as input, so pages 3 gives "dir/pages3.pdf" with three
// copies of that page. RunTool's raw wait status is checked as zero, or as exit code 3 read
// through WEXITSTATUS.
std::string MakePdfPages(const std::string& dir, int pages) {
  const std::string one = MakePdf(dir);
  std::string pageList;
  for (int i = 0; i < pages; ++i) pageList += " '" + one + "'";
  const std::string out = dir + "/pages" + std::to_string(pages) + ".pdf";
  const int status = RunTool("qpdf --empty --pages" + pageList + " -- '" + out + "' 2>/dev/null");
  EXPECT_TRUE(status == 0 || WEXITSTATUS(status) == 3) << status;
  return out;
}

// The collection manager kinds are registered before the collection is added and before any Start.
// The page is made active so that events named "pg.…" reach it.
void DocCollectionTest::SetUp() {
  AttachTest::SetUp();
  RegisterCollectionManagers();
  RegisterDocumentCollectionManagers();
  page_ = AddPage("pg", "Page");
  page_->SetControlName("pg");
  App().SetActivePage(page_);
  docs_ = Add<To3DocumentCollection>(*page_,
                                     "<documentcollection name='docs' controlname='Docs' controltype='TE3_COLLECTION'/>");
}

// The user's managers are cleared before their kinds are unregistered, which also removes the
// handlers they registered. RowsAndCells calls TearDown and then SetUp for each case to get a
// fresh model.
void DocCollectionTest::TearDown() {
  user_->Managers().clear();
  UnregisterManagerKind(TManagerKind::kCollection);
  UnregisterManagerKind(TManagerKind::kGridCollection);
  UnregisterManagerKind(TManagerKind::kDocumentCollection);
  AttachTest::TearDown();
}

To3FileCollectionItem* DocCollectionTest::AddKind(const std::string& name, const std::string& content,
                                                  const std::string& more) {
  // The element is built by string concatenation. Each kind allows multiple PDF files, and more is
  // inserted as extra attributes.
  auto* kind = Add<To3FileCollectionItem>(
      *docs_, "<fileitem name='" + name + "' controlname='" + name + "' content='" + content +
                  "' multiple='true' filesfilter='PDF|*.pdf' " + more + "/>");
  return kind;
}

To3FileEntity* DocCollectionTest::AddFile(To3FileCollectionItem& kind, const std::string& fileName,
                                          const std::string& bytes) {
  // An empty fileName writes no file, so the entity can name a file made some other way, such as a
  // symlink.
  if (!fileName.empty()) SaveTextToFile(Work() + fileName, bytes);
  // Cloning the kind template with docs_ as parent makes the new file entity a child of the
  // collection.
  auto* entity = static_cast<To3FileEntity*>(kind.Clone(docs_, nullptr));
  entity->SetFileName(fileName);
  return entity;
}

To3Document* DocCollectionTest::AddDoc(To3Object& parent, const std::string& code, const std::string& name,
                                       const std::string& fileName) {
  auto* document = To3Object::CreateNamed<To3Document>(parent, "doc" + code);
  document->SetDocumentCode(code);
  document->SetDocumentName(name);
  if (!fileName.empty()) document->SetFileName(fileName);
  return document;
}

// Takes and drops the startup output, so a later TakeOutput or Event shows only what the test
// itself caused.
void DocCollectionTest::Start() {
  user_->CreateManagersTree(&App());
  user_->StartManagers();
  TakeOutput();
}

To3DocumentCollectionManager& DocCollectionTest::Manager() {
  auto* manager = dynamic_cast<To3DocumentCollectionManager*>(docs_->Manager());
  // Throws if docs_ has no manager, or if its manager is of another type.
  if (!manager) throw std::runtime_error("no document collection manager");
  return *manager;
}

// Joins the outputs in order: the grid's select-cell event, then the manager's read-data event,
// then its events-on event.
TEntries DocCollectionTest::Select(int row) {
  TEntries all = Event("pg.DocsDrawGrid_OnSelectCell", {{"Row", std::to_string(row)}});
  for (const TEntry& e : Event(Manager().ReadDataEvent())) all.push_back(e);
  for (const TEntry& e : Event(Manager().EventsOnEvent())) all.push_back(e);
  return all;
}

std::string DocCollectionTest::Cells() {
  std::string text;
  To3DocumentCollectionManager& m = Manager();
  for (size_t row = 0; row < m.Rows().size(); ++row) {
    // Reads four columns. a, b and c start at -1, so any value GetCell leaves unset shows as -1,
    // as in "a.TIFF^3^-1^-16777211".
    for (int col = 0; col < 4; ++col) {
      int32_t a = -1, b = -1, c = -1;
      std::string cell;
      m.GetCell(col, static_cast<int32_t>(row), a, b, c, cell);
      text += (col ? "|" : "") + cell + "^" + std::to_string(a) + "^" + std::to_string(b) + "^" + std::to_string(c);
    }
    text += "\n";
  }
  return text;
}

TEntries DocCollectionTest::AttachThroughDialog(int menuIndex, const std::string& clientPath,
                                                const std::string& bytes) {
  Event("Docs_OnNewClick", {{"MenuItemIndex", std::to_string(menuIndex)}});
  const TEntries chosen = Event(DoneEvent(), {{"ModalResult", "True"},
                                              {"Files", clientPath},
                                              {"FileSize", std::to_string(bytes.size())}});
  // If the dialog answer did not ask the client to send a file, there is nothing to upload and
  // that answer is returned.
  if (ValueOf(chosen, "Client._SendFile") == "<none>") return chosen;
  TEntries uploaded = Upload(chosen, bytes);
  // An XML file ends with a callback of the done event (its step 6).
  if (ValueOf(uploaded, "Client._Callback") == DoneEvent()) uploaded = Event(DoneEvent());
  return uploaded;
}

void DocCollectionTest::UseFakeRenderer(const std::string& mode) {
  // Replaces the renderer command with a shell script from the test tools folder, given mode as
  // its argument. A stub stylesheet is written so the renderer's config file exists.
  user_->Options().FOPCommand.prefix = {"/bin/sh", std::string(KUVO_TEST_TOOLS) + "/fake-renderer.sh", mode};
  dir_.Write("config/xfo/application-body-pb.xfo", "<xsl:stylesheet/>");
}

std::string DocCollectionTest::ModelAndFiles() {
  // Declared as a std::function so the lambda can call itself for each child, walking the whole
  // tree depth first.
  std::function<std::string(const To3Object&)> print = [&](const To3Object& o) {
    std::string text = o.Name() + "|" + o.GetValue() + "|" + (o.Enabled() ? "e" : "d");
    if (auto* d = dynamic_cast<const To3Document*>(&o)) text += "|" + d->DocumentCode() + "|" + d->FileName();
    if (auto* f = dynamic_cast<const To3FileEntity*>(&o)) text += "|" + f->FileName();
    text += "\n";
    for (const To3Object* c : o.Children()) text += print(*c);
    return text;
  };
  std::string text = print(*docs_);
  // The work folder's file names follow directory_iterator order, which the standard leaves
  // unspecified.
  for (const auto& entry : fs::directory_iterator(Work())) text += entry.path().filename().string() + "\n";
  return text;
}

}  // namespace kuvo::test
