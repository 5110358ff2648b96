/*
 * Checks where the program finds its folders and settings and how its INI reader behaves. SetUp
 * points the program path at bin/kuvoport in a temp folder and TearDown clears it, so no other
 * test sees that path. The settings file always sits in config beside bin, while the home folder
 * is the temp folder unless APPL_HOME in [Location] names another. The readers ignore letter case
 * in section and key names, trim values, take the first occurrence of a key and read the file anew
 * on each call. RepeatedSettingsNotes describes each section or key written more than once, in
 * words matching what the readers do.
 */
#include "Settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDir.h"

namespace kuvo {
namespace {

// A program folder "bin" with the settings file in "config" beside it.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetExeNameForTesting(dir_ / "bin/kuvoport"); }
  void TearDown() override { SetExeNameForTesting(""); }
  void WriteConf(const std::string& text) { dir_.Write("config/kuvoport.conf", text); }
  test::TempDir dir_;
};

// With no settings file, home is the folder above bin, with config, log and data below it and temp
// below data. The FM home is empty and the service names are built from the program name kuvoport.
TEST_F(SettingsTest, FoldersWithoutSettingsFile) {
  EXPECT_EQ(GetAppConfFile(), dir_ / "config/kuvoport.conf");
  EXPECT_EQ(GetAppHomeDir(), dir_.path());
  EXPECT_EQ(GetAppConfigDir(), dir_ / "config/");
  EXPECT_EQ(GetAppLogDir(), dir_ / "log/");
  EXPECT_EQ(GetAppDataDir(), dir_ / "data/");
  EXPECT_EQ(GetAppTempDir(), dir_ / "data/temp");
  EXPECT_EQ(GetFMHomeDir(), "");
  EXPECT_EQ(GetServiceName(GetAppConfFile()), "Kuvoport_kuvoport_Service");
  EXPECT_EQ(GetServiceDisplayName(GetAppConfFile()), "Kuvo-Port kuvoport Server");
}

TEST_F(SettingsTest, HomeFolderValues) {
  struct Case {
    const char* home;
    const char* logDir;
  } cases[] = {
      {"/srv/kuvo", "/srv/kuvo/log/"},
      {"", "/log/"},                         // empty value: folders at the root
      {"/srv/kuvo/", "/srv/kuvo//log/"},     // used as written: doubled delimiter
      {"C:\\kuvo\\home", "C:/kuvo/home/log/"},  // "\" becomes "/"
  };
  // APPL_HOME is taken as written, with "\" turned into "/", and "log/" is appended.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    WriteConf(std::string("[Location]\nAPPL_HOME=") + c.home + "\n");
    EXPECT_EQ(GetAppLogDir(), c.logDir);
    EXPECT_EQ(GetAppConfFile(), dir_ / "config/kuvoport.conf");  // never moves
  }
}

TEST_F(SettingsTest, IniReaderRules) {
  WriteConf(
      "; comment\n"
      "[general]\r\n"
      "  DebugMode = 3  \r\n"
      "debugmode=9\n"
      "Empty=\n"
      "[Other]\n"
      "DebugMode=7\n"
      "[GENERAL]\n"
      "Late=yes\n");
  std::string f = GetAppConfFile();
  EXPECT_EQ(ReadIniString(f, "General", "DEBUGMODE", "x"), "3");  // first occurrence, trimmed
  EXPECT_EQ(ReadIniString(f, "General", "Empty", "x"), "");       // present but empty
  EXPECT_EQ(ReadIniString(f, "General", "Missing", "x"), "x");
  EXPECT_EQ(ReadIniString(f, "General", "Late", "x"), "yes");     // section given twice
  EXPECT_EQ(ReadIniString(f, "Nope", "DebugMode", "d"), "d");
  EXPECT_EQ(ReadIniInteger(f, "Other", "DebugMode", 1), 7);
  // An empty value is no number, so the default comes back.
  EXPECT_EQ(ReadIniInteger(f, "General", "Empty", 1), 1);
  EXPECT_EQ(ReadIniString(dir_ / "missing.ini", "General", "DebugMode", "d"), "d");
}

