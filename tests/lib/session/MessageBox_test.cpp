// Message boxes: their texts translated by message keys, and formatted with
// arguments without printf.
#include "MessageBox.h"

#include <gtest/gtest.h>

#include "Errors.h"
#include "TranslationFixture.h"

namespace kuvo::test {
namespace {

// Loads one dictionary, msg.lgf, whose keys are "SRC.MSG." followed by a message id, title, or
// button caption. The user's language is 3, German in the language table, the column these rows
// fill.
class MessageBoxTest : public TranslationTest {
 protected:
  void SetUp() override {
    TranslationTest::SetUp();
    StartWith({ConfigLgf("msg.lgf", StandardSpec({
                                        {"SRC.MSG.Title.Question", "", "", "Frage"},
                                        {"SRC.MSG.Ask", "", "", "Wirklich?"},
                                        {"SRC.MSG.Button.&Yes", "", "", "&Ja"},
                                        {"SRC.MSG.Button.&No", "", "", "&Nein"},
                                        {"SRC.MSG.Delete", "", "", "Datei %s löschen?"},
                                        {"SRC.MSG.Delete.Check", "", "", "Nicht mehr fragen"},
                                        {"SRC.MSG.Count", "", "", "%d Dateien"},
                                    }))});
    user_ = NewUser();
    Login(*user_);
    user_->SetLanguage(3);
  }
  // Runs the body as a handler and returns the reply.
  std::string Run(std::function<void(TServerUser&)> body) {
    user_->RegisterHandler("Test_OnBox", std::move(body));
    return Event(*user_, "Test_OnBox");
  }
  std::shared_ptr<TTestUser> user_;
};

TEST_F(MessageBoxTest, ShowMessageTranslatesTitleTextAndEachButton) {
  // With flags 3, the title is looked up as SRC.MSG.Title.Question and the text by the id as
  // SRC.MSG.Ask. Each comma-separated button is looked up separately, e.g. SRC.MSG.Button.&Yes.
  // The fields are joined by "<|>".
  EXPECT_EQ(Run([](TServerUser& u) { u.ShowMessage("Ask", "Question", "Really?", "0", "&Yes,&No", "OnAnswer", 3); }),
            "{\r\n;\r\nClient._ShowMessage\r\nFrage<|>Wirklich?<|>0<|>&Ja,&Nein<|>OnAnswer\r\n;\r\n}\r\n");
  // Flags off: only the buttons; untranslated captions are marked.
  EXPECT_EQ(Run([](TServerUser& u) { u.ShowMessage("Ask", "Question", "Really?", "1", "&Yes,Later", "", 0); }),
            "{\r\n;\r\nClient._ShowMessage\r\nQuestion<|>Really?<|>1<|>&Ja,_Later<|>\r\n;\r\n}\r\n");
}

TEST_F(MessageBoxTest, ShowMessageCheckFormatsTheFlaggedTexts) {
  // With flags 2, the text and the check caption are translated and the text is formatted with
  // "a.txt". The title comes back as "Delete_%s", neither translated nor formatted.
  EXPECT_EQ(Run([](TServerUser& u) {
              u.ShowMessageCheck("Delete", "Delete %s", "Delete %s?", "Do not ask", "0", "&Yes", {Variant("a.txt")},
                                 "OnDeleteAnswer", 2);
            }),
            "{\r\n;\r\nClient._ShowMessageCheck\r\n"
            "Delete_%s<|>Datei a.txt löschen?<|>Nicht mehr fragen<|>0<|>&Ja<|>OnDeleteAnswer\r\n;\r\n}\r\n");
}

TEST_F(MessageBoxTest, AFormatThatDoesNotFitItsArgumentsIsLogged) {
  struct Case {
    const char* id;
    std::vector<Variant> args;
    const char* logged;
  } cases[] = {
      {"Count", {Variant("three")}, "Format '%d Dateien' invalid or incompatible with argument"},
      {"Delete", {}, "No argument for format 'Datei %s löschen?'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<Variant> args = c.args;
    // When formatting fails, the handler sends nothing: the reply is the empty frame and the cause
    // goes to the extended log.
    EXPECT_EQ(Run([&](TServerUser& u) { u.ShowMessageCheck(c.id, "T", "text", "", "0", "&Ok", args, "", 2); }),
              "{\r\n;\r\n}\r\n");
    EXPECT_NE(ExtendedLog().find(c.logged), std::string::npos);
  }
}

// An index such as "%1:s" picks an argument, and the next plain "%s" continues after the last
// index used. That is why "%1:s %0:s %s" gives b, a, then b. "%*d" takes its width from the
// arguments, and "%.2s" keeps two characters of "äbc", not two bytes.
TEST(MessageBoxFormatTest, FormatWithArgs) {
  struct Case {
    const char* format;
    std::vector<Variant> args;
    const char* result;
  } cases[] = {
      {"%s and %d", {Variant("a"), Variant(int32_t{5})}, "a and 5"},
      {"[%5s|%-5s]", {Variant("ab"), Variant("cd")}, "[   ab|cd   ]"},
      {"%1:s %0:s %s", {Variant("a"), Variant("b")}, "b a b"},
      {"%.3d %x %u", {Variant(int32_t{7}), Variant(int32_t{255}), Variant(int32_t{-1})}, "007 FF 4294967295"},
      {"%.2f %g %e", {Variant(2.5), Variant(0.5), Variant(1000.0)}, "2.50 0.5 1.00000000000000E+003"},
      {"%*d|%.2s", {Variant(int32_t{3}), Variant(int32_t{5}), Variant("äbc")}, "  5|äb"},
      {"100%% %D", {Variant(int64_t{1} << 40)}, "100% 1099511627776"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatWithArgs(c.format, c.args), c.result) << c.format;
  struct Bad {
    const char* format;
    std::vector<Variant> args;
  } bad[] = {
      {"%d", {Variant("x")}}, {"%s", {Variant(int32_t{1})}}, {"%s", {}},         {"%q", {Variant(1)}},
      {"%", {}},              {"%99999s", {Variant("a")}},   {"%5:s", {Variant("a")}}, {"%p", {Variant(1)}},
  };
  // Each case throws EConvertError: a wrong argument type, a missing argument, an unknown or lone
  // conversion, an oversized width, or an index past the arguments.
  for (const Bad& b : bad) EXPECT_THROW(FormatWithArgs(b.format, b.args), EConvertError) << b.format;
}

TEST(MessageBoxFormatTest, Fields) {
  // An empty string still counts as one field. GetField past the last field returns "" instead of
  // throwing.
  EXPECT_EQ(CountFields("", ","), 1);
  EXPECT_EQ(CountFields("a,,b", ","), 3);
  EXPECT_EQ(GetField("a,,b", 0, ","), "a");
  EXPECT_EQ(GetField("a,,b", 1, ","), "");
  EXPECT_EQ(GetField("a,,b", 2, ","), "b");
  EXPECT_EQ(GetField("a,,b", 3, ","), "");
}

}  // namespace
}  // namespace kuvo::test
