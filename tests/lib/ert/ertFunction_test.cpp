// The rule functions over an o3 tree and fake lookup lists, the text and
// date helpers (month-end arithmetic checked against python3's datetime),
// and the rule-engine log file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ERTHelperList.h"
#include "Errors.h"
#include "Settings.h"
#include "TempDir.h"
#include "ertFunctions.h"
#include "ertLog.h"
#include "ertTestSupport.h"
#include "ertText.h"
#include "o3Application.h"
#include "o3Documents.h"
#include "o3States.h"
#include "o3SubSet.h"

namespace kuvo::test {
namespace {

// A fake session. Lookup lists come from lists under the key "table/column", and code lookups come
// from codes under "table/column/code"; a missing key gives an empty list or an empty string. Each
// code lookup is recorded in asked, and each log call is recorded as "L<level> caption | text".
class TListSession : public IErtSession {
 public:
  std::vector<std::string> LookupValues(const std::string& table, const std::string& column) override {
    auto it = lists.find(table + "/" + column);
    return it == lists.end() ? std::vector<std::string>{} : it->second;
  }
  std::string LookupValueByCode(const std::string& table, const std::string& column,
                                const std::string& code) override {
    // The key is recorded before the lookup, so a test can see which key was asked even when
    // nothing is found.
    asked.push_back(table + "/" + column + "/" + code);
    auto it = codes.find(table + "/" + column + "/" + code);
    return it == codes.end() ? std::string() : it->second;
  }
  void Log(int level, const std::string& caption, const std::string& text) override {
    log.push_back("L" + std::to_string(level) + " " + caption + " | " + text);
  }
  std::map<std::string, std::vector<std::string>> lists;
  std::map<std::string, std::string> codes;
  std::vector<std::string> asked, log;
};

// Builds three top-level "fee" objects holding "3", "12" and "x", and a fourth "fee" holding "7"
// under "panel". The mapping has a single row that maps Value to an integer for To3Object.
class ertFunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fn.SetLog(lines.Sink());
    // AnyObjectCompares converts node values with this row; for example, "x" becomes the row's
    // empty value 0.
    mapping.LoadFromText(
        "<structure><item o3class=\"To3Object\" eblproperty=\"Value\" o3property=\"Value\" "
        "o3type=\"varInteger\" g3class=\"*\"/></structure>");
    fn.SetMapping(&mapping);
    // Objects are created in this order, which is why GetValuesOfName returns "3", "12", "x" and
    // then the nested "7".
    for (const char* v : {"3", "12", "x"}) To3Object::CreateNamed<To3Object>(app, "fee")->SetValue(v);
    auto* panel = To3Object::CreateNamed<To3Object>(app, "panel");
    To3Object::CreateNamed<To3Object>(*panel, "fee")->SetValue("7");
  }

  TListSession session;
  To3Application app;
  TLogLines lines;
  // fn is declared after session and app, so it is constructed after them and destroyed before
  // them.
  TERTFunctions fn{&session, &app};
  TERTHelperList mapping;
};

TEST_F(ertFunctionTest, ObjectsAreFoundByNameAndPropertyIgnoringCase) {
  // The name, the property name and the text value are all compared ignoring case.
  EXPECT_TRUE(fn.ObjectExists("FEE", "value", Variant("X")));
  // An empty property name matches every object with that name, whatever its value.
  EXPECT_TRUE(fn.ObjectExists("fee", "", Variant("anything")));
  EXPECT_FALSE(fn.ObjectExists("fee", "Value", Variant("4")));
  EXPECT_FALSE(fn.ObjectExists("nothing", "", Variant()));
  // The count is 4 because the object nested under "panel" counts along with the three top-level
  // ones.
  EXPECT_EQ(fn.CountObjects("fee", "", Variant()), 4);
  // The integer 12 matches the text "12".
  EXPECT_EQ(fn.CountObjects("fee", "Value", Variant(int32_t{12})), 1);
  EXPECT_EQ(fn.CountObjects("none", "", Variant()), 0);
  std::vector<std::string> values;
  fn.GetValuesOfName("fee", values);
  EXPECT_EQ(values, (std::vector<std::string>{"3", "12", "x", "7"}));
  // Without a tree, nothing exists and every count is 0.
  TERTFunctions noTree(nullptr, nullptr);
  EXPECT_FALSE(noTree.ObjectExists("fee", "", Variant()));
  EXPECT_EQ(noTree.CountObjects("fee", "", Variant()), 0);
}

