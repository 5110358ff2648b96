// Truncated and randomly mutated documents through the simple XML parser:
// every input either parses or fails with one of our exceptions, never with a
// crash, a sanitizer report or a foreign exception. What parses is written,
// read back through the model, and the writer's output parses again.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "XMLSimple.h"
#include "XMLSimple_testutil.h"

namespace kuvo {
namespace {

void ReadEverything(const TXMLBaseTag& node, size_t& total) {
  total += node.GetValue().size() + node.GetQualifiedName().size();
  if (node.Kind() != TXMLNodeKind::Tag) return;
  const auto& tag = static_cast<const TXMLTag&>(node);
  for (int i = 0; i < tag.GetAttributeCount(); ++i) {
    total += tag.GetAttributeItem(i)->GetValue().size();
  }
  for (int i = 0; i < tag.GetChildCount(); ++i) ReadEverything(*tag.GetChild(i), total);
}

// Parses input; on success exercises the model and the writer. Returns
// whether it parsed. Any exception other than ours fails the test.
bool Exercise(const std::string& input) {
  std::unique_ptr<TXMLSimpleDocument> doc;
  try {
    doc = ParseSimpleXML(input);
  } catch (const EKuvoError&) {
    return false;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "foreign exception " << e.what() << " for: " << input;
    return false;
  }
  size_t total = 0;
  if (doc->Root()) ReadEverything(*doc->Root(), total);
  const std::string written = doc->GetXMLText();
  try {
    ParseSimpleXML(written);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "written output does not parse: " << e.what() << "\ninput: " << input
                  << "\noutput: " << written;
  }
  return true;
}

TEST(SimpleXmlFuzzTest, TruncatedDocumentsFailUnlessTheRootIsComplete) {
  for (const std::string& doc : test::SampleDocuments()) {
    const size_t rootEnd = doc.find_last_of('>') + 1;
    // Every cut of the small documents; a sample of cuts of the large one.
    const size_t step = doc.size() < 2000 ? 1 : 37;
    std::vector<size_t> cuts;
    for (size_t len = 0; len <= doc.size(); len += step) cuts.push_back(len);
    for (size_t len = rootEnd - 2; len <= doc.size(); ++len) cuts.push_back(len);
    for (size_t len : cuts) {
      const std::string prefix = doc.substr(0, len);
      const bool parsed = Exercise(prefix);
      if (len >= rootEnd) {
        EXPECT_TRUE(parsed) << prefix;
      } else if (parsed) {
        // Input that ends inside the root element is an error.
        EXPECT_EQ(ParseSimpleXML(prefix)->Root(), nullptr) << prefix;
      }
    }
  }
}

TEST(SimpleXmlFuzzTest, MutatedDocumentsNeverCrash) {
  const std::vector<std::string> seeds = test::SampleDocuments();
  const std::vector<std::string> dictionary = {
      "<",   ">",       "/",         "?",        "!",     "=",     "'",    "\"",
      "--",  "<!--",    "-->",       "<?",       "?>",    "</",    "/>",   "&",
      "&#",  "&#x",     ";",         "&amp;",    "&#x10FFFF;",   "&#xD800;", "]]>",
      "\r",  "\n",      std::string(1, '\0'),    "<!DOCTYPE a SYSTEM 'x'>", "<![CDATA[",
      "<?xml version='1.0'?>",       "<a>",      "</a>",  " x='1'", "\xC3",  "\xFF"};
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int parsed = 0;
  constexpr int kIterations = 12000;
  for (int iter = 0; iter < kIterations; ++iter) {
    std::string doc = seeds[pick(seeds.size())];
    if (doc.size() > 3000) doc.resize(3000);
    const int mutations = 1 + static_cast<int>(pick(4));
    for (int m = 0; m < mutations && !doc.empty(); ++m) {
      const size_t at = pick(doc.size());
      switch (pick(5)) {
        case 0:
          doc[at] = static_cast<char>(pick(256));
          break;
        case 1:
          doc.insert(at, dictionary[pick(dictionary.size())]);
          break;
        case 2:
          doc.erase(at, 1 + pick(16));
          break;
        case 3:
          doc.insert(at, doc.substr(pick(doc.size()), 1 + pick(32)));
          break;
        default:
          doc.resize(at);
      }
    }
    if (Exercise(doc)) ++parsed;
  }
  // The mutations must leave a fair share of documents that get through the
  // parser, or the writer half of the test exercises nothing.
  EXPECT_GT(parsed, kIterations / 20);
}

}  // namespace
}  // namespace kuvo
