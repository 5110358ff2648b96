// The back office's reply file: the error vocabulary, the elements and
// attributes the reply objects write, the validation messages and notes of
// a model built in code. Every reply written here is checked with xmllint
// against the reply's DTD.
#include <gtest/gtest.h>

#include <filesystem>

#include "BackOfficeTestSupport.h"
#include "DateUtils.h"
#include "FileUtils.h"
#include "HoxXml.h"
#include "LanguageTable.h"
#include "PaneTestSupport.h"
#include "o3Pages.h"

namespace kuvo::test {
namespace {

// The text without the writer's line breaks and indentation.
std::string Flat(const std::string& text) {
  std::string flat;
  for (size_t i = 0; i < text.size(); ++i) {
    // Each "\r\n" pair is dropped along with the run of spaces after it. Any other character is
    // copied as it is, including a lone "\r" or "\n" and a last character that has no partner.
    if (text.compare(i, 2, "\r\n") != 0) {
      flat += text[i];
      continue;
    }
    // Skip both characters of the pair, then the indentation. Example: "a\r\n  b" matches at i=1,
    // which becomes 3, then 5 at 'b', then 4 after the decrement. The loop's ++i brings i back to
    // 5, so the result is "ab".
    i += 2;
    while (i < text.size() && text[i] == ' ') ++i;
    // Without this step the loop's own ++i would skip the first character after the indentation.
    --i;
  }
  return flat;
}

// The fixture writes replies under the pane fixture's dir_ and hands back flattened text, so a
// test can search for a whole element run on one line.
class BackOfficeReply : public PaneTest {
 protected:
  // Writes the reply, checks it against the DTD and returns its text.
  std::string Reply(const THoxItems& items, int mode = 1, uint8_t language = kLangEnglish, bool success = true) {
    const std::string file = dir_ / "exchange/reply.xml";
    // WriteHoxReply does not create the folder itself: ErrorReplies shows that a missing directory
    // throws. So the folder is made first.
    ForceDirectories(dir_ / "exchange");
    WriteHoxReply(items, mode, language, file, success);
    std::string messages;
    // EXPECT rather than ASSERT, so the text is still returned. A failure prints xmllint's
    // messages and the written file.
    EXPECT_TRUE(ReplyValidates(file, &messages)) << messages << ReadFile(file);
    return Flat(ReadFile(file));
  }
  // THoxItems takes ownership of a unique_ptr, so the caller's object is copied field by field.
  // Only these nine fields are carried over; validation info and notes keep their defaults.
  std::string ApplicationReply(const THoxApplication& app) {
    THoxItems items;
    auto copy = std::make_unique<THoxApplication>();
    copy->ApplicationId = app.ApplicationId;
    copy->Procedure = app.Procedure;
    copy->LastSavedUser = app.LastSavedUser;
    copy->Folder = app.Folder;
    copy->UserReference = app.UserReference;
    copy->State = app.State;
    copy->LastSavedDate = app.LastSavedDate;
    copy->RetriesSending = app.RetriesSending;
    copy->ApplicationLanguage = app.ApplicationLanguage;
    items.push_back(std::move(copy));
    return Reply(items);
  }
};

TEST_F(BackOfficeReply, ErrorTableAndExceptionConstructors) {
  EXPECT_STREQ("Validate operation failed", kHoxErrors[0]);
  EXPECT_STREQ("The application is not in \"Ready to sign\" status", kHoxErrors[18]);
  EXPECT_STREQ("Application can not be imported with status %s. ", kHoxErrors[47]);
  EXPECT_STREQ("PDF Preview denied. Please first correct all issues resulting in severity 1 GUI validation "
               "messages: %s",
               kHoxErrors[71]);
  // CreateError takes the message from kHoxErrors by id, here 17.
  const EHoxException notFound = EHoxException::CreateError(kHoxErrNotFound);
  EXPECT_EQ(17, notFound.ErrorId);
  EXPECT_STREQ("The specified application was not found", notFound.what());
  // CreateErrorFmt fills the table entry's placeholder with the variant: 8 gives "less than 8
  // characters".
  const EHoxException tooLong = EHoxException::CreateErrorFmt(kHoxErrReferenceLength, {Variant(int32_t{8})});
  EXPECT_EQ(65, tooLong.ErrorId);
  EXPECT_STREQ("The reference number should be less than 8 characters long", tooLong.what());
  // A text from outside is an argument, never a format.
  const EHoxException locked = EHoxException::CreateErrorFmt(kHoxErrLocked, {Variant(std::string("x %s %d %n"))});
  EXPECT_EQ(37, locked.ErrorId);
  EXPECT_STREQ("Database error: Form is locked by user x %s %d %n", locked.what());
  // CreateErrorMsg keeps the id but uses the given text verbatim, so "%" and "%s" stay literal.
  const EHoxException given = EHoxException::CreateErrorMsg(kHoxErrCannotLoad, "100% %s");
  EXPECT_EQ(24, given.ErrorId);
  EXPECT_STREQ("100% %s", given.what());
  // kHoxErrorCount is one past the table, and an id there throws instead of reading beyond it.
  EXPECT_THROW(EHoxException::CreateError(kHoxErrorCount), ELogicError);
}

TEST_F(BackOfficeReply, ErrorReplies) {
  struct Case {
    int32_t id;
    std::string message;
    int mode;
    uint8_t language;
    std::string expected;
  } cases[] = {
      {35, "x", 1, kLangEnglish,
       "<Qor_2_Hox_response mode=\"production\" language=\"en\" result=\"failure\"><return_values>"
       "<return_value error_ID=\"35\">x</return_value></return_values></Qor_2_Hox_response>"},
      {35, "a=b=c", 0, kLangEnglish, "<return_value error_ID=\"35\">a=b=c</return_value>"},
      {0, "<&\"'>", 0, kLangEnglish, "<return_value error_ID=\"0\">&lt;&amp;&quot;&apos;&gt;</return_value>"},
      {17, "x", 0, 0, "mode=\"demo\" language=\"\" result=\"failure\""},
  };
  // The cases cover both modes (1 writes "production", 0 writes "demo"), language 0 (an empty
  // language attribute), "=" passing unchanged and the five XML specials being escaped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string file = dir_ / "reply.xml";
    WriteHoxErrorReply(c.id, c.message, c.mode, c.language, file);
    const std::string raw = ReadFile(file);
    const std::string text = Flat(raw);
    std::string messages;
    EXPECT_TRUE(ReplyValidates(file, &messages)) << messages;
    EXPECT_NE(std::string::npos, text.find(c.expected)) << text;
    // The XML declaration and DOCTYPE each end with CRLF. This is checked on the raw text because
    // Flat would remove those breaks.
    EXPECT_EQ(0u, raw.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                           "<!DOCTYPE Qor_2_Hox_response SYSTEM \"Qor_2_Hox_response.dtd\">\r\n<Qor_2_Hox_response "))
        << raw;
    EXPECT_EQ("\r\n", raw.substr(raw.size() - 2));
  }
  // The reply replaced the old file and left no temporary file.
  EXPECT_EQ(1u, ListDir(dir_.path() + "/", "reply.xml*", true).size());
  // Unlike Reply, nothing creates "missing", so the write fails with EEnvironmentError.
  EXPECT_THROW(WriteHoxErrorReply(35, "x", 1, kLangEnglish, dir_ / "missing/reply.xml"), EEnvironmentError);
}

