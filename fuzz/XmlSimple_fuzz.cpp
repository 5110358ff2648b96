// The simple XML parser (SOAP messages, client forms, mapping tables,
// application XML). What it accepts is written again; the written text parses
// to the same tree, and libxml2 finds it well-formed whenever the input's
// characters are XML characters at all (the writer escapes markup, it cannot
// repair bytes that are no UTF-8).
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "FuzzXml.h"
#include "XMLSimple.h"

namespace {

using kuvo::TXMLSimpleDocument;
using kuvo::fuzz::AllXmlCharacters;
using kuvo::fuzz::DumpTree;
using kuvo::fuzz::Show;
using kuvo::fuzz::WellFormed;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<TXMLSimpleDocument> doc;
  try {
    doc = kuvo::ParseSimpleXML(input);
  } catch (const kuvo::EKuvoError&) {
    return 0;
  }
  const std::string tree = DumpTree(*doc);
  std::string written;
  try {
    written = doc->GetXMLText();
  } catch (const kuvo::EXMLSimpleException&) {
    // The writer refuses a tree it cannot write well-formed (a name that is
    // no XML name): refused, not written wrong.
    return 0;
  }
  std::unique_ptr<TXMLSimpleDocument> again;
  try {
    again = kuvo::ParseSimpleXML(written);
  } catch (const kuvo::EKuvoError& e) {
    FUZZ_CHECK(false, std::string("written text does not parse: ") + e.what() + "\n" + Show(written));
  }
  // Bytes that are no XML characters cannot be written as they are (the
  // writer replaces them); every other tree comes back the same.
  if (AllXmlCharacters(input))
    FUZZ_CHECK(DumpTree(*again) == tree, "tree " + Show(tree) + "\nbecomes " + Show(DumpTree(*again)) +
                                             "\nwritten " + Show(written));
  // Writing is stable too.
  FUZZ_CHECK(again->GetXMLText() == written, Show(written));
  if (doc->Root() && AllXmlCharacters(written)) {
    std::string error;
    FUZZ_CHECK(WellFormed(written, error), error + "\n" + Show(written));
  }
  return 0;
}
