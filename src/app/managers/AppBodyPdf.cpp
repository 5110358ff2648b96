// The rendered body of a Vendra package ("application-body.pdf" in the work
// folder) and the preview of an attached file's documents.
#include <filesystem>
#include <functional>

#include "AppLog.h"
#include "DocumentCollectionManager.h"
#include "FileUtils.h"
#include "Renderer.h"
#include "Settings.h"
#include "StrUtils.h"
#include "User.h"
#include "o3Documents.h"

namespace kuvo {

namespace {

namespace fs = std::filesystem;

// The preview list of a Vendra document ends with this file, so a package preview shows the
// rendered body after the document's files.
constexpr const char* kBodyPdf = "application-body.pdf";
// The renderer writes here; only a successful run replaces the body.
constexpr const char* kBodyPdfNew = "application-body.new.pdf";

}  // namespace

// Returns true only when the renderer succeeded and its output replaced the body. On any failure
// the old body stays.
bool To3DocumentCollectionManager::RenderApplicationBody(const std::string& inputFile) {
  const std::string work = session_.WorkDir;
  const std::string target = WorkPath(kBodyPdf);
  const std::string fresh = WorkPath(kBodyPdfNew);
  if (inputFile.empty() || target.empty() || fresh.empty()) return false;
  // The DTD files are copied into the work folder for the renderer and deleted at the end,
  // whatever the render's outcome.
  const std::vector<std::string> copies = CopyDTDFiles(session_.Options().DTDDirs, work);
  std::error_code ec;
  // A leftover output from an earlier run is removed, so only this run's output can be renamed
  // into place.
  fs::remove(fresh, ec);
  bool ok = false;
  try {
    const std::string xsl = GetAppConfigDir() + "xfo/application-body-pb.xfo";
    ok = RunRenderer(session_.Options().FOPCommand, inputFile, xsl, fresh, "", true);
    if (ok) {
      // The rename reports through ec, and a failed rename counts as a failed render.
      fs::rename(fresh, target, ec);
      ok = !ec;
    }
    if (!ok) LogAppError("To3DocumentCollectionManager.RenderApplicationBody",
                         "no PDF rendered from \"" + ExtractFileName(inputFile) + "\"");
  } catch (...) {
    // An exception here is logged instead of leaving the method, so the clean-up below still runs.
    LogCurrentAppError("To3DocumentCollectionManager.RenderApplicationBody");
  }
  // Runs on every path, including after an exception, so no partial output stays in the work
  // folder.
  fs::remove(fresh, ec);
  TStringList list;
  for (const std::string& copy : copies) list.Add(copy);
  DeleteFileList(list);
  return ok;
}

void To3DocumentCollectionManager::OnPreviewClick() {
  const std::string sender = session_.GetInputStr("Sender");
  // The clicked control names the panel it sits in; a case-insensitive search of that panel then
  // finds its preview button.
  To3DocumentCollectionPanel* panel = FindPanelOfControl(sender);
  To3FileEntity* entity = SelectedEntity();
  if (!panel || !entity) return;
  To3DocumentPreviewButton* button = nullptr;
  ForEachInSearchOrder(panel, [&](To3Object* c) {
    if (!button && SameText(c->ControlName(), sender)) button = dynamic_cast<To3DocumentPreviewButton*>(c);
  });
  const std::string_view names[] = {"DocumentCode"};
  const Variant values[] = {Variant(panel->DocumentCode())};
  // The entity's document is the one whose DocumentCode equals the panel's.
  auto* document =
      static_cast<To3Document*>(entity->FindByProperties(To3Document::StaticClassInfo(), names, values));
  const std::string filePath = WorkPath(entity->FileName());
  const std::string documentPath = document ? WorkPath(document->FileName()) : "";
  // Nothing opens unless the button, the document, the entity's file on disk and the document's
  // path are all there.
  if (!button || !document || filePath.empty() || !FileExists(filePath) || documentPath.empty()) return;
  if (!button->FromPageControl().empty()) {
    const std::string text = Trim(session_.GetInputStr(button->FromPageControl() + ".Text"));
    // A page field holding " 7 " opens page 7, while empty or non-numeric text opens page 1.
    const int32_t page = StrToIntDef(text, 1);
    session_.SetOutput("Client._ViewPDFExt",
                       Variant::Array({Variant(entity->Content() + " " + ">|<" + documentPath + ">|<" +
                                               std::to_string(page)),
                                       Variant(std::string())}));
    return;
  }
  // A Vendra panel previews a CRLF-separated list. It holds the document, then the path of each
  // document the search from it meets (empty paths are skipped), and the rendered body last.
  if (dynamic_cast<To3DocumentCollectionVendra*>(panel)) {
    std::string list = documentPath + "\r\n";
    ForEachInSearchOrder(document, [&](To3Object* c) {
      if (auto* image = dynamic_cast<To3Document*>(c))
        if (const std::string path = WorkPath(image->FileName()); !path.empty()) list += path + "\r\n";
    });
    list += WorkPath(kBodyPdf) + "\r\n";
    session_.SetOutput("Client._ViewPDFExt", Variant::Array({Variant(list), Variant(std::string())}));
    return;
  }
  // Other panels open the single document.
  session_.SetOutputStr("Client._ViewPDF", documentPath);
}

void To3DocumentCollectionManager::OnPdfViewShow() {
  // Hides the viewer's OK button.
  session_.SetOutput("ClientFormPDFView.spbOk.Visible", Variant(false));
}

}  // namespace kuvo
