// The preview command on a session of the sample home: generated documents
// unless the session is read-only, then the client's viewer in every case.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FileUtils.h"
#include "SaveChainTestSupport.h"
#include "TempDir.h"

namespace kuvo::test {
namespace {

class Preview : public SaveChainTest {};

TEST_F(Preview, ReadOnlySessionGeneratesNothing) {
  // A package style sheet that writes a bare package description; the
  // generation then stamps it with the header values.
  dir_.Write("config/xslt/kuvoport_AF.xslt",
             "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
             "<xsl:template match=\"/\"><internal><pdf-documents/></internal></xsl:template></xsl:stylesheet>");
  for (const char* rights : {"ro", "si"}) {
    SCOPED_TRACE(rights);
    SaveTextToFile(Work() + "internal.xml", "<internal/>");
    user_->Options().AccessRights = rights;
    const TEntries request = Event("FormMain_btnPreview_OnClick");
    EXPECT_EQ(CountOf(request, "Client._GetValues") + CountOf(request, "Client._Callback"), 1) << Lines(request);
    const TEntries reply = Event("FormMain_btnPreview_OnClick_1");
    EXPECT_EQ(ReadFile(Work() + "internal.xml").find("formstatus") != std::string::npos,
              std::string(rights) != "ro");
    EXPECT_EQ(CountOf(reply, "Client._ViewPDFExt"), 1) << Lines(reply);
  }
}

// The generation copies the DTDs of the DTD folders into the work folder
// and removes the copies afterwards; the client is shown the package's
// documents without the package description, with the first preview of the
// settings.
TEST_F(Preview, DtdCopiesRemovedAndTheDocumentsListed) {
  dir_.Write("config/xslt/kuvoport_AF.xslt",
             "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
             "<xsl:template match=\"/\"><internal><pdf-documents/></internal></xsl:template></xsl:stylesheet>");
  dir_.Write("dtd/package.dtd", "<!ELEMENT internal ANY>");
  dir_.Write("dtd/other.dtd", "<!ELEMENT other ANY>");
  TUserOptions& o = user_->Options();
  o.DTDDirs.Clear();
  o.DTDDirs.Add(dir_ / "dtd/");
  o.FirstPreview = "application-body.pdf";
  SaveTextToFile(Work() + "application-body.pdf", "%PDF");
  SaveTextToFile(Work() + "internal.xml", "<internal/>");
  Event("FormMain_btnPreview_OnClick");
  const TEntries reply = Event("FormMain_btnPreview_OnClick_1");
  EXPECT_FALSE(FileExists(Work() + "package.dtd"));
  EXPECT_FALSE(FileExists(Work() + "other.dtd"));
  EXPECT_NE(ReadFile(Work() + "internal.xml").find("formstatus"), std::string::npos);
  // The documents, one full path a line and sorted, then the first preview.
  const std::string shown = ValueOf(reply, "Client._ViewPDFExt");
  const std::string tail = "FirstPreview>|<application-body.pdf<|>";
  ASSERT_GT(shown.size(), tail.size()) << Lines(reply);
  EXPECT_EQ(shown.substr(shown.size() - tail.size()), tail);
  std::vector<std::string> listed;
  for (size_t at = 0, end; (end = shown.find("\r\n", at)) != std::string::npos; at = end + 2)
    if (end > at) listed.push_back(shown.substr(at, end - at));
  ASSERT_FALSE(listed.empty());
  listed.pop_back();  // the first-preview part
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_NE(std::find(listed.begin(), listed.end(), Work() + "application-body.pdf"), listed.end());
  for (const std::string& path : listed) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path.rfind(Work(), 0), 0u);
    EXPECT_EQ(path.find("internal.xml"), std::string::npos);
    EXPECT_EQ(path.find(".dtd"), std::string::npos);
  }
}

}  // namespace
}  // namespace kuvo::test
