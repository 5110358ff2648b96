// A home of the sample configuration for the real program, started by a
// test under limits of its resources (prlimit), its database embedded or
// reached through a private Firebird server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FileUtils.h"
#include "ProcessUtils.h"
#include "SoapTestSupport.h"
#include "StrUtils.h"

namespace kuvo::test {

class ProgramHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const std::string source = std::string(KUVO_SOURCE_DIR) + "/config";
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "data");
    fs::copy_file(KUVO_PROGRAM, dir_ / "bin/kuvoport");
    for (const auto& entry : fs::directory_iterator(source))
      if (entry.path().filename() != "kuvoport.conf")
        fs::create_symlink(entry.path(), dir_ / ("config/" + entry.path().filename().string()));
    std::string conf = ReadFile(source + "/kuvoport.conf");
    // The program binds a port the system picks and says which (Start).
    conf = ReplaceAll(conf, "SOAPPort=21000", "SOAPPort=0");
    conf = ReplaceAll(conf, "DisableCORBA=0", "DisableCORBA=1");
    // Idle connections stay while the tests need them.
    conf = ReplaceAll(conf, "[General]", "[General]\nSOAPHeadTimeout=600\nSOAPKeepAliveTimeout=600");
    conf = ReplaceAll(conf, "DataBaseProduction=data/kuvo.fdb", "DataBaseProduction=" + Database());
    dir_.Write("config/kuvoport.conf", conf);
    std::string out;
    ASSERT_EQ(RunTool({"bash", std::string(KUVO_SOURCE_DIR) + "/scripts/create-db.sh", "--sample",
                             dir_ / "data/kuvo.fdb"},
                            &out),
              0)
        << out;
  }

  // A demo session (log in on a new form, walk, save, save and exit) as a
  // child process writing to its own file.
  std::unique_ptr<TChildProgram> Demo(const std::string& out) {
    return std::make_unique<TChildProgram>(
        std::vector<std::string>{Python(), std::string(KUVO_SOURCE_DIR) + "/scripts/demo-session.py",
                                 std::to_string(port_)},
        std::vector<std::string>{"KUVO_HOME=" + dir_.path()}, dir_ / out);
  }

  // The program under prlimit with the given limit option; port_ becomes
  // the port its SOAP endpoint took.
  std::unique_ptr<TChildProgram> Start(const std::string& limit) {
    auto program = std::make_unique<TChildProgram>(
        std::vector<std::string>{"/usr/bin/prlimit", limit, "--", dir_ / "bin/kuvoport", "/a", "/q"},
        std::vector<std::string>{"KUVO_LOCK_DIR=" + dir_.path(), "ASAN_OPTIONS=detect_leaks=0"}, dir_ / "out.txt");
    EXPECT_TRUE(WaitFor([&] { return SoapEndpointPort(ReadFile(dir_ / "out.txt")) != 0; }, std::chrono::seconds(30)))
        << ReadFile(dir_ / "out.txt");
    port_ = SoapEndpointPort(ReadFile(dir_ / "out.txt"));
    return program;
  }

  void TearDown() override {
    if (!server_state_.empty())
      RunTool({"bash", std::string(KUVO_SOURCE_DIR) + "/scripts/firebird-server.sh", "stop", server_state_});
  }

  // The home's database: the file itself (embedded), or through a private
  // Firebird server that the test starts (the database engine then runs in
  // a process of its own).
  std::string Database() {
    const std::string file = dir_ / "data/kuvo.fdb";
    if (!remote_) return file;
    server_state_ = dir_ / "fb";
    std::string out;
    EXPECT_EQ(RunTool({"env", "-u", "FIREBIRD_LOCK", "bash",
                             std::string(KUVO_SOURCE_DIR) + "/scripts/firebird-server.sh", "start", server_state_},
                            &out),
              0)
        << out;
    return "localhost/" + Trim(ReadFile(server_state_ + "/port")) + ":" + file;
  }

  TempDir dir_;
  uint16_t port_ = 0;
  bool remote_ = false;
  std::string server_state_;
};

}  // namespace kuvo::test