TEST_F(BackOfficeReply, ApplicationAttributes) {
  const TDateTime saved = EncodeDate(2009, 3, 5) + EncodeTime(14, 7, 9, 0);
  struct Case {
    const char* name;
    int32_t id;
    uint8_t state;
    int32_t retries;
    std::string folder;
    TDateTime date;
    uint8_t language;
    std::string expected;
  } cases[] = {
      {"ready to send with retries", 7, 3, 2, "", 0, 0,
       "<application application_ID=\"7\" procedure=\"EP1001\" user_reference=\"REF\" state=\"ready_to_send\" "
       "last_saved_user=\"Ann Lee\" retries_sending=\"2\"></application>"},
      {"sent: no retries", 7, 4, 2, "", 0, 0,
       "<application application_ID=\"7\" procedure=\"EP1001\" user_reference=\"REF\" state=\"sent\" "
       "last_saved_user=\"Ann Lee\"></application>"},
      {"no state, unknown id, folder, date, language", -1, 0, 0, "A\\B\\C", saved, kLangEnglish,
       "<application application_ID=\"\" application_language=\"en\" procedure=\"EP1001\" user_reference=\"REF\" "
       "folder=\"A\\B\\C\" last_saved_date=\"05.03.2009 14:07:09\" last_saved_user=\"Ann Lee\"></application>"},
      {"special language 1", 7, 1, 0, "", 0, 1,
       "<application application_ID=\"7\" procedure=\"EP1001\" user_reference=\"REF\" state=\"draft\" "
       "last_saved_user=\"Ann Lee\"></application>"},
  };
  // The cases show several rules. State 3 writes "ready_to_send", 4 "sent", 1 "draft" and 0 no
  // attribute. retries_sending appears only with ready_to_send, even though the "sent" case also
  // has 2 retries. Id -1 writes an empty application_ID. An empty folder or a zero date is
  // omitted. Languages 0 and 1 write no application_language, while kLangEnglish writes "en".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THoxApplication app;
    app.ApplicationId = c.id;
    app.Procedure = "EP1001";
    app.UserReference = "REF";
    app.LastSavedUser = "Ann Lee";
    app.State = c.state;
    app.RetriesSending = c.retries;
    app.Folder = c.folder;
    app.LastSavedDate = c.date;
    app.ApplicationLanguage = c.language;
    const std::string text = ApplicationReply(app);
    EXPECT_NE(std::string::npos, text.find(c.expected)) << text;
    EXPECT_NE(std::string::npos, text.find("result=\"success\"")) << text;
  }
}

