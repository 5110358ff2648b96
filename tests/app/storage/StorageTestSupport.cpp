/*
 * Helpers for the package tests that locate the test data, copy it into a test's folders, run
 * xsltproc through the shell and list the files of a folder. PackageSessionTest::SetUp builds a
 * program path, a log file, a config file and the xslt folder under the test's TempDir. It renames
 * the test style sheets to kuvoport_bo.xslt and load.xslt before the session reads its settings.
 * It then creates a database-free TUser whose model "app" has form type EP1001 and the field
 * "title". WritePackage fills a folder below the exchange folder, and TearDown drops the session
 * before clearing the program path.
 */
#include "StorageTestSupport.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace kuvo::test {

namespace fs = std::filesystem;

std::string StorageDataDir() { return std::string(KUVO_SOURCE_DIR) + "/tests/app/storage/data"; }
std::string ToolsDir() { return std::string(KUVO_SOURCE_DIR) + "/tests/tools"; }

void CopyData(const std::vector<std::string>& names, const std::string& folder) {
  fs::create_directories(folder);
  // The names are appended to folder as they are, so folder must end with "/"; existing files are
  // overwritten.
  for (const auto& name : names)
    fs::copy_file(StorageDataDir() + "/" + name, folder + name, fs::copy_options::overwrite_existing);
}

int RunShell(const std::string& command) {
  const int status = std::system(command.c_str());
  // A command that did not exit normally, for example one killed by a signal, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunXsltproc(const std::string& xsl, const std::string& in, const std::string& out) {
  // The paths are quoted for the shell and stderr is discarded, so only the exit code reports a
  // failure.
  return RunShell("xsltproc --nonet --novalid -o '" + out + "' '" + xsl + "' '" + in + "' 2>/dev/null");
}

bool Exists(const std::string& path) { return fs::exists(path); }

std::vector<std::string> FilesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kuvo::test

#include "ApplicationLogger.h"
#include "Settings.h"
#include "StringList.h"
#include "User.h"
#include "o3Application.h"
#include "o3Control.h"

namespace kuvo::test {

void PackageSessionTest::SetUp() {
  SetExeNameForTesting(dir_ / "bin/kuvoport");
  ApplicationLogger().SetFileName(dir_ / "log/kuvoport_ext.log");
  dir_.Write("config/kuvoport.conf", "[General]\nLocalize=1\n");
  CopyData({"import.xslt"}, dir_ / "config/xslt/");
  // The config and style sheets must be in place before ReadSettings below, since the session's
  // options are read from them.
  std::filesystem::rename(dir_ / "config/xslt/import.xslt", dir_ / "config/xslt/kuvoport_bo.xslt");
  CopyData({"copy.xsl"}, dir_ / "config/xslt/");
  std::filesystem::rename(dir_ / "config/xslt/copy.xsl", dir_ / "config/xslt/load.xslt");
  exchange_ = dir_ / "data/exchange/";
  std::filesystem::create_directories(exchange_);
  work_ = dir_ / "work/";
  std::filesystem::create_directories(work_);
  user_ = std::make_unique<TUser>();
  user_->WorkDir = work_;
  user_->Options().ReadInitParams(TStringList());
  user_->Options().ReadSettings();
  user_->Application = To3Application::Create();
  user_->Application->SetName("app");
  user_->Application->SetFormType("EP1001");
  user_->Application->SetWorkDir(work_);
  title_ = To3Object::CreateNamed<To3Field>(*user_->Application, "title");
  title_->SetValue("Typed title");
}

void PackageSessionTest::TearDown() {
  user_.reset();
  SetExeNameForTesting("");
}

std::string PackageSessionTest::WritePackage(const std::string& name) {
  const std::string folder = exchange_ + name + "/";
  CopyData({"pkgheader.xml", "appdata.xml"}, folder);
  // The description names only appdata.xml.
  dir_.Write("data/exchange/" + name + "/package-data.xml", "<p><d file=\"appdata.xml\"/></p>");
  return folder;
}

std::string PackageSessionTest::Title() const { return title_->GetValue(); }

}  // namespace kuvo::test
