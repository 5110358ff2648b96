#pragma once
// Fixture of the attached-documents tests: the attachment tests' in-process
// session (work folder, attachment manager, DTD folder, real file transfer)
// with the collection managers in the manager table and a document
// collection "docs" (control "Docs") on the active page "pg". Kinds, panels
// and fields are made from element texts, as a package's structure would
// give them.
#include <string>
#include <vector>

#include "AttachTestSupport.h"
#include "DocumentCollectionManager.h"
#include "o3Documents.h"
#include "o3Xml.h"

namespace kuvo::test {

class DocCollectionTest : public AttachTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new object of class T under parent, its attributes from element.
  template <class T>
  T* Add(To3Object& parent, const std::string& element);
  // A kind "name" with caption content (and more attributes).
  To3FileCollectionItem* AddKind(const std::string& name, const std::string& content,
                                 const std::string& more = "");
  // A file entity of kind whose file (bytes) lies in the work folder.
  To3FileEntity* AddFile(To3FileCollectionItem& kind, const std::string& fileName, const std::string& bytes = "x");
  To3Document* AddDoc(To3Object& parent, const std::string& code, const std::string& name,
                      const std::string& fileName = "");
  // Creates and starts the model's managers; the output is dropped.
  void Start();
  To3DocumentCollectionManager& Manager();
  // Select, read data and events on for row.
  TEntries Select(int row);
  // Every cell of the grid as "text^a^b^c", rows joined by "\n".
  std::string Cells();
  // The attach chain: the New click, the open dialog's answer and the upload.
  TEntries AttachThroughDialog(int menuIndex, const std::string& clientPath, const std::string& bytes);
  // Runs the renderer stand-in with mode ("ok", "high", "fail", "silent").
  void UseFakeRenderer(const std::string& mode);
  // Names and values of the model and the work folder's files, to see that
  // nothing changed.
  std::string ModelAndFiles();

  std::string DoneEvent() const { return "docs.AttachFile_OnDone"; }
  To3Page* page_ = nullptr;
  To3DocumentCollection* docs_ = nullptr;
};

// The output of qpdf --show-npages for file; -1 when it fails.
int QpdfPages(const std::string& file);
// A PDF of pages pages made by qpdf from the one-page fixture.
std::string MakePdfPages(const std::string& dir, int pages);

template <class T>
T* DocCollectionTest::Add(To3Object& parent, const std::string& element) {
  T* object = To3Object::CreateNamed<T>(parent, "");
  LoadObjectXml(*object, element, false);
  return object;
}

}  // namespace kuvo::test