// What the readers take from a file where a section or a key stands more
// than once, and the notes that name each one, its lines and the line used.
TEST_F(SettingsTest, RepeatedSectionsAndKeysAreFound) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> notes;  // after "<file>: "
  } cases[] = {
      {"nothing twice", "[General]\nA=1\n; A=2\n# A=3\n[Other]\nA=2\n", {}},
      {"a block appended",
       "[General]\nSOAPPort=1\n[Location]\nDataBaseProduction=data/kuvo.fdb\nExchangeDir=x\n\n"
       "[Location]\nDataBaseProduction=localhost/3050:/srv/kuvo.fdb\nDataBasePassword=secret\n",
       {"section [Location] stands at lines 3 and 7; the keys of every one are read, a key written in more than "
        "one where it stands first",
        "key DataBaseProduction of section [Location] stands at lines 4 and 8; line 4 is used, the others are not "
        "read"}},
      {"a key thrice, names in any letter case",
       "[general]\n  DebugMode = 3  \r\ndebugmode=9\n[GENERAL]\nDEBUGMODE=1\nbare\nbare=\n",
       {"section [general] stands at lines 1 and 4; the keys of every one are read, a key written in more than "
        "one where it stands first",
        "key DebugMode of section [general] stands at lines 2, 3 and 5; line 2 is used, the others are not read",
        "key bare of section [GENERAL] stands at lines 6 and 7; line 6 is used, the others are not read"}},
      {"keys before any section, a broken header", "A=1\nA=2\n[General\nB=1\n[General]\nB=2\n", {}},
      {"the about box's lines", "[About]\nPhone=1\nPhone=2\n",
       {"key Phone of section [About] stands at lines 2 and 3; each line applies in turn: line 3 is the one that "
        "shows"}},
  };
  const std::string f = GetAppConfFile();
  // Each expected note gets the file path and ": " in front. Lines starting with ";" or "#", keys
  // before any section and a header without "]" never count as repeats.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConf(c.text);
    std::vector<std::string> expected;
    for (const std::string& note : c.notes) expected.push_back(f + ": " + note);
    EXPECT_EQ(RepeatedSettingsNotes(f), expected);
  }
  // What the notes say is what the readers do.
  WriteConf(cases[1].text);
  // The first DataBaseProduction is used, while a key that only the second block holds is still
  // found.
  EXPECT_EQ(ReadIniString(f, "Location", "DataBaseProduction", ""), "data/kuvo.fdb");
  EXPECT_EQ(ReadIniString(f, "Location", "DataBasePassword", ""), "secret");
  WriteConf(cases[4].text);
  // ReadIniSectionLines returns every line of the section in order, both Phone lines included; the
  // last pair's value is "2".
  EXPECT_EQ(ReadIniSectionLines(f, "About").back().second, "2");
  EXPECT_TRUE(RepeatedSettingsNotes(dir_ / "missing.ini").empty());
}

TEST_F(SettingsTest, SectionText) {
  WriteConf("[WebAlias]\nA=1\nB=\n[General]\nC=2\n");
  // Each key=value line of the section ends with CRLF, empty values kept; a missing section gives
  // empty text.
  EXPECT_EQ(ReadIniSectionText(GetAppConfFile(), "WebAlias"), "A=1\r\nB=\r\n");
  EXPECT_EQ(ReadIniSectionText(GetAppConfFile(), "Missing"), "");
}

TEST_F(SettingsTest, ServiceNames) {
  WriteConf("[General]\nServiceName=\nServiceDisplayName=My Server\n");
  // An empty ServiceName falls back to the name built from the program name.
  EXPECT_EQ(GetServiceName(GetAppConfFile()), "Kuvoport_kuvoport_Service");
  EXPECT_EQ(GetServiceDisplayName(GetAppConfFile()), "My Server");
}

TEST_F(SettingsTest, EditedFileIsReadAnew) {
  WriteConf("[General]\nWebPort=80\n");
  EXPECT_EQ(ReadIniString(GetAppConfFile(), "General", "WebPort", ""), "80");
  WriteConf("[General]\nWebPort=8080\n");
  // The second value is seen, so nothing is cached between reads.
  EXPECT_EQ(ReadIniString(GetAppConfFile(), "General", "WebPort", ""), "8080");
}

// FMConfigFile names a second INI file, and GetFMHomeDir reads APPL_HOME from it.
TEST_F(SettingsTest, FMConfigurationFile) {
  std::string fm = dir_.Write("fm/fm.ini", "[Location]\nAPPL_HOME=/opt/fm\n");
  WriteConf("[Location]\nFMConfigFile=" + fm + "\n");
  EXPECT_EQ(GetFMConfigFile(), fm);
  EXPECT_EQ(GetFMHomeDir(), "/opt/fm");
}

}  // namespace
}  // namespace kuvo
