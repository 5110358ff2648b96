// The per-object application XML reader, in both forms. The last input byte
// chooses the form; the rest is the XML text.
//
// Structure form: read into a new application; what was read writes XML that
// libxml2 finds well-formed, and reading that into another application
// writes the same text again. Data form: read into a small fixed form (text,
// date and combo fields, a collection with an entity); what it writes is
// well-formed and reads again. Refusals are our own errors only; nesting
// beyond the limit is refused before anything changes, the other limits
// (ids, instances) as they are met.
#include <memory>
#include <string>

#include "ERTHelperList.h"
#include "FuzzSupport.h"
#include "FuzzXml.h"
#include "XMLSimple.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Xml.h"

namespace {

using kuvo::To3Object;
using kuvo::fuzz::Show;

std::unique_ptr<kuvo::To3Application> FixedForm() {
  auto app = std::make_unique<kuvo::To3Application>();
  app->SetName("application");
  auto* page = To3Object::CreateNamed<kuvo::To3Entity>(*app, "page");
  To3Object::CreateNamed<kuvo::To3Field>(*page, "name")->SetControlType("Te3_Edit");
  To3Object::CreateNamed<kuvo::To3Field>(*page, "filingdate")->SetControlType("Te3_DateEdit");
  auto* combo = To3Object::CreateNamed<kuvo::To3Field>(*page, "country");
  combo->SetControlType("Te3_CComboBox");
  auto* radio = To3Object::CreateNamed<kuvo::To3RadioButton>(*page, "yes");
  radio->SetControlType("Te3_RadioButton");
  To3Object::CreateNamed<kuvo::To3RadioButton>(*page, "no");
  auto* addresses = To3Object::CreateNamed<kuvo::To3Collection>(*app, "addresses");
  auto* entry = To3Object::CreateNamed<kuvo::To3Entity>(*addresses, "address");
  To3Object::CreateNamed<kuvo::To3Field>(*entry, "town");
  return app;
}

std::string Written(To3Object& root, bool dataMode) {
  const std::string xml = kuvo::SaveObjectXml(root, "application", dataMode);
  std::string error;
  FUZZ_CHECK(kuvo::fuzz::WellFormed(xml, error), error + "\n" + Show(xml));
  return xml;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuvo::ControlMappingTable();  // structure XML takes value types from it
  // The application stamps the time it writes: a fixed clock keeps two
  // writes of one tree alike.
  kuvo::SetClockForTesting([] { return kuvo::TDateTime(45000.5); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool dataMode = (data[size - 1] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size - 1);
  std::unique_ptr<kuvo::TXMLSimpleDocument> doc;
  try {
    doc = kuvo::ParseSimpleXML(text);
  } catch (const kuvo::EKuvoError&) {
    return 0;
  }
  if (!doc->Root()) return 0;
  std::unique_ptr<kuvo::To3Application> tree = dataMode ? FixedForm() : std::make_unique<kuvo::To3Application>();
  Written(*tree, dataMode);
  try {
    kuvo::CheckXmlDepth(*doc->Root());
  } catch (const kuvo::EReadError&) {
    return 0;  // refused before anything changed
  }
  try {
    tree->LoadFromXML(*doc->Root(), dataMode);
  } catch (const kuvo::EReadError&) {
    return 0;  // a limit met while reading: an id beyond the counter's room, too many instances
  } catch (const kuvo::EKuvoError& e) {
    FUZZ_CHECK(false, std::string("refused after the depth check: ") + e.what());
  }
  const std::string written = Written(*tree, dataMode);
  std::unique_ptr<kuvo::To3Application> again = dataMode ? FixedForm() : std::make_unique<kuvo::To3Application>();
  try {
    kuvo::LoadObjectXml(*again, written, dataMode);
  } catch (const kuvo::EKuvoError& e) {
    FUZZ_CHECK(false, std::string("the written text does not read: ") + e.what() + "\n" + Show(written));
  }
  // The structure form comes back as it was written; a data form depends on
  // the form it is read into (a date field's empty element is the zero date).
  if (!dataMode) FUZZ_CHECK(Written(*again, false) == written, Show(written));
  return 0;
}
