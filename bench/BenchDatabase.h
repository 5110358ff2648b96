#pragma once
// The embedded database of a benchmark: the client library pointed at the
// repository's engine with a lock folder of the benchmark's own, a fresh
// database file made by scripts/create-db.sh (asynchronous writes), and a
// program home for benchmarks that run sessions. Benchmarks that include it
// define KUVO_SOURCE_DIR.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "ChildProcess.h"
#include "FileUtils.h"
#include "FirebirdEnv.h"
#include "Settings.h"

namespace kuvo::bench {

// Firebird's environment, with its lock folder below dir.
inline void UseBenchFirebird(const std::string& dir) {
  SetFirebirdEnvironment(std::string(KUVO_SOURCE_DIR) + "/db/firebird", dir + "/lock");
}

// Creates the database file at path anew (with the sample rows when sample);
// std::runtime_error when the script fails.
inline void CreateBenchDatabase(const std::string& path, bool sample = true) {
  std::vector<std::string> args{"bash", std::string(KUVO_SOURCE_DIR) + "/scripts/create-db.sh"};
  if (sample) args.emplace_back("--sample");
  for (const char* arg : {"--force", "--no-forced-writes"}) args.emplace_back(arg);
  args.push_back(path);
  if (!RunProcess(args, "", std::chrono::minutes(2)).Succeeded()) throw std::runtime_error("create-db.sh failed");
}

// A program home in dir (bin/kuvoport as the program's name and an empty
// [General] settings file) with Firebird's environment below it.
inline void MakeBenchHome(const std::string& dir) {
  std::filesystem::create_directories(dir + "/bin");
  std::filesystem::create_directories(dir + "/config");
  SaveTextToFile(dir + "/config/kuvoport.conf", "[General]\r\n");
  SetExeNameForTesting(dir + "/bin/kuvoport");
  UseBenchFirebird(dir);
}

}  // namespace kuvo::bench