TEST_F(ertFunctionTest, FileEntitiesAreFoundByName) {
  To3Object::CreateNamed<To3Object>(app, "letter");
  EXPECT_FALSE(fn.FileEntityExists("letter"));  // an object, but no file entity
  // The file entity is found although the case differs.
  To3Object::CreateNamed<To3FileEntity>(app, "Scan");
  EXPECT_TRUE(fn.FileEntityExists("scan"));
  EXPECT_FALSE(fn.FileEntityExists("other"));
}

TEST_F(ertFunctionTest, AnyObjectComparesConvertsByTheMappingRow) {
  struct Case {
    const char* op;
    Variant value;
    std::optional<bool> expected;
  } cases[] = {
      {">", Variant(int32_t{11}), true},   {">", Variant(int32_t{12}), false}, {"<", Variant(int32_t{4}), true},
      {"<=", Variant(int32_t{3}), true},   {">=", Variant(int32_t{13}), false}, {"=", Variant("7"), true},
      {"<>", Variant(int32_t{3}), false},  // other operators never hold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // The comparison holds as soon as any "fee" holds it. For values 3, 12, 0 and 7, "> 11" holds
    // through 12, while "> 12" finds nothing.
    EXPECT_EQ(fn.AnyObjectCompares("fee", "Value", c.value, c.op), c.expected);
  }
  // "x" converts to the row's empty value 0.
  EXPECT_EQ(fn.AnyObjectCompares("fee", "Value", Variant(int32_t{0}), "="), std::optional<bool>(true));
  // No row for the rule name: the node gives Unassigned.
  EXPECT_EQ(fn.AnyObjectCompares("fee", "Content", Variant(""), "="), std::nullopt);
  // With no object of that name, the answer is false rather than the nullopt that an unconvertible
  // value gives.
  EXPECT_EQ(fn.AnyObjectCompares("none", "Content", Variant(""), "="), std::optional<bool>(false));
}

TEST_F(ertFunctionTest, SubsetsAreSummedAndTheirStatesRead) {
  auto* subset = To3Object::CreateNamed<To3SubSet>(app, "adults");
  std::vector<To3Object*> e;
  for (const char* v : {"1.5", "", "2"}) {
    e.push_back(To3Object::CreateNamed<To3Object>(app, "person"));
    e.back()->SetValue(v);
    subset->AddElement(e.back());
  }
  // An empty text is no number: a failed addition, logged; the sum goes on.
  EXPECT_EQ(fn.SumSubset("adults", "Value"), Variant(3.5));
  EXPECT_EQ(subset->Sum(), 4);  // half to even
  // There is exactly one log line, for the one empty element.
  ASSERT_EQ(session.log.size(), 1u);
  EXPECT_NE(session.log[0].find("L1 Error in Sum function for subset adults: "), std::string::npos);
  // The comma text counts as -0.5, so the sum is 1.5 - 0.5 + 2 = 3.0, and Sum gives 3.
  e[1]->SetValue("-0,5");
  EXPECT_EQ(fn.SumSubset("adults", "Value"), Variant(3.0));
  EXPECT_EQ(subset->Sum(), 3);
  // No new log line appears, so the comma text converted without error.
  EXPECT_EQ(session.log.size(), 1u);
  // A property the elements lack: every failed read starts the sum anew.
  EXPECT_EQ(fn.SumSubset("adults", "NoSuchProperty"), Variant(0.0));
  EXPECT_THROW(fn.SumSubset("fee", "Value"), ELogicError);  // not a subset

  // The subset's elements hold no states yet.
  EXPECT_FALSE(fn.IsStateChecked(subset, "DE"));
  auto* de = To3Object::CreateNamed<To3State>(*e[0], "state");
  de->SetStateCode("DE");
  de->SetChecked(true);
  // This second "DE" is left unchecked; the checked first one decides the result.
  auto* de2 = To3Object::CreateNamed<To3State>(*e[0], "state");
  de2->SetStateCode("DE");
  EXPECT_TRUE(fn.IsStateChecked(subset, "DE"));   // the first state with the code
  EXPECT_FALSE(fn.IsStateChecked(subset, "de"));  // compared exactly
  EXPECT_FALSE(fn.IsStateChecked(nullptr, "DE"));
  // The application is no subset, so the answer is false.
  EXPECT_FALSE(fn.IsStateChecked(&app, "DE"));
}

