// The untranslated-words log "MLDebug.log" (the "-MLDEBUG" switch).
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "FileUtils.h"
#include "LanguageTable.h"
#include "Settings.h"
#include "TranslationFixture.h"
#include "TranslationService.h"

namespace kuvo::test {
namespace {

// The exact block written for one missed key: the key under four language codes, then four
// "-...:>" context lines (Unknown or Nil here), then a blank line.
constexpr const char* kBlock =
    "UL>SRC.Missing\r\nUT>SRC.Missing\r\nEN>SRC.Missing\r\nDE>SRC.Missing\r\n"
    "-ParentObject:>Unknown\r\n-ClassObject:>Nil\r\n-ObjectName:>Nil\r\n-PropertyName:>Unknown\r\n"
    "-Items:>Unknown\r\n\r\n";

class DictionaryDebugLogTest : public TranslationTest {
 protected:
  // The switch must be set before StartWith, and the dictionary holds only SRC.Save, so every
  // other key is a miss.
  void StartDebug() {
    SetParams({"-MLDEBUG"});
    StartWith({ConfigLgf("debug.lgf", StandardSpec({{"SRC.Save", "", "Save", "Speichern"}}))});
  }
  std::string German(const std::string& key, const std::string& def) {
    // Looks the key up in the Unilang column and answers language 3, falling back to def when the
    // key is missing.
    return TranslateByKey(key, def, kLangUnilang, 3);
  }
};

TEST_F(DictionaryDebugLogTest, OnlyWithTheSwitch) {
  // "-mldebugdlg" does not turn debugging on, while "-mlDebug" in the second position does, so the
  // whole switch is matched ignoring case and in any position.
  for (auto params : {std::vector<std::string>{"-mldebugdlg"}, std::vector<std::string>{"x", "-mlDebug"}}) {
    SetParams(params);
    TItemSession dictionary;
    EXPECT_EQ(dictionary.Debug(), params.size() == 2) << params[0];
  }
  SetParams({});
  StartWith({ConfigLgf("quiet.lgf", StandardSpec({{"SRC.Save", "", "Save", "Speichern"}}))});
  // Without the switch a miss still answers the marked default, "_Missing", but no log file
  // appears.
  EXPECT_EQ(German("SRC.Missing", "Missing"), "_Missing");
  EXPECT_FALSE(FileExists(dir_ / "bin/MLDebug.log"));
}

TEST_F(DictionaryDebugLogTest, EightThreadsMissingTheSameKeyWriteOneEntry) {
  StartDebug();
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The latch releases all eight threads at once, so the misses for the same key really race.
      start.arrive_and_wait();
      for (int n = 0; n < 20; ++n) results[static_cast<size_t>(i)] = German("SRC.Missing", "Missing text");
    });
  }
  for (auto& t : threads) t.join();
  // A missed key answers its default with spaces turned into "_", and the log still holds exactly
  // one block after 8 x 20 misses.
  for (const auto& r : results) EXPECT_EQ(r, "Missing_text");
  EXPECT_EQ(ReadFile(dir_ / "bin/MLDebug.log"), kBlock);
  // Found keys are not reported; other misses follow as whole blocks.
  EXPECT_EQ(German("SRC.Save", "Save"), "Speichern");
  German("SRC.Other", "");
  std::string log = ReadFile(dir_ / "bin/MLDebug.log");
  EXPECT_EQ(log.substr(0, std::string(kBlock).size()), kBlock);
  // A later miss of another key is appended as a full block after the first one.
  EXPECT_EQ(log.substr(std::string(kBlock).size(), 16), "UL>SRC.Other\r\nUT");
}

TEST_F(DictionaryDebugLogTest, GoesToTheLogFolderWhenTheProgramFolderIsNotWritable) {
  // A file where the program folder should be: nothing can be created in it,
  // whoever runs the test.
  dir_.Write("binfile", "");
  // Because "binfile" is a plain file, nothing can be created under the program folder, so the log
  // falls back to "log/MLDebug.log".
  SetExeNameForTesting(dir_ / "binfile/kuvoport");
  StartDebug();
  EXPECT_EQ(German("SRC.Missing", "x"), "_x");
  EXPECT_EQ(ReadFile(dir_ / "log/MLDebug.log"), kBlock);
}

TEST_F(DictionaryDebugLogTest, AFailedWriteNeverFailsTheTranslation) {
  dir_.Write("x/binfile", "");
  dir_.Write("x/log", "");  // the log folder cannot be made either
  SetExeNameForTesting(dir_ / "x/binfile/kuvoport");
  StartDebug();
  EXPECT_EQ(German("SRC.Missing", "Missing"), "_Missing");
  EXPECT_EQ(German("SRC.Save", ""), "Speichern");
  // With both folders blocked, translations still answer and the failure is only recorded in the
  // extended log.
  EXPECT_NE(ExtendedLog().find("Cannot write MLDebug.log"), std::string::npos);
}

TEST_F(DictionaryDebugLogTest, LineBreaksInKeysCannotForgeLines) {
  StartDebug();
  German("SRC.A\r\nUL>forged", "");
  std::string log = ReadFile(dir_ / "bin/MLDebug.log");
  // The CR LF in the key is written as the four characters "\r\n", so the forged "UL>" stays on
  // the key's own line.
  const std::string first = "UL>SRC.A\\r\\nUL>forged\r\nUT>";
  EXPECT_EQ(log.substr(0, first.size()), first);
}

}  // namespace
}  // namespace kuvo::test
