// The XML check of attached files: a file a client uploads, with a document
// type that may name anything. The check never raises, reads DTDs only from
// the DTD folder, and what it reports of a file it accepts holds: image
// names are bare file names and the abstract's figures are numbers.
#include <cctype>
#include <string>
#include <vector>

#include "AttachXml.h"
#include "FileUtils.h"
#include "FuzzSupport.h"

namespace {

using kuvo::fuzz::Show;

constexpr const char* kDtd =
    "<!ELEMENT application-body (abstract?, claim*, figure*, img*)>\n"
    "<!ELEMENT abstract (p*)>\n<!ELEMENT p (#PCDATA|figref)*>\n<!ELEMENT figref EMPTY>\n"
    "<!ATTLIST figref idref CDATA #IMPLIED>\n<!ELEMENT claim (#PCDATA)>\n<!ELEMENT figure (img*)>\n"
    "<!ELEMENT img EMPTY>\n<!ATTLIST img file CDATA #IMPLIED>\n";

bool FiguresText(const std::string& text) {
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != ',' && c != ' ' && c != '-') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuvo::fuzz::UseTempProgramFolder("[General]\nLocalize=1\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool vndx = input.ConsumeBool();
  const std::string text = input.ConsumeRemainingBytesAsString();
  static const std::string dtdDir = [] {
    const std::string dir = kuvo::fuzz::FreshFolder("dtd");
    kuvo::fuzz::WriteTempFile("dtd/application-body-v1-1.dtd", kDtd);
    kuvo::fuzz::WriteTempFile("dtd/ep-patent-document.dtd", kDtd);
    return dir;
  }();
  const std::string file = kuvo::fuzz::WriteTempFile(vndx ? "upload.vndx" : "upload.xml", text);
  kuvo::TXmlFileFacts facts;
  const bool ok = kuvo::CheckXmlFile(file, vndx, std::vector<std::string>{dtdDir}, facts);
  if (ok) {
    for (const std::string& name : facts.imageFiles) FUZZ_CHECK(kuvo::IsBareFileName(name), Show(name));
    FUZZ_CHECK(FiguresText(facts.abstractFigures), Show(facts.abstractFigures));
  }
  return 0;
}
