// The application part of a back-office reply: the stored application's row,
// its folder path and state, and from the document model its active
// validation messages and internal notes.
#include <unordered_map>

#include "FormIntNotesManager.h"
#include "HoxXml.h"
#include "LanguageTable.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "VisiblePages.h"
#include "o3Application.h"
#include "o3Pages.h"

namespace kuvo {

namespace {

// The statement's text is fixed; the double blanks belong to it.
constexpr const char* kApplicationQuery =
    "SELECT f.*, p.*, l.lo_name, u.ufirstname, u.ulastname  FROM forms f JOIN patappl p ON p.applseqno = "
    "f.applseqno  JOIN localize l ON l.id_parent = p.formappl AND f.formtyp = l.formtyp LEFT JOIN eusers u ON "
    "u.uid = f.uid  WHERE f.formid = :id";
// Reads one folder's name and parent; FolderPath runs it once per level.
constexpr const char* kFolderQuery = "SELECT fld.uname as foldername, fld.uidparent FROM eusers fld WHERE fld.uid = :uid";

// A missing column or a null value gives an empty string.
std::string Text(TLocalQuery& q, const char* name) {
  TField* f = q.FindField(name);
  return f && !f->IsNull() ? f->AsString() : std::string();
}

// A missing column or a null value gives 0.
int32_t Integer(TLocalQuery& q, const char* name) {
  TField* f = q.FindField(name);
  return f && !f->IsNull() ? f->AsInteger() : 0;
}

// Folder names from the top folder down to folderId, joined by "\"; at most
// kHoxMaxFolderLevels levels (a chain that loops would never end).
std::string FolderPath(TLocalDataSet& connection, int32_t folderId) {
  std::unique_ptr<TLocalQuery> query = connection.NewLocalQuery();
  query->SetSQLText(kFolderQuery);
  std::string path;
  // Walks up parent ids until it reaches 0. Folder 7 "Sub" with parent 3 "Top", whose parent is 0,
  // gives "Top\Sub\" and then "Top\Sub".
  for (int level = 0; folderId != 0; ++level) {
    // Throws on reaching the limit, before querying one more level.
    if (level >= kHoxMaxFolderLevels) throw EHoxException::CreateError(kHoxErrFolderNesting);
    query->Close();
    query->ParamByName("uid").SetAsInteger(folderId);
    query->Open();
    // Reset before the check, so a folder id with no row ends the walk and keeps the path built so
    // far.
    folderId = 0;
    if (query->Eof()) break;
    folderId = Integer(*query, "uidparent");
    path = Text(*query, "foldername") + "\\" + path;
  }
  // Drops the trailing backslash left by the first name added.
  if (!path.empty()) path.pop_back();
  return path;
}

void AddNotes(To3Application& application, THoxApplication& reply) {
  TFormIntNotesManager notes(nullptr);  // read-only: changes nothing in the model
  notes.LoadFromApplication(&application);
  // Copies each note's author, subject, text and date into the reply in the manager's order.
  for (int i = 0; i < notes.NoteCount(); ++i) {
    const To3Note* note = notes.Note(i);
    reply.AddInternalNote(note->Author(), note->Subject(), note->NoteText(), note->NoteDate());
  }
}

}  // namespace

void LoadHoxApplication(TLocalDataSet& connection, To3Application* application, int32_t formId,
                        THoxItems& items) {
  auto reply = std::make_unique<THoxApplication>();
  std::string status;
  int32_t folderId = 0;
  {
    std::unique_ptr<TLocalQuery> query = connection.NewLocalQuery();
    query->SetSQLText(kApplicationQuery);
    query->ParamByName("id").SetAsInteger(formId);
    query->Open();
    // Without a row the reply keeps its defaults: folder id 0 gives an empty path and an empty
    // status gives state 0.
    if (!query->Eof()) {
      reply->UserReference = Text(*query, "refno");
      folderId = Integer(*query, "folderid");
      reply->Procedure = Text(*query, "lo_name");
      reply->LastSavedUser = Text(*query, "ufirstname") + " " + Text(*query, "ulastname");
      TField* saved = query->FindField("lastsaved");
      reply->LastSavedDate = saved && !saved->IsNull() ? saved->AsDateTime() : 0;
      reply->RetriesSending = Integer(*query, "retry");
      reply->ApplicationLanguage = static_cast<uint8_t>(LanguageIdByCode(Text(*query, "fillang"), 0));
      status = Text(*query, "appstatus");
      // Status "V" sets ApplicationId to -1, which the writer outputs as an empty application_ID.
      reply->ApplicationId = status == "V" ? -1 : formId;
    }
  }
  reply->Folder = FolderPath(connection, folderId);
  reply->State = HoxStateIndex(status);
  // Keeps a reference taken before the move; moving the unique_ptr into items leaves the object at
  // the same address.
  THoxApplication& app = *reply;
  items.push_back(std::move(reply));
  // Without a document model the reply has only the database part, no validation messages or
  // notes.
  if (!application) return;
  CollectHoxValidationMessages(*application, app.ValidationInfo);
  AddNotes(*application, app);
}

void CollectHoxValidationMessages(To3Application& application, THoxValidationInfo& info) {
  const std::vector<To3Page*> pages = VisiblePages(&application);
  if (pages.empty()) return;
  // The messages of each page, in tree order; page names with letter case.
  std::unordered_map<std::string, std::vector<const To3Validation*>> byPage;
  // Pre-filling with the visible pages means validations that name any other page are dropped.
  for (const To3Page* page : pages) byPage.emplace(page->Name(), std::vector<const To3Validation*>());
  std::vector<To3Object*> stack{&application};
  while (!stack.empty()) {
    To3Object* object = stack.back();
    stack.pop_back();
    const auto& children = object->Children();
    // Children are pushed in reverse so they pop in order, giving a depth-first walk in tree
    // order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    const auto* validation = dynamic_cast<const To3Validation*>(object);
    // Only validations whose value reads as true are active and collected.
    if (!validation || !TextToBool(validation->GetValue())) continue;
    auto hit = byPage.find(validation->PageName());
    if (hit != byPage.end()) hit->second.push_back(validation);
  }
  static constexpr int32_t kSeverity[3] = {3, 2, 1};  // green, yellow, red
  for (const To3Page* page : pages) {
    for (const To3Validation* v : byPage[page->Name()]) {
      // Levels 3 and up, and negative levels (which become huge as size_t), all take index 0 and
      // get severity 3.
      const auto level = static_cast<size_t>(v->Level());
      info.AddMessage(kSeverity[level < 3 ? level : 0], v->ValidationId(), page->Content(), v->Message());
    }
  }
}

}  // namespace kuvo
