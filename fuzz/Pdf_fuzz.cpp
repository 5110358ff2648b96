// The PDF reader and the checks on attached PDF files. Every check either
// answers or raises one of our errors; the page count and the encryption
// test never raise; the number of cross-reference entries kept is bounded by
// the file's size.
#include <string>

#include "Errors.h"
#include "FuzzSupport.h"
#include "PdfReader.h"
#include "StringList.h"

namespace {

using kuvo::fuzz::Show;

template <class F>
void Tolerate(F&& f) {
  try {
    f();
  } catch (const kuvo::EKuvoError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string file = kuvo::fuzz::WriteTempFile("input.pdf", bytes);

  Tolerate([&] {
    kuvo::TPDFDocument doc(file);
    FUZZ_CHECK(doc.XrefEntryCount() <= size / 2 + 1, std::to_string(doc.XrefEntryCount()) + " entries");
    const int pages = doc.GetPageCount();
    FUZZ_CHECK(pages >= -1, std::to_string(pages));
    doc.IsEncrypted();
    kuvo::TStringList fonts;
    Tolerate([&] { doc.GetFonts(fonts); });
    for (const kuvo::TPDFObject& object : doc.ScannedObjects()) {
      FUZZ_CHECK(object.Offset >= 0 && object.Offset < static_cast<int64_t>(size), std::to_string(object.Offset));
      FUZZ_CHECK(object.Content.size() <= size, std::to_string(object.Content.size()));
    }
    if (!doc.Root().empty()) Tolerate([&] { doc.GetObjectText(doc.Root()); });
    if (!doc.Encrypt().empty()) Tolerate([&] { doc.GetObjectText(doc.Encrypt()); });
  });
  const int count = kuvo::GetDocumentPageCount(file);
  FUZZ_CHECK(count >= -1, std::to_string(count));
  kuvo::PdfIsEncrypted(file);
  Tolerate([&] { kuvo::PdfHasSignatureField(file); });
  Tolerate([&] { kuvo::CheckPdfPageSizes(file); });
  Tolerate([&] {
    std::string reason;
    kuvo::ValidatePdfAttachment(file, reason);
  });
  // Dictionary look-ups in the file's text as a whole.
  Tolerate([&] { kuvo::TPDFDocument::GetDictValue(bytes, "Type", ""); });
  Tolerate([&] { kuvo::TPDFDocument::GetDictValue(bytes, "MediaBox", "["); });
  return 0;
}
