#pragma once
// Helpers of the package and XSLT tests: a folder of the test's own with the
// test style sheets, files read and written whole, and the real xsltproc.
#include <string>
#include <vector>

#include "TempDir.h"

namespace kuvo::test {

// tests/app/storage/data and tests/tools of the source tree.
std::string StorageDataDir();
std::string ToolsDir();
// Copies the named files of the data folder into folder (ends with "/").
void CopyData(const std::vector<std::string>& names, const std::string& folder);
// Runs xsltproc (no network, no DTD) on in with xsl into out; its exit code.
int RunXsltproc(const std::string& xsl, const std::string& in, const std::string& out);
// Runs a command line (through the shell: test paths only); its exit code.
int RunShell(const std::string& command);
bool Exists(const std::string& path);
// The bare names of the files of folder, sorted.
std::vector<std::string> FilesOf(const std::string& folder);

}  // namespace kuvo::test

#include <gtest/gtest.h>

#include <memory>

namespace kuvo {
class TUser;
class To3Field;
}  // namespace kuvo

namespace kuvo::test {

// A session of the editor's session class (no database) with a document
// model "app" holding the field "title", the program at <dir>/bin/kuvoport,
// the config folder's "xslt" folder holding the test import and package
// style sheets, and the exchange folder <dir>/data/exchange.
class PackageSessionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A package folder below the exchange folder with the test package.
  std::string WritePackage(const std::string& name);
  std::string Title() const;

  TempDir dir_;
  std::string work_;      // the session's work folder, ends with "/"
  std::string exchange_;  // ends with "/"
  std::unique_ptr<TUser> user_;
  To3Field* title_ = nullptr;
};

}  // namespace kuvo::test
