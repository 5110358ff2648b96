// The document model on a tree of about 20,000 objects (40 pages of 10
// panels of 49 fields each, under an application root):
// - a published property written by name, as the rule engine writes back
//   computed values, next to the direct call of the same write accessor;
// - the application XML (structure form) written and read, next to libxml2
//   parsing the same text into its own tree;
// - the tree stream written and read, in bytes per second.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <memory>
#include <string>

#include "o3Application.h"
#include "o3Control.h"
#include "o3Stream.h"
#include "o3Xml.h"

namespace {

using namespace kuvo;

std::unique_ptr<To3Application> BuildTree() {
  auto app = std::make_unique<To3Application>();
  app->SetName("application");
  static const char* kTypes[] = {"Te3_Edit", "Te3_CheckBox", "Te3_Memo", "Te3_CComboBox", "Te3_DateEdit"};
  for (int p = 0; p < 40; ++p) {
    auto* page = To3Object::CreateNamed<To3Entity>(*app, "page" + std::to_string(p));
    page->SetControlType("Te3_TabSheet");
    for (int g = 0; g < 10; ++g) {
      auto* panel = To3Object::CreateNamed<To3Entity>(*page, "panel" + std::to_string(g));
      panel->SetControlType("Te3_Panel");
      panel->SetContent("Panel caption");
      for (int f = 0; f < 49; ++f) {
        auto* field = To3Object::CreateNamed<To3Field>(*panel, "field" + std::to_string(f));
        field->SetControlType(kTypes[f % 5]);
        field->SetControlName("Form" + std::to_string(p) + ".Field" + std::to_string(f));
        field->SetValue(f % 5 == 4 ? "31.12.2020" : "value of field " + std::to_string(f));
        field->SetMaxLength(40);
      }
    }
  }
  return app;
}

struct TFixture {
  std::unique_ptr<To3Application> tree = BuildTree();
  std::string xml = SaveObjectXml(*tree, "application", false);
  std::string stream = WriteTreeStream(*tree);
  To3Field* field = static_cast<To3Field*>(tree->GetChild(20)->GetChild(5)->GetChild(7));
};

TFixture& Fixture() {
  static TFixture fixture;
  return fixture;
}

// ---- one property write ----------------------------------------------------------

void BM_SetValueDirect(benchmark::State& state) {
  To3Field* f = Fixture().field;
  bool odd = false;
  for (auto _ : state) {
    f->SetValue(odd ? std::string_view("first value") : std::string_view("second value"));
    odd = !odd;
  }
}
BENCHMARK(BM_SetValueDirect);

void BM_SetValueByName(benchmark::State& state) {
  To3Field* f = Fixture().field;
  bool odd = false;
  for (auto _ : state) {
    f->SetPropertyText("Value", odd ? std::string_view("first value") : std::string_view("second value"));
    odd = !odd;
  }
}
BENCHMARK(BM_SetValueByName);

// A caller that looks the property up once per class (as a rule property
// bound to one object can) pays only the indirect call.
void BM_SetValueResolved(benchmark::State& state) {
  To3Field* f = Fixture().field;
  const TO3Property* value = f->PropertyTable().Find("Value");
  bool odd = false;
  for (auto _ : state) {
    value->setText(*f, odd ? std::string_view("first value") : std::string_view("second value"));
    odd = !odd;
  }
}
BENCHMARK(BM_SetValueResolved);

void BM_SetMandatoryDirect(benchmark::State& state) {
  To3Field* f = Fixture().field;
  bool odd = false;
  for (auto _ : state) {
    f->SetMandatory(odd);
    odd = !odd;
  }
}
BENCHMARK(BM_SetMandatoryDirect);

void BM_SetMandatoryByName(benchmark::State& state) {
  To3Field* f = Fixture().field;
  bool odd = false;
  for (auto _ : state) {
    f->SetPropertyText("mandatory", odd ? std::string_view("true") : std::string_view("false"));
    odd = !odd;
  }
}
BENCHMARK(BM_SetMandatoryByName);

void BM_GetValueByName(benchmark::State& state) {
  To3Field* f = Fixture().field;
  std::string text;
  for (auto _ : state) {
    f->GetPropertyText("value", text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GetValueByName);

// ---- application XML ---------------------------------------------------------------

void BM_XmlWrite(benchmark::State& state) {
  TFixture& fx = Fixture();
  for (auto _ : state) {
    std::string xml = SaveObjectXml(*fx.tree, "application", false);
    benchmark::DoNotOptimize(xml);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fx.xml.size()));
  state.counters["objects"] = 20041;
}
BENCHMARK(BM_XmlWrite)->Unit(benchmark::kMillisecond);

void BM_XmlRead(benchmark::State& state) {
  TFixture& fx = Fixture();
  for (auto _ : state) {
    auto app = std::make_unique<To3Application>();
    LoadObjectXml(*app, fx.xml, false);
    benchmark::DoNotOptimize(app->ChildCount());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fx.xml.size()));
}
BENCHMARK(BM_XmlRead)->Unit(benchmark::kMillisecond);

// The data form (values only) read into the tree it was written from: each
// element is looked up by name below its parent's object.
void BM_XmlReadDataForm(benchmark::State& state) {
  TFixture& fx = Fixture();
  const std::string data = SaveObjectXml(*fx.tree, "application", true);
  for (auto _ : state) LoadObjectXml(*fx.tree, data, true);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_XmlReadDataForm)->Unit(benchmark::kMillisecond);

void BM_XmlLibxml2ParseSameText(benchmark::State& state) {
  TFixture& fx = Fixture();
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(fx.xml.data(), static_cast<int>(fx.xml.size()), nullptr, nullptr,
                                  XML_PARSE_NONET);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fx.xml.size()));
}
BENCHMARK(BM_XmlLibxml2ParseSameText)->Unit(benchmark::kMillisecond);

// ---- tree stream ----------------------------------------------------------------------

void BM_TreeStreamWrite(benchmark::State& state) {
  TFixture& fx = Fixture();
  for (auto _ : state) {
    std::string bytes = WriteTreeStream(*fx.tree);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fx.stream.size()));
}
BENCHMARK(BM_TreeStreamWrite)->Unit(benchmark::kMillisecond);

void BM_TreeStreamRead(benchmark::State& state) {
  TFixture& fx = Fixture();
  for (auto _ : state) {
    auto tree = ReadTreeStream<To3Application>(fx.stream);
    benchmark::DoNotOptimize(tree->ChildCount());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fx.stream.size()));
}
BENCHMARK(BM_TreeStreamRead)->Unit(benchmark::kMillisecond);

}  // namespace