TEST_F(BackOfficeReply, StateIndexAndDateFormat) {
  const struct {
    const char* letter;
    int index;
  } states[] = {{"F", 1}, {"s", 2}, {"R", 3}, {"c", 4}, {"V", 0}, {"", 0}, {"FR", 0}};
  // Only the single letters F, s, R and c map to 1 to 4, and the case counts. V, an empty text and
  // two letters all give 0.
  for (const auto& s : states) EXPECT_EQ(s.index, HoxStateIndex(s.letter)) << s.letter;
  EXPECT_EQ("05.03.2009 14:07:09", FormatHoxDateTime(EncodeDate(2009, 3, 5) + EncodeTime(14, 7, 9, 0)));
  // Milliseconds are dropped, not rounded, so 23:59:59.999 stays in the same second.
  EXPECT_EQ("31.12.2099 23:59:59", FormatHoxDateTime(EncodeDate(2099, 12, 31) + EncodeTime(23, 59, 59, 999)));
  // A TDateTime of 0 is midnight of 30 December 1899.
  EXPECT_EQ("30.12.1899 00:00:00", FormatHoxDateTime(0));
  // Demo is true and maps to 0, which ErrorReplies writes as mode "demo".
  EXPECT_EQ(0, HoxReplyMode(true));
  EXPECT_EQ(1, HoxReplyMode(false));
}

// Messages come from the visible pages only, whatever their place among the
// container's children; a hidden page before them hides none of them.
TEST_F(BackOfficeReply, ValidationMessagesOfTheVisiblePages) {
  // The third argument false makes the page hidden. It is added first to show that it does not
  // hide the pages after it.
  AddPage("hidden", "Hidden", false);
  AddPage("applicant", "Applicant");
  AddPage("dates", "Dates");
  AddValidation("dates", 2, "date missing");
  AddValidation("applicant", 1, "name short");
  AddValidation("applicant", 0, "inactive", "0");
  AddValidation("hidden", 2, "on a hidden page");
  AddValidation("applicant", 0, "a hint", "true");
  THoxValidationInfo info;
  CollectHoxValidationMessages(App(), info);
  // The "0" message is inactive and the hidden page's message is dropped, which leaves three. They
  // come in page order, Applicant before Dates, and within a page in the order they were added.
  // The stored severity is 3 minus the given one: 1 becomes 2, 0 becomes 3 and 2 becomes 1.
  ASSERT_EQ(3u, info.Messages.size());
  const struct {
    int severity;
    const char* tab;
    const char* message;
  } expected[] = {{2, "Applicant", "name short"}, {3, "Applicant", "a hint"}, {1, "Dates", "date missing"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(expected[i].severity, info.GetMessage(static_cast<int>(i)).Severity);
    EXPECT_EQ(expected[i].tab, info.GetMessage(static_cast<int>(i)).GuiTab);
    EXPECT_EQ(expected[i].message, info.GetMessage(static_cast<int>(i)).Message);
  }
  // A second application is built directly with one message and one note, to check the elements
  // the writer produces from them.
  THoxItems items;
  auto app = std::make_unique<THoxApplication>();
  app->ValidationInfo.AddMessage(2, "v1", "Applicant", "name short");
  // The note has only a date, so its time prints as 00:00:00. The non-ASCII text tests the file's
  // encoding.
  app->AddInternalNote("Jörg Müller", "Subject é", "Text ü", EncodeDate(2009, 3, 5));
  items.push_back(std::move(app));
  const std::string text = Reply(items);
  EXPECT_NE(std::string::npos,
            text.find("<validation_info><validation_message severity=\"2\" validation_ID=\"v1\" gui_tab=\"Applicant\">"
                      "name short</validation_message></validation_info>"))
      << text;
  EXPECT_NE(std::string::npos,
            text.find("<internal_notes><internal_note author=\"Jörg Müller\" date=\"05.03.2009 00:00:00\" "
                      "subject=\"Subject é\">Text ü</internal_note></internal_notes>"))
      << text;
  std::string out;
  // iconv fails on bytes that are not valid UTF-8, so a zero exit shows the reply is well-formed
  // UTF-8. The converted output is discarded.
  EXPECT_EQ(0, RunShell("iconv -f UTF-8 -t UTF-16 " + ShellQuote(dir_ / "exchange/reply.xml") + " > /dev/null", &out))
      << out;
}

TEST_F(BackOfficeReply, NoActiveMessageAndNoNoteWriteNoElements) {
  AddPage("applicant", "Applicant");
  // "false", like "0", marks the message inactive.
  AddValidation("applicant", 2, "inactive", "false");
  THoxValidationInfo info;
  CollectHoxValidationMessages(App(), info);
  EXPECT_TRUE(info.Messages.empty());
  THoxItems items;
  // A default application has no messages and no notes, so neither wrapper element may appear.
  items.push_back(std::make_unique<THoxApplication>());
  const std::string text = Reply(items);
  EXPECT_EQ(std::string::npos, text.find("validation_info")) << text;
  EXPECT_EQ(std::string::npos, text.find("internal_notes")) << text;
}

}  // namespace
}  // namespace kuvo::test
