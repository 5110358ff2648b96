#pragma once
// A fresh folder for one test, removed with everything in it at the end.
#include <string>

namespace kuvo::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }  // no trailing "/"
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the folder (creating its folders) and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

}  // namespace kuvo::test
