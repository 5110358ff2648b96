/*
 * Tests the XML helpers: ReadXmlTagText and WriteXmlTagText, which find or create an element along
 * a "||"-separated path from the root and read or write its text or an attribute; TXMLManager,
 * which holds one parsed document and saves it; and TXmlDoc parsing and saving. Reading matches
 * local names regardless of case and returns an empty string for anything missing or unreadable,
 * while writing matches exact qualified names, creates missing elements and saves as UTF-8 even
 * when the input declared another encoding. The last test watches the file system with inotify to
 * check that no external entity or external DTD makes any entry point open another file.
 */
#include "XMLFileManager.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"
#include "XMLSimple.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;

// A namespaced root with its own text before the Body, an attribute, an escaped ampersand and a
// namespace declaration on m:Call exercise local-name matching and unescaping.
const char* const kSoap =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "root text<SOAP-ENV:Body><m:Call xmlns:m=\"urn:m\" id=\"7\"><Arg>a &amp; b</Arg></m:Call>"
    "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";

bool XmllintAccepts(const std::string& file) {
  return RunProcess({"xmllint", "--noout", file}, "", 30s, file + ".lint").Succeeded();
}

TEST(XmlFileManagerTest, ReadXmlTagTextWalksLocalNamesIgnoringCase) {
  test::TempDir dir;
  const std::string file = dir.Write("soap.xml", kSoap);
  // An empty path reads the root's own text, steps are matched by local name in any case, and a
  // missing step or missing attribute gives an empty string rather than an error.
  const struct {
    const char* path;
    const char* attr;
    const char* expected;
  } cases[] = {
      {"", "", "root text"},
      {"Body||Call||Arg", "", "a & b"},
      {"body||CALL", "ID", "7"},
      {"body||call", "xmlns:m", ""},  // attributes are found by local name
      {"body||call", "m", "urn:m"},
      {"Body||Missing||Arg", "", ""},
      {"Body||Call", "none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " / " + c.attr);
    EXPECT_EQ(ReadXmlTagText(file, c.path, c.attr), c.expected);
  }
  EXPECT_EQ(ReadXmlTagText(dir / "missing.xml", "", ""), "");
  // A malformed file also gives an empty string.
  EXPECT_EQ(ReadXmlTagText(dir.Write("bad.xml", "<a><b></a>"), "b", ""), "");
}

TEST(XmlFileManagerTest, WriteXmlTagTextUsesExactNamesAndCreatesThePath) {
  test::TempDir dir;
  const std::string file = dir.Write("soap.xml", kSoap);
  WriteXmlTagText(file, "Body", "", "appended");  // "SOAP-ENV:Body" is not "Body"
  // x, y and z do not exist yet and are created one inside the next; the text is escaped on save.
  WriteXmlTagText(file, "SOAP-ENV:Body||x||y||z", "", "\xC3\xA7\xC3\xA3o & <b>");
  // Quotes in an attribute value are escaped and read back intact.
  WriteXmlTagText(file, "SOAP-ENV:Body||m:Call", "id", "8 \"q\"");
  WriteXmlTagText(file, "new", "attr", "v");

  const std::string text = test::ReadFile(file);
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << text;
  EXPECT_NE(text.find("<x><y><z>\xC3\xA7\xC3\xA3o &amp; &lt;b&gt;</z></y></x>"),
            std::string::npos)
      << text;
  EXPECT_TRUE(XmllintAccepts(file));

  auto doc = LoadSimpleXML(file);
  TXMLTag* root = doc->Root();
  // The root gains children in write order: the original SOAP-ENV:Body, then the plain Body, then
  // new.
  ASSERT_EQ(root->GetChildCount(), 3);
  EXPECT_EQ(root->GetChild(0)->GetQualifiedName(), "SOAP-ENV:Body");
  EXPECT_EQ(root->GetChild(1)->GetQualifiedName(), "Body");
  EXPECT_EQ(root->GetChild(1)->GetValue(), "appended");
  // Reading by local name in any case finds what was written by exact qualified name.
  EXPECT_EQ(ReadXmlTagText(file, "body||call", "id"), "8 \"q\"");
  EXPECT_EQ(ReadXmlTagText(file, "body||x||y||z", ""), "\xC3\xA7\xC3\xA3o & <b>");
  EXPECT_EQ(ReadXmlTagText(file, "new", "attr"), "v");
  EXPECT_EQ(ReadXmlTagText(file, "body||call||arg", ""), "a & b");

  // The new text takes the place of y and z under x.
  WriteXmlTagText(file, "SOAP-ENV:Body||x", "", "flat");  // replaces all content
  EXPECT_NE(test::ReadFile(file).find("<x>flat</x>"), std::string::npos);
}

TEST(XmlFileManagerTest, WriteXmlTagTextWritesUtf8WhateverTheInput) {
  test::TempDir dir;
  const std::string file =
      dir.Write("latin.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r>\xE9</r>\n");
  // The one-byte ISO-8859-1 character in r is re-encoded as UTF-8 on save, and the declaration
  // changes to match.
  WriteXmlTagText(file, "n", "", "\xE2\x82\xAC");
  const std::string text = test::ReadFile(file);
  EXPECT_NE(text.find("encoding=\"UTF-8\""), std::string::npos) << text;
  EXPECT_NE(text.find("<r>\xC3\xA9<n>\xE2\x82\xAC</n></r>"), std::string::npos) << text;
}

TEST(XmlFileManagerTest, WriteXmlTagTextLeavesBadFilesAlone) {
  test::TempDir dir;
  // A missing file is not created.
  WriteXmlTagText(dir / "missing.xml", "a", "", "v");
  EXPECT_FALSE(std::ifstream(dir / "missing.xml").good());

  const std::string bad = dir.Write("bad.xml", "<a><b></a>");
  // A malformed file is left byte for byte.
  WriteXmlTagText(bad, "b", "", "v");
  EXPECT_EQ(test::ReadFile(bad), "<a><b></a>");

  const std::string good = dir.Write("good.xml", "<a/>");
  // An element name starting with a digit, or an attribute name with a space, throws before the
  // file is touched.
  EXPECT_THROW(WriteXmlTagText(good, "1bad", "", "v"), ELogicError);
  EXPECT_THROW(WriteXmlTagText(good, "", "a b", "v"), ELogicError);
  EXPECT_EQ(test::ReadFile(good), "<a/>");
}

TEST(XmlFileManagerTest, ManagerWithoutDocumentSavesNothing) {
  test::TempDir dir;
  TXMLManager manager(dir / "missing.xml");
  // An unreadable file leaves the manager with no document, and SaveToFile then writes nothing.
  EXPECT_FALSE(manager.Document());
  manager.SaveToFile(dir / "out.xml");
  EXPECT_FALSE(std::ifstream(dir / "out.xml").good());

  // A failed parse leaves no document; a successful one stays until ClearDocument.
  EXPECT_FALSE(manager.ParseXmlFile(dir.Write("bad.xml", "<a>")));
  EXPECT_FALSE(manager.Document());
  EXPECT_TRUE(manager.ParseXmlFile(dir.Write("good.xml", "<a>1</a>")));
  manager.ClearDocument();
  EXPECT_FALSE(manager.Document());
}

TEST(XmlFileManagerTest, NewDocumentPutsTheDoctypeBeforeTheRoot) {
  TXMLManager manager;
  // The DOCTYPE names only the DTD's base name, cut at a backslash or a slash; an empty path, or
  // one ending in a separator, gives no DOCTYPE.
  const struct {
    const char* dtd;
    const char* expected;
  } cases[] = {
      {"C:\\dtd\\x.dtd", "<!DOCTYPE application SYSTEM \"x.dtd\">\n<application/>\n"},
      {"/etc/kuvo/dtd/x.dtd", "<!DOCTYPE application SYSTEM \"x.dtd\">\n<application/>\n"},
      {"", "<application/>\n"},
      {"C:\\dtd\\", "<application/>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dtd);
    TXmlDoc doc = manager.NewDocument("application", c.dtd);
    EXPECT_EQ(doc.SaveToString(),
              std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + c.expected);
  }
  // NewDocument only returns the document; the manager's own stays unset until SetDocument.
  EXPECT_FALSE(manager.Document());
  EXPECT_THROW(manager.NewDocument("no name", ""), ELogicError);

  test::TempDir dir;
  manager.SetDocument(manager.NewDocument("r", ""));
  manager.SaveToFile(dir / "r.xml");
  EXPECT_EQ(test::ReadFile(dir / "r.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r/>\n");
}

TEST(XmlFileManagerTest, XmlDocReportsErrorsAndKeepsEntityReferences) {
  try {
    TXmlDoc::ParseMemory("<a>\n<b></a>", "mem.xml");
    ADD_FAILURE();
  } catch (const EXmlError& e) {
    // The message names the document passed to ParseMemory and the line of the fault.
    EXPECT_NE(std::string(e.what()).find("mem.xml, line 2"), std::string::npos) << e.what();
  }
  EXPECT_THROW(TXmlDoc::ParseFile("/nonexistent/x.xml"), EEnvironmentError);
  // Internal entities stay as references on save instead of being expanded.
  TXmlDoc doc = TXmlDoc::ParseMemory("<!DOCTYPE r [<!ENTITY e \"value\">]><r>&e;</r>");
  EXPECT_NE(doc.SaveToString().find("<r>&e;</r>"), std::string::npos);
  // A default-constructed TXmlDoc has nothing to save.
  EXPECT_THROW(TXmlDoc().SaveToString(), EXmlError);
}

// Reports every open or read of the watched files.
class FileAccessWatch {
 public:
  // Nonblocking so Accessed can poll without waiting; each watch reports opens and reads of its
  // file.
  explicit FileAccessWatch(const std::vector<std::string>& files)
      : fd_(inotify_init1(IN_NONBLOCK)) {
    for (const auto& f : files) inotify_add_watch(fd_, f.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~FileAccessWatch() { close(fd_); }
  bool Accessed() {
    char buffer[4096];
    // With no queued events a nonblocking read fails, so only a pending event gives a positive
    // count, and reading consumes it.
    return read(fd_, buffer, sizeof buffer) > 0;
  }

 private:
  int fd_;
};

TEST(XmlFileManagerTest, ExternalEntitiesAreNeverRead) {
  test::TempDir dir;
  const std::string secret = dir.Write("secret.txt", "TOPSECRET-FILE");
  const std::string secretDtd = dir.Write("secret.dtd", "<!ENTITY z \"TOPSECRET-DTD\">");
  // An external general entity, an external parameter entity, a relative external DTD and an
  // absolute external DTD.
  const std::string docs[] = {
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret +
          "\">]>\n<r><a>&x;</a><b>keep</b></r>\n",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + secret + "\"> %p;]>\n<r><a>x</a></r>\n",
      "<!DOCTYPE r SYSTEM \"secret.dtd\">\n<r><a>&z;</a></r>\n",
      "<!DOCTYPE r SYSTEM \"" + secretDtd + "\">\n<r><a>x</a></r>\n",
  };
  ASSERT_GT(dir.path().size(), 0u);
  // The watch starts after the secret files were written, so those writes raise no events.
  FileAccessWatch watch({secret, secretDtd});
  for (size_t i = 0; i < std::size(docs); ++i) {
    SCOPED_TRACE(docs[i]);
    const std::string file = dir.Write("xxe" + std::to_string(i) + ".xml", docs[i]);
    TXMLManager manager(file);
    manager.SaveToFile(dir / "copy.xml");
    ReadXmlTagText(file, "a", "");
    // Each entry point runs over every document: loading through the manager, saving a copy,
    // reading a tag and writing one.
    WriteXmlTagText(file, "b", "", "written");
    for (const std::string& out : {test::ReadFile(file), test::ReadFile(dir / "copy.xml")}) {
      EXPECT_EQ(out.find("TOPSECRET"), std::string::npos) << out;
    }
  }
  // None of the parsing above opened or read the secret files.
  EXPECT_FALSE(watch.Accessed());
  // The watch itself works.
  EXPECT_EQ(test::ReadFile(secret), "TOPSECRET-FILE");
  // Reading the secret directly raises an event, so the earlier false result came from a live
  // watch.
  EXPECT_TRUE(watch.Accessed());
}

}  // namespace
}  // namespace kuvo
