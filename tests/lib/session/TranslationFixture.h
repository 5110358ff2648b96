#pragma once
// Dictionaries for tests, written by the independent writer
// tests/tools/make_lgf.py, and a session-framework fixture that starts and
// stops the translation service around each test.
#include <cstdint>
#include <string>
#include <vector>

#include "Dictionary.h"
#include "TestApplication.h"

namespace kuvo::test {

struct LgfColumn {
  std::string name;
  std::string tag;  // default: the first two letters of the name, upper case
  bool remark = false;
};

struct LgfSpec {
  std::vector<LgfColumn> columns;
  std::vector<std::vector<std::string>> rows;  // one text per column, "" for none
  std::string extra;                          // further JSON members, e.g. "\"header\": \"x\""
};

// The usual columns: Unilang:, Unitext:, English:, German: (tags UL UT EN DE).
LgfSpec StandardSpec(std::vector<std::vector<std::string>> rows);
// The language of StandardSpec's German column.
inline constexpr uint8_t kGerman = 3;

// Writes the dictionary to path (folders created) and returns path.
std::string WriteLgf(const std::string& path, const LgfSpec& spec);

// A column value that names a dictionary column.
TLanguage Column(const std::string& name);

class TranslationTest : public SessionTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes a dictionary into the config folder and returns its path.
  std::string ConfigLgf(const std::string& name, const LgfSpec& spec);
  // Starts the service and loads the dictionaries into the main object.
  void StartWith(const std::vector<std::string>& files);
  static void SetParams(std::vector<std::string> params);
};

}  // namespace kuvo::test
