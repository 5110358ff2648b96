// Checks on attached PDF files: signature fields, encryption, page counts,
// page sizes and the attachment rules.
#include <cmath>

#include "Errors.h"
#include "FileUtils.h"
#include "PdfReader.h"
#include "Pdf_internal.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

constexpr int kMaxWidth = 2270;   // tenths of millimetres: room around A4
constexpr int kMaxHeight = 3120;

const char* const kReasonVersion =
    "The PDF file you tried to attach does not comply with Annex F standard. It must be Adobe PDF "
    "version 1.1 or higher.";
const char* const kReasonPages = "Unknown number of pages in PDF file. File is rejected.";
const char* const kReasonPageSize =
    "The PDF file you tried to attach does not comply with Annex F standard. PDF pages format does "
    "not comply with format A4.";
const char* const kReasonFileSpec =
    "The PDF file you tried to attach does not comply with Annex F standard. It appears to contain "
    "embedded OLE objects.";
const char* const kReasonFonts =
    "The PDF file you tried to attach does not comply with Annex F standard. Some fonts used in it "
    "have not been embedded.";

bool IsPdfName(const std::string& name) { return SameText(ExtractFileExt(name), ".pdf"); }

// Points to tenths of millimetres, computed in extended precision and rounded
// half to even, so that a size lying on a half tenth is judged the same way
// on every build.
int64_t ToTenthMillimetres(std::string_view field) {
  const double points = TryTextToFloat(NormalizeDecimalText(field)).value_or(0);
  const long double tenths = static_cast<long double>(points) / 72 * 25.4L * 10;
  if (!(std::fabs(tenths) < 1e15L)) return tenths < 0 ? INT64_MIN / 2 : INT64_MAX / 2;
  return static_cast<int64_t>(std::nearbyintl(tenths));
}

// Fields 2 and 3 of the text between "[" at lb and "]" at end, split at
// single spaces. Real boxes hold four short numbers; only the first 4 KB of a
// longer text are looked at.
bool BoxFits(TPdfSource& src, int64_t lb, int64_t end) {
  const std::string box = src.Read(lb + 1, std::min<int64_t>(end - lb - 1, 4096));
  const int64_t a = ToTenthMillimetres(ExtractField(box, 2, " "));
  const int64_t b = ToTenthMillimetres(ExtractField(box, 3, " "));
  return std::min(a, b) <= kMaxWidth && std::max(a, b) <= kMaxHeight;
}

bool AllFontsAllowed(const TStringList& fonts) {
  static const char* const kAllowed[] = {"Embeded;", "Helvetica", "Times", "Courier", "Symbol",
                                         "ZapfDingbats"};
  for (int i = 0; i < fonts.Count(); ++i) {
    const std::string line = fonts.Strings(i);
    bool allowed = false;
    for (const char* prefix : kAllowed) allowed = allowed || line.rfind(prefix, 0) == 0;
    if (!allowed) return false;
  }
  return true;
}

bool CheckAnnexF(const std::string& fileName, std::string& reason) {
  TPDFDocument doc(fileName);
  if (!doc.File().IsPDF()) return false;
  const std::string& version = doc.File().Version();
  if (version.size() < 3) throw EConvertError("PDF version \"" + version + "\" is not valid");
  if (StrToInt(version.substr(2, 1)) <= 0) {
    reason = kReasonVersion;
    return false;
  }
  if (doc.GetPageCount() == -1) {
    reason = kReasonPages;
    return false;
  }
  if (!CheckPdfPageSizes(fileName)) {
    reason = kReasonPageSize;
    return false;
  }
  for (const TPDFObject& object : doc.ScannedObjects()) {
    if (LowerCase(object.Content).find("/type /filespec") != std::string::npos) {
      reason = kReasonFileSpec;
      return false;
    }
  }
  TStringList fonts;
  doc.GetFonts(fonts);
  if (!AllFontsAllowed(fonts)) {
    reason = kReasonFonts;
    return false;
  }
  return true;
}

}  // namespace

bool CheckPdfPageSizes(const std::string& fileName) {
  TPdfSource src(fileName);
  // Each search goes on from the last one's answer: boxes that share the next
  // "[" share the result, and brackets that share the next "]" share it.
  int64_t open = -2, close = -2;
  bool fits = true;
  for (int64_t pos = src.Find("/MediaBox", 0); pos >= 0; pos = src.Find("/MediaBox", pos + 1)) {
    if (open < pos + 9) {
      open = src.Find("[", pos + 9);
      if (open < 0) break;  // no values after this box nor any later one
      if (close != -1 && close <= open) close = src.Find("]", open + 1);
      fits = BoxFits(src, open, close < 0 ? src.Size() : close);
    }
    if (!fits) return false;
  }
  return true;
}

bool PdfHasSignatureField(const std::string& fileName) {
  TPDFFile file(fileName);
  if (!file.IsPDF()) return false;
  for (size_t i = 0;; ++i) {
    const TPDFObject* object = file.ScannedObject(i);
    if (!object) return false;
    if (object->Content.find("/FT") != std::string::npos && object->Content.find("/Sig") != std::string::npos)
      return true;
  }
}

bool PdfIsEncrypted(const std::string& fileName) {
  try {
    return TPDFDocument(fileName).IsEncrypted();
  } catch (...) {
    return false;
  }
}

int GetDocumentPageCount(const std::string& fileOrList) {
  try {
    if (fileOrList.empty() || fileOrList.back() != '"')
      return IsPdfName(fileOrList) ? TPDFDocument(fileOrList).GetPageCount() : -1;
    int items = 1;
    for (size_t p = fileOrList.find("\",\""); p != std::string::npos; p = fileOrList.find("\",\"", p + 1))
      ++items;
    if (items >= 2) return items;
    std::string name = fileOrList;
    std::erase(name, '"');
    return IsPdfName(name) ? TPDFDocument(name).GetPageCount() : 1;
  } catch (...) {
    return -1;
  }
}

bool ValidatePdfAttachment(const std::string& fileName, std::string& reason) {
  try {
    return CheckAnnexF(fileName, reason);
  } catch (...) {
    return false;
  }
}

}  // namespace kuvo