TEST_F(ertFunctionTest, LookupListsAndTranslation) {
  session.lists["fmStates/Code"] = {"CH", "DE", "FR"};
  session.codes["fmCommonLangs/Name/de"] = "German";
  session.codes["zrtAddress/Name/AT"] = "Austria";
  // The pipes in the value do not stop it matching "DE", and case is ignored.
  EXPECT_TRUE(fn.IsInLookupList("d||e", "fmStates", "Code"));
  EXPECT_TRUE(fn.IsInLookupList("ch", "fmStates", "Code"));  // position 0 counts here
  EXPECT_FALSE(fn.IsInLookupList("IT", "fmStates", "Code"));
  EXPECT_EQ(fn.LookupValue("AT", "zrtAddress", ""), "Austria");  // column "Name" by default
  EXPECT_EQ(fn.TranslateValue("t_language", Variant("DE")), Variant("German"));
  EXPECT_EQ(session.asked.back(), "fmCommonLangs/Name/de");
  // An empty value comes back unchanged.
  EXPECT_EQ(fn.TranslateValue("t_language", Variant("")), Variant(""));
  EXPECT_EQ(fn.TranslateValue("t_Language", Variant("DE")), Variant("DE"));  // only the exact name
  // A non-text value comes back unchanged.
  EXPECT_EQ(fn.TranslateValue("zrtAddress", Variant(int32_t{5})), Variant(int32_t{5}));
  TERTFunctions noSession(nullptr, &app);
  // Without a session, translation returns this marker text instead of a value.
  EXPECT_EQ(noSession.TranslateValue("t_language", Variant("DE")), Variant("TYPIFIED_ERROR"));
  EXPECT_TRUE(noSession.GetLookupList("fmStates", "Code").empty());
  EXPECT_EQ(noSession.LookupValue("AT", "zrtAddress", ""), "");
  // Lists intersect: at least two values, one found after the first position.
  auto* a = To3Object::CreateNamed<To3Object>(app, "cc");
  // A single value is not enough to intersect, even though "FR" is in the list.
  a->SetValue("fr");
  EXPECT_FALSE(fn.ListsIntersect("cc", "fmStates", "Code"));
  // With two values, "fr" is found at position 2, so the lists intersect.
  To3Object::CreateNamed<To3Object>(app, "cc")->SetValue("ch");
  EXPECT_TRUE(fn.ListsIntersect("cc", "fmStates", "Code"));
  a->SetValue("it");
  EXPECT_FALSE(fn.ListsIntersect("cc", "fmStates", "Code"));  // "CH" is at position 0
}

// ---- text helpers ---------------------------------------------------------------------------

