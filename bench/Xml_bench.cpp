// Parse and write throughput of the simple XML model on a SOAP envelope and
// on a generated 5 MB document, with libxml2 and pugixml parsing the same
// bytes in the same run. Figures are bytes of input (parse) or output (write)
// per second.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <pugixml.hpp>
#include <string>

#include "XMLSimple.h"

namespace {

// About 600 bytes: a request of the kind every SOAP event carries.
std::string SoapEnvelope() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         "<SOAP-ENV:Body>\n"
         "<ns1:ExecuteEvent xmlns:ns1=\"urn:KuvoServerIntf-IKuvoServer\" "
         "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
         "<SessionId xsi:type=\"xsd:string\">9f86d081884c7d659a2feaa0c55ad015</SessionId>\n"
         "<EventName xsi:type=\"xsd:string\">FormMain.ButtonSave.OnClick</EventName>\n"
         "<Input xsi:type=\"xsd:string\">Edit1.Text=M&#252;ller &amp; Sons||Memo1.Lines="
         "line&#xD;&#xA;two</Input>\n"
         "</ns1:ExecuteEvent>\n"
         "</SOAP-ENV:Body>\n"
         "</SOAP-ENV:Envelope>\n";
}

// About 5 MB in 50,000 elements: records of an application with
// attributes, escaped text and indentation.
std::string LargeDocument() {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<application lang=\"pt\">\n";
  for (int i = 0; i < 12500; ++i) {
    const std::string n = std::to_string(i);
    s += "  <record id=\"" + n + "\" kind='applicant'>\n"
         "    <name>Applicant number " + n + " &amp; Associates, Engineering Ltd.</name>\n"
         "    <address street=\"Rua da Liberdade " + n + "\" city=\"Lisboa\" country=\"PT\"/>\n"
         "    <note>Representative appointed under the general authorisation "
         "of 12 March &#8364; fee paid in full; see file " + n + " for details "
         "and the signed &lt;declaration&gt; of the applicant.</note>\n"
         "  </record>\n";
  }
  return s + "</application>\n";
}

const std::string& Input(int which) {
  static const std::string soap = SoapEnvelope();
  static const std::string large = LargeDocument();
  return which == 0 ? soap : large;
}

void SetLabel(benchmark::State& state, int which) {
  state.SetLabel(which == 0 ? "soap" : "5MB");
}

void BM_SimpleXmlParse(benchmark::State& state) {
  const std::string& text = Input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = kuvo::ParseSimpleXML(text);
    benchmark::DoNotOptimize(doc.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  SetLabel(state, static_cast<int>(state.range(0)));
}

void BM_SimpleXmlWrite(benchmark::State& state) {
  auto doc = kuvo::ParseSimpleXML(Input(static_cast<int>(state.range(0))));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc->GetXMLText();
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  SetLabel(state, static_cast<int>(state.range(0)));
}

void BM_Libxml2Parse(benchmark::State& state) {
  const std::string& text = Input(static_cast<int>(state.range(0)));
  xmlInitParser();
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                  XML_PARSE_NONET);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  SetLabel(state, static_cast<int>(state.range(0)));
}

void BM_PugixmlParse(benchmark::State& state) {
  const std::string& text = Input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    pugi::xml_document doc;
    pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  SetLabel(state, static_cast<int>(state.range(0)));
}

// A document whose prolog is range(0) bytes of comments and processing
// instructions (no declaration) before a small root: the parse time must
// grow linearly with the prolog (0.1, 1 and 10 MB).
std::string LongProlog(size_t bytes) {
  std::string s;
  s.reserve(bytes + 64);
  for (int i = 0; s.size() < bytes; ++i) {
    s += "<!-- note " + std::to_string(i) + " -->\n";
    s += "<?kuvo-hint step " + std::to_string(i) + "?>\n";
  }
  return s + "<root><a x=\"1\">text</a></root>\n";
}

void BM_SimpleXmlParseProlog(benchmark::State& state) {
  const std::string text = LongProlog(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto doc = kuvo::ParseSimpleXML(text);
    benchmark::DoNotOptimize(doc.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(static_cast<double>(state.range(0)) / 1e6).substr(0, 4) +
                 " MB prolog");
}

BENCHMARK(BM_SimpleXmlParse)->Arg(0)->Arg(1);
BENCHMARK(BM_SimpleXmlParseProlog)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2Parse)->Arg(0)->Arg(1);
BENCHMARK(BM_PugixmlParse)->Arg(0)->Arg(1);
BENCHMARK(BM_SimpleXmlWrite)->Arg(0)->Arg(1);

}  // namespace
