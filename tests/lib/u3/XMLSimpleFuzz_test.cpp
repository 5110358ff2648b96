// Truncated and randomly mutated documents through the simple XML parser:
// every input either parses or fails with one of our exceptions, never with a
// crash, a sanitizer report or a foreign exception. What parses is written,
// read back through the model, and the writer's output parses again; for the
// mutated documents with a root, xmllint must accept the output too.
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

// True unless the declaration names an encoding other than UTF-8: whether a
// reader knows a mutated encoding name ("UTY-8") is no matter of the writer.
bool DeclaresUtf8(const TXMLSimpleDocument& doc) {
  for (int i = 0; i < doc.GetPrologCount(); ++i) {
    const TXMLBaseTag* node = doc.GetPrologItem(i);
    if (node->Kind() != TXMLNodeKind::Description) continue;
    const std::string encoding =
        static_cast<const TXMLDescriptionTag*>(node)->GetAttributeDef("encoding", "UTF-8");
    return SameText(encoding, "UTF-8");
  }
  return true;
}

// What the writer made of one parsed input, for xmllint.
struct TWritten {
  std::string input;
  std::string output;
};

// Parses input; on success exercises the model and the writer, and keeps the
// output of a document with a root in `written` when given. Returns whether
// it parsed. Any exception other than ours fails the test.
bool Exercise(const std::string& input, std::vector<TWritten>* written = nullptr) {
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
  std::string output;
  try {
    output = doc->GetXMLText();
  } catch (const EXMLSimpleException&) {
    return true;  // refused to write: a name that is no XML name and the like
  }
  try {
    ParseSimpleXML(output);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "written output does not parse: " << e.what() << "\ninput: " << input
                  << "\noutput: " << output;
  }
  if (written && doc->Root() && DeclaresUtf8(*doc)) written->push_back({input, output});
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
  std::vector<TWritten> written;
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
    if (Exercise(doc, &written)) ++parsed;
  }
  // The mutations must leave a fair share of documents that get through the
  // parser, or the writer half of the test exercises nothing.
  EXPECT_GT(parsed, kIterations / 20);

  // Whatever the parser let through, the writer either refuses to write
  // (EXMLSimpleException) or makes well-formed XML of it.
  test::TempDir dir;
  std::vector<std::string> files;
  for (size_t i = 0; i < written.size(); ++i) {
    files.push_back(dir.Write("out" + std::to_string(i) + ".xml", written[i].output));
  }
  EXPECT_GT(written.size(), static_cast<size_t>(kIterations / 40));
  const std::string rejects = test::XmllintRejects(files, dir);
  EXPECT_EQ(rejects, "");
  // The first rejected file's input and output, to reproduce it.
  const size_t named = rejects.find(dir / "out");
  if (named != std::string::npos) {
    const size_t i = std::stoul(rejects.substr(named + (dir / "out").size()));
    ADD_FAILURE() << "input: " << written[i].input << "\noutput: " << written[i].output;
  }
}

}  // namespace
}  // namespace kuvo
