// The XML check of attachments (parse, DTD validation, the facts it reads)
// on a generated 20 MB file with a DTD, next to xmllint --noout --valid on
// the same file in the same run. Bytes per second are the file's bytes per
// wall-clock second (xmllint runs in a child process).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "AttachManager.h"
#include "FileUtils.h"

namespace {

// Writes the DTD and a generated XML file of about 20 MiB once, on the first call to Fixture(),
// into a fixed folder under the system's temporary directory. Both benchmarks then check that same
// file. One does it in-process through CheckXmlFile, with the DTD folder as its search path; the
// other runs xmllint through std::system. Reported bytes use the file's actual size, not the
// target.
constexpr size_t kTargetBytes = 20u << 20;

// Saved under the name the DOCTYPE's SYSTEM identifier refers to, so validation finds it in
// dtdDir.
const char kDtd[] =
    "<!ELEMENT application-body (description, claims, abstract, drawings)>\n"
    "<!ELEMENT description (p*)>\n<!ELEMENT p (#PCDATA|figref)*>\n"
    "<!ELEMENT figref (#PCDATA)>\n<!ATTLIST figref idref CDATA #REQUIRED>\n"
    "<!ELEMENT claims (claim*)>\n<!ELEMENT claim (#PCDATA)>\n<!ATTLIST claim num CDATA #IMPLIED>\n"
    "<!ELEMENT abstract (p*)>\n<!ELEMENT drawings (figure*)>\n<!ELEMENT figure (img)>\n"
    "<!ELEMENT img EMPTY>\n<!ATTLIST img file CDATA #REQUIRED>\n";

struct TFixture {
  std::string dir;
  std::string file;
  std::string dtdDir;
  size_t bytes = 0;
};

const TFixture& Fixture() {
  static const TFixture fixture = [] {
    TFixture f;
    f.dir = (std::filesystem::temp_directory_path() / "kuvo_attachxml_bench").string();
    f.dtdDir = f.dir + "/dtd";
    kuvo::ForceDirectories(f.dtdDir);
    kuvo::SaveTextToFile(f.dtdDir + "/application-body-v1-1.dtd", kDtd);
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE application-body SYSTEM \"application-body-v1-1.dtd\">\n<application-body><description>";
    const std::string para = "<p>The invention relates to a device as shown in <figref idref=\"f1\">1</figref> "
                             "with a housing, a lid and a spring.</p>\n";
    while (text.size() < kTargetBytes / 2) text += para;
    text += "</description><claims>";
    // Claims numbered 1, 2, … fill up to 4,096 bytes short of the target, which leaves room for
    // the abstract and drawings that follow.
    for (int n = 1; text.size() < kTargetBytes - 4096; ++n)
      text += "<claim num=\"" + std::to_string(n) + "\">A device according to claim 1, wherein the lid "
              "is held by the spring.</claim>\n";
    text += "</claims><abstract><p>See <figref idref=\"f2\">2</figref></p></abstract><drawings>";
    // Twenty figures, f1.tif through f20.tif; the DTD declares the file attribute as CDATA.
    for (int i = 1; i <= 20; ++i) text += "<figure><img file=\"f" + std::to_string(i) + ".tif\"/></figure>";
    text += "</drawings></application-body>\n";
    f.file = f.dir + "/body.xml";
    kuvo::SaveTextToFile(f.file, text);
    // Records the real length, which can differ a little from kTargetBytes.
    f.bytes = text.size();
    return f;
  }();
  return fixture;
}

void BM_CheckXmlFile(benchmark::State& state) {
  const TFixture& f = Fixture();
  const std::vector<std::string> dirs{f.dtdDir};
  for (auto _ : state) {
    // Fresh facts in each iteration, so results do not carry over between checks.
    kuvo::TXmlFileFacts facts;
    if (!kuvo::CheckXmlFile(f.file, false, dirs, facts)) state.SkipWithError("the file did not pass");
    benchmark::DoNotOptimize(facts.claims);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_CheckXmlFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_XmllintValid(benchmark::State& state) {
  const TFixture& f = Fixture();
  // Single quotes around the paths for the shell; --nonet keeps xmllint off the network, so the
  // DTD must come from --path.
  const std::string command = "xmllint --noout --valid --nonet --path '" + f.dtdDir + "' '" + f.file + "'";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("xmllint refused the file");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_XmllintValid)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