TEST(ertFunctionText, TextHelpers) {
  // Thirty characters is the limit kept whole.
  EXPECT_EQ(ERTShortenText(std::string(30, 'a')), std::string(30, 'a'));
  // Text of 31 characters becomes 27 characters plus "...", which is 30 in all.
  EXPECT_EQ(ERTShortenText(std::string(31, 'a')), std::string(27, 'a') + "...");
  std::string accents;
  // This builds 31 two-byte characters, 62 bytes; the 54 bytes kept are 27 characters.
  for (int i = 0; i < 31; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(ERTShortenText(accents), accents.substr(0, 54) + "...");  // 27 characters, not bytes
  // Fields are numbered from 1. An empty field, a field past the end and field 0 all give "".
  EXPECT_EQ(ERTPipeField("a|b||d", 2), "b");
  EXPECT_EQ(ERTPipeField("a|b||d", 3), "");
  EXPECT_EQ(ERTPipeField("a|b||d", 4), "d");
  EXPECT_EQ(ERTPipeField("a|b||d", 5), "");
  EXPECT_EQ(ERTPipeField("a", 0), "");
  // The day comes first, and "/", "-" or "." separate the parts.
  EXPECT_EQ(ERTTextToDate("31/12/2020"), EncodeDate(2020, 12, 31));
  // A trailing time is ignored.
  EXPECT_EQ(ERTTextToDate("31-12-2020 10:00"), EncodeDate(2020, 12, 31));
  // An impossible date, blank text or a non-numeric part gives 0.
  EXPECT_EQ(ERTTextToDate("31.02.2020"), 0);
  EXPECT_EQ(ERTTextToDate("  "), 0);
  EXPECT_EQ(ERTTextToDate("xx.12.2020"), 0);
  EXPECT_EQ(LocaleUpperCase("stra\xC3\x9F" "e \xC3\xA9t\xC3\xA9", "EN"), "STRA\xC3\x9F" "E \xC3\x89T\xC3\x89");
  EXPECT_EQ(LocaleLowerCase("\xC3\x84pfel", "de"), "\xC3\xA4pfel");
  EXPECT_EQ(LocaleUpperCase("a\xFF" "b", "XX"), "A\xFF" "B");  // invalid bytes stay
  // Start and length count characters from 1, so "é" counts as a single position.
  EXPECT_EQ(ERTSubText("h\xC3\xA9llo", 2, 2), "\xC3\xA9l");
  // Start 0 behaves like start 1.
  EXPECT_EQ(ERTSubText("hello", 0, 2), "he");
  // A start past the end, or a negative length, gives "".
  EXPECT_EQ(ERTSubText("hello", 6, 2), "");
  EXPECT_EQ(ERTSubText("hello", 2, -1), "");
  // Each of L, c, 9, <, a, >, _ and ! gets a backslash, while the space and x stay as they are.
  EXPECT_EQ(ERTEscapeMask("Lc9 <a>_!x"), "\\L\\c\\9 \\<\\a\\>\\_\\!x");
}

TEST(ertFunctionText, DatesFormattedByOurOwnFormatter) {
  // The test date and time are Thursday 4 March 2021, 15:07:09.045.
  const TDateTime dt = EncodeDate(2021, 3, 4) + EncodeTime(15, 7, 9, 45);
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"dd.mm.yyyy", "04.03.2021"},
      {"d/m/yy", "4.3.21"},
      {"ddd dddd", "Thu Thursday"},
      {"mmm mmmm", "Mar March"},
      {"hh:mm:ss.zzz", "15:07:09.045"},  // "mm" after an hour is minutes
      {"h:nn am/pm", "3:07 pm"},
      {"hh AMPM a/p", "03 PM p"},
      {"yyyymmdd", "20210304"},
      {"'dd' \"mm\" dd", "dd mm 04"},
      {"ddddd t", "04.03.2021 15:07"},
      {"dddddd", "Thursday, 4 March 2021"},
      {"c", "04.03.2021 15:07:09"},
      {"", "04.03.2021 15:07:09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(ERTFormatDateTime(c.format, dt), c.expected);
  }
  // A value with no time part makes "c" drop the time.
  EXPECT_EQ(ERTFormatDateTime("c", EncodeDate(2021, 3, 4)), "04.03.2021");
  EXPECT_EQ(ERTShortDateText(EncodeDate(1899, 12, 30)), "30.12.1899");
  EXPECT_EQ(ERTFormatDateTime("dddd", EncodeDate(1899, 12, 30)), "Saturday");
  EXPECT_EQ(ERTFormatDateTime("dddd", EncodeDate(1800, 1, 1)), "Wednesday");
  // A value this large is out of range and throws rather than printing a year.
  EXPECT_THROW(ERTFormatDateTime("yyyy", 1e7), EConvertError);
  EXPECT_EQ(ERTDateOf(Variant("04.03.2021")), EncodeDate(2021, 3, 4));
  // Numeric text is taken as a day serial, not as date text.
  EXPECT_EQ(ERTDateOf(Variant("44259")), 44259);
  EXPECT_THROW(ERTDateOf(Variant("soon")), EConvertError);
  EXPECT_THROW(ERTDateOf(Variant::Null()), EConvertError);
}

