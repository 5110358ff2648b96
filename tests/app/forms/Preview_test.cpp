// The preview command on a session of the sample home: generated documents
// unless the session is read-only, then the client's viewer in every case.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kuvo::test
