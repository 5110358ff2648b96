// The form description translator: text descriptions (".tfm" files in the
// text value stream) and XML descriptions of the Java client. Translation
// changes the values of translatable properties only: a text description
// keeps its number of lines and every other line (empty values travel as
// "snil", class names upper-cased), and an XML description that parses keeps
// its tree when the translation gives every text back.
#include <memory>
#include <string>

#include "FormDescription.h"
#include "FuzzSupport.h"
#include "FuzzXml.h"
#include "ServerApplication.h"
#include "ServerUser.h"
#include "StrUtils.h"
#include "TextValueStream.h"
#include "XMLSimple.h"

namespace {

using kuvo::fuzz::Show;

kuvo::TServerApplication* g_app = nullptr;
// Never destroyed, like the application: a session ends by removing its
// work folder, which needs the program's folder names, and those may be
// gone at the process's exit.
std::shared_ptr<kuvo::TServerUser>& g_user = *new std::shared_ptr<kuvo::TServerUser>;
bool g_identity = true;  // the translation gives the default text back

constexpr const char* kUiClasses =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<elements>\n"
    "  <element obj-el=\"form\" class=\"Te3_ClientForm\"/>\n"
    "  <element obj-el=\"panel\" class=\"Te3_Panel\"/>\n"
    "  <element obj-el=\"button\" class=\"Te3_SpeedButton\"/>\n"
    "  <element obj-el=\"combo\" class=\"Te3_ComboBox\"/>\n"
    "  <element obj-el=\"label\" class=\"Te3_Label\"/>\n"
    "  <element obj-el=\"edit\" class=\"Te3_Edit\"/>\n"
    "</elements>\n";

void CheckText(const std::string& text) {
  std::string out;
  try {
    out = kuvo::TranslateTextFormDescription(*g_user, text);
  } catch (const kuvo::EKuvoError&) {
    return;
  }
  const std::vector<std::string> in = kuvo::TMemoryTextStream(text).Lines();
  const std::vector<std::string> lines = kuvo::TMemoryTextStream(out).Lines();
  FUZZ_CHECK(out.empty() || out.ends_with("\r\n"), Show(out));
  // Every line read is written once; reading stops at the last section's end.
  FUZZ_CHECK(lines.size() <= in.size(), std::to_string(lines.size()) + " lines from " + std::to_string(in.size()));
  if (!g_identity) return;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& a = in[i];
    const std::string& b = lines[i];
    FUZZ_CHECK(b == a || (a.empty() && b == "snil") || b == kuvo::UpperCase(a),
               "line " + std::to_string(i) + ": " + Show(a) + " became " + Show(b));
  }
}

void CheckXml(const std::string& text) {
  const std::string out = kuvo::TranslateXmlFormDescription(*g_user, text);
  std::unique_ptr<kuvo::TXMLSimpleDocument> doc;
  try {
    doc = kuvo::ParseSimpleXML(text);
  } catch (const kuvo::EKuvoError&) {
    FUZZ_CHECK(out == text, "a description that does not parse goes as it came");
    return;
  }
  std::unique_ptr<kuvo::TXMLSimpleDocument> translated;
  try {
    translated = kuvo::ParseSimpleXML(out);
  } catch (const kuvo::EKuvoError& e) {
    FUZZ_CHECK(false, std::string("translated description does not parse: ") + e.what() + "\n" + Show(out));
  }
  // A translated property's line breaks travel as "||".
  if (g_identity && kuvo::fuzz::AllXmlCharacters(text))
    FUZZ_CHECK(kuvo::ReplaceAll(kuvo::fuzz::DumpTree(*translated), "\r\n", "||") ==
                   kuvo::ReplaceAll(kuvo::fuzz::DumpTree(*doc), "\r\n", "||"),
               Show(text) + "\n" + Show(out));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuvo::fuzz::UseTempProgramFolder("[General]\nIPAddress=192.0.2.1\n");
  kuvo::fuzz::WriteTempFile("app/config/ui-classes.xml", kUiClasses);
  g_app = new kuvo::TServerApplication();
  kuvo::SetServerApplication(g_app);
  g_user = g_app->AddUser();
  kuvo::SetFormKeyTranslator([](const std::string& key, const std::string& def, uint8_t, uint8_t) {
    if (g_identity) return def;
    // A translation with line breaks and item joiners of its own.
    return "T(" + key + ")\r\n<|>" + def;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  g_identity = (mode & 1) == 0;
  if (mode & 2) {
    CheckXml(std::string(bytes));
  } else {
    // A form file's bytes, decoded the way the server reads them.
    CheckText((mode & 4) ? kuvo::FormFileText(bytes) : std::string(bytes));
  }
  return 0;
}