// Runs the generator and compares every line with ERTAddToDate.
TEST(ertFunctionText, AddingToDatesAgreesWithPythonDatetime) {
  // Runs the Python generator at the configured path and reads all of its output.
  FILE* pipe = popen(("python3 " + std::string(KUVO_ERT_ADD_MONTHS)).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  // Reading continues until fread returns 0.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // A failing generator stops the test before any line is checked.
  ASSERT_EQ(pclose(pipe), 0);
  std::istringstream in(out);
  std::string line;
  int checked = 0, errors = 0;
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    std::istringstream fields(line);
    double start = 0;
    int unit = 0;
    long long count = 0;
    std::string result;
    // Each line holds a start serial, a unit, a count, and either a result serial or "ERR".
    fields >> start >> unit >> count >> result;
    ++checked;
    if (result == "ERR") {
      ++errors;
      // Where Python's datetime failed, ERTAddToDate must throw.
      EXPECT_THROW(ERTAddToDate(start, count, unit), EConvertError);
      continue;
    }
    // The tolerance of 1e-8 days is far below a millisecond.
    EXPECT_NEAR(ERTAddToDate(start, count, unit), std::stod(result), 1e-8);
  }
  // The counts guard against a generator that prints fewer lines or no error cases.
  EXPECT_EQ(checked, 540);
  EXPECT_GT(errors, 0);
  // Unit 3 is not accepted.
  EXPECT_THROW(ERTAddToDate(0, 1, 3), EConvertError);
}

// ---- the rule-engine log -------------------------------------------------------------------

TEST(ertFunctionLog, TheLogFileLiesInTheLogFolderAtTheLevelOfTheSettings) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "config");
  std::filesystem::create_directories(dir / "log");
  // The program is pointed at the temporary folder before the settings are read.
  SetExeNameForTesting(dir / "bin/kuvoport");
  // DebugMode=3 becomes the log level, as ERTLogLevel shows.
  std::ofstream(GetAppConfFile()) << "[General]\r\nDebugMode=3\r\n";
  StartERTLog();
  EXPECT_EQ(ERTLogLevel(), 3);
  EXPECT_EQ(ERTLogFileName(), GetAppLogDir() + "ERT.log");
  ERTLog(3, "written");
  // Level 4 is above the level of 3, so it is not written.
  ERTLog(4, "too detailed");
  TERTFunctions fn(nullptr, nullptr);  // no sink of its own: the file
  // The call is written to the file as an L2 line.
  fn.Log(2, "from the functions");
  StopERTLog();
  // After StopERTLog, nothing is written and the level reads -1.
  ERTLog(1, "after the end");
  EXPECT_EQ(ERTLogLevel(), -1);
  std::ifstream file(GetAppLogDir() + "ERT.log");
  std::stringstream text;
  text << file.rdbuf();
  // Each entry ends with a space and "\r\n".
  EXPECT_NE(text.str().find(" L3 written \r\n"), std::string::npos);
  EXPECT_NE(text.str().find(" L2 from the functions \r\n"), std::string::npos);
  EXPECT_EQ(text.str().find("too detailed"), std::string::npos);
  EXPECT_EQ(text.str().find("after the end"), std::string::npos);
  // The executable name is reset so that later tests do not resolve paths in the temporary folder.
  SetExeNameForTesting("");
}

}  // namespace
}  // namespace kuvo::test
