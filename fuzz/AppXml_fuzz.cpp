// The application XML reader (To3Application::LoadFromXMLText). The last
// input byte chooses the form; the rest is the text. Malformed text is
// refused by the parser with our own error; otherwise an error inside the
// tree comes back as text and the tree settles (the current object is the
// application). What was read writes well-formed XML in both forms, and in
// the structure form reading what was written into a new application and
// writing it again gives the same text.
#include <memory>
#include <string>

#include "DateUtils.h"
#include "Errors.h"
#include "ERTHelperList.h"
#include "FuzzSupport.h"
#include "FuzzXml.h"
#include "o3Application.h"

namespace {

using kuvo::fuzz::Show;

std::string Written(kuvo::To3Application& app, bool dataMode) {
  try {
    return app.SaveToXMLText(app, dataMode);
  } catch (const kuvo::EKuvoError&) {
    return {};  // a data-form root whose name is no XML name
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuvo::ControlMappingTable();
  kuvo::SetClockForTesting([] { return kuvo::TDateTime(45000.5); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool dataMode = (data[size - 1] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size - 1);
  auto app = kuvo::To3Application::Create();
  try {
    app->LoadFromXMLText(text, dataMode);
  } catch (const kuvo::EKuvoError&) {
    return 0;
  }
  FUZZ_CHECK(app->CurrentObject() == app.get(), Show(text));
  for (bool mode : {false, true}) {
    const std::string xml = Written(*app, mode);
    if (xml.empty()) continue;
    std::string error;
    FUZZ_CHECK(kuvo::fuzz::WellFormed(xml, error), error + "\n" + Show(xml));
  }
  const std::string written = Written(*app, false);
  auto again = kuvo::To3Application::Create();
  std::string error;
  try {
    error = again->LoadFromXMLText(written, false);
  } catch (const kuvo::EKuvoError& e) {
    FUZZ_CHECK(false, std::string("the written text does not parse: ") + e.what() + "\n" + Show(written));
  }
  if (!error.empty()) return 0;  // a reader refused what it wrote: see the class's own target
  FUZZ_CHECK(Written(*again, false) == written, Show(text) + "\nwrites " + Show(written));
  return 0;
}
