/*
 * Writes dictionary files for tests by turning an LgfSpec into JSON and running the make_lgf.py
 * writer on it with python3. Also implements the TranslationTest fixture on top of SessionTest.
 * SetUp adds the bin folder and resets the untranslated-words log. TearDown stops the translation
 * service, clears the loaded dictionaries, the log and the command line, and only then tears the
 * session fixture down.
 */
#include "TranslationFixture.h"

#include <chrono>

#include "ChildProcess.h"
#include "FileUtils.h"
#include "LangSession.h"
#include "StrUtils.h"
#include "TranslationService.h"
#include "UntranslatedLog.h"

namespace kuvo::test {

namespace {

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string SpecJson(const LgfSpec& spec) {
  std::string json = "{\"columns\": [";
  for (size_t i = 0; i < spec.columns.size(); ++i) {
    const LgfColumn& c = spec.columns[i];
    // {name "English:", tag "EN"} becomes {"name": "English:", "tag": "EN"}; an empty tag is
    // omitted, leaving the writer to choose it.
    json += (i ? ", " : "") + std::string("{\"name\": ") + Json(c.name);
    if (!c.tag.empty()) json += ", \"tag\": " + Json(c.tag);
    if (c.remark) json += ", \"remark\": true";
    json += "}";
  }
  json += "], \"rows\": [";
  for (size_t r = 0; r < spec.rows.size(); ++r) {
    json += r ? ", [" : "[";
    for (size_t c = 0; c < spec.rows[r].size(); ++c) json += (c ? ", " : "") + Json(spec.rows[r][c]);
    json += "]";
  }
  json += "]";
  // extra is inserted as raw JSON members, so it must already be valid JSON.
  if (!spec.extra.empty()) json += ", " + spec.extra;
  return json + "}";
}

}  // namespace

LgfSpec StandardSpec(std::vector<std::vector<std::string>> rows) {
  return LgfSpec{{{"Unilang:", "UL"}, {"Unitext:", "UT"}, {"English:", "EN"}, {"German:", "DE"}}, std::move(rows), ""};
}

std::string WriteLgf(const std::string& path, const LgfSpec& spec) {
  ForceDirectories(ExtractFilePath(path));
  TempDir scratch;
  std::string description = scratch.Write("spec.json", SpecJson(spec));
  // A failure of the writer is reported with its error text and exit code, but the path is still
  // returned.
  TProcessResult result = RunProcess({"/usr/bin/python3", KUVO_MAKE_LGF, description, path}, "",
                                     std::chrono::seconds(30));
  EXPECT_TRUE(result.Succeeded()) << "make_lgf.py failed: " << result.error << " exit " << result.exitCode;
  return path;
}

TLanguage Column(const std::string& name) {
  TLanguage column;
  column.name = name;
  return column;
}

void TranslationTest::SetUp() {
  SessionTest::SetUp();
  // Creates the bin folder that SessionTest's executable name points into.
  dir_.Write("bin/.keep", "");
  ResetUntranslatedWordsLog();
}

void TranslationTest::TearDown() {
  StopTranslation();
  LangSession().Clear();
  ResetUntranslatedWordsLog();
  SetParams({});
  SessionTest::TearDown();
}

std::string TranslationTest::ConfigLgf(const std::string& name, const LgfSpec& spec) {
  return WriteLgf(dir_ / ("config/" + name), spec);
}

void TranslationTest::StartWith(const std::vector<std::string>& files) {
  // The service starts before the files are named, because naming a file before InitDictionary
  // loads nothing.
  app_->InitDictionary();
  for (const std::string& file : files) app_->SetDictionaryFile(file);
}

void TranslationTest::SetParams(std::vector<std::string> params) {
  // params is taken by value, so the c_str pointers stay valid throughout the SetCommandLine call.
  std::vector<const char*> argv{"kuvoport"};
  for (const std::string& p : params) argv.push_back(p.c_str());
  SetCommandLine(static_cast<int>(argv.size()), argv.data());
}

}  // namespace kuvo::test
