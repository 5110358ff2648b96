/*
 * Builds the save-chain fixture on top of MainWindowTest. SetUp makes the session a signable draft
 * with package files in its work folder and shows it. Command and Step then raise an event, and
 * Follow keeps answering the callbacks and value requests the replies ask for, with no values, up
 * to a fixed number of round trips. ApplRow and StoredFileCount read the stored application back
 * through Reach. BreakOutput and AddValidationError put the session into states where a save warns
 * or is refused.
 */
#include "SaveChainTestSupport.h"

#include "DbTestSupport.h"
#include "FileUtils.h"
#include "SampleModel.h"
#include "StrUtils.h"
#include "ValidationPages.h"
#include "ValidationsManager.h"
#include "o3Pages.h"

namespace kuvo::test {

namespace {

// The chain's own event: Follow raises it again whenever a reply names it as the callback.
constexpr const char* kSaveEvent = "FormMain_OnSaveFormAction";
// The event a client answers value requests with. Follow raises it with no input, so the session
// receives no client values.
constexpr const char* kValuesEvent = "GUIDataToBO_OnDone";
// A chain needs at most a handful of round trips; more means a loop.
constexpr int kMaxRoundTrips = 12;

// Names one document, claims.pdf, which PrepareEditor writes next to it in the work folder.
constexpr const char* kPackageData =
    "<?xml version=\"1.0\"?>\n<package-data><documents>"
    "<document file=\"claims.pdf\"/></documents></package-data>\n";
constexpr const char* kInternal = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<internal><pdf-documents/></internal>\n";

// Appends in order, so Follow's result lists the replies in the order they came.
void Append(TEntries& all, const TEntries& more) { all.insert(all.end(), more.begin(), more.end()); }

}  // namespace

void SaveChainTest::SetUp() {
  MainWindowTest::SetUp();
  // After a fatal failure in the base SetUp, user_ may be missing, so the editor is left
  // unprepared.
  if (HasFatalFailure()) return;
  PrepareEditor();
}

void SaveChainTest::PrepareEditor() {
  TUserOptions& o = user_->Options();
  // The state the tests treat as a draft, together with the "si" rights that sign commands need.
  o.FormState = 'F';
  o.AccessRights = "si";
  o.ReferenceNumber = "REF-1";
  SaveTextToFile(Work() + "package-data.xml", kPackageData);
  SaveTextToFile(Work() + "internal.xml", kInternal);
  SaveTextToFile(Work() + "claims.pdf", "%PDF-1.4 claims");
  // The form is shown before the title is sent, so the title event works on the shown window.
  Show();
  // The sample's title starts empty, which its rules report as an error:
  // the client fills it in, and the draft may be signed.
  Event("GUIDataToBO_OnDone", {{std::string(sample::kTitleControl) + ".Text", "A title"}});
  // An ASSERT in a void function only returns, so the check after it is skipped when the manager
  // has no pages.
  ASSERT_TRUE(user_->ValidationsManager && user_->ValidationsManager->Pages());
  Event("FormMain_Validations_Callback");
  // Level 2 is an error, as AddValidationError shows; at most 1 leaves warnings only, and signing
  // stays possible.
  ASSERT_LE(user_->ValidationsManager->Pages()->WorstLevel(), 1);
}

TEntries SaveChainTest::Command(const std::string& sender) {
  // For "mniSave" this raises "FormMain_mniSave_OnClick" with Sender "mniSave".
  return Follow(Event("FormMain_" + sender + "_OnClick", {{"Sender", sender}}));
}

TEntries SaveChainTest::Step(const TEntries& input) { return Follow(Event(kSaveEvent, input)); }

// Each trip scans the whole latest reply, so the last matching entry wins. Callbacks to any other
// event, such as the validations callback, are not followed. The loop stops when the reply names
// neither event or after kMaxRoundTrips trips.
TEntries SaveChainTest::Follow(TEntries reply) {
  TEntries all = reply;
  for (int trip = 0; trip < kMaxRoundTrips; ++trip) {
    std::string next;
    for (const auto& [name, value] : reply) {
      if (name == "Client._Callback" && (value == kSaveEvent || value == kValuesEvent)) next = value;
      if (name == "Client._GetValues" && value.rfind(kValuesEvent, 0) == 0) next = kValuesEvent;
    }
    if (next.empty()) break;
    reply = Event(next);
    Append(all, reply);
  }
  return all;
}

// Flattened to the row's two columns; empty while no form row has an application.
Strings SaveChainTest::ApplRow() {
  return IsqlValues(Reach(), "SELECT p.AppStatus, p.RefNo FROM PatAppl p JOIN Forms f ON f.ApplSeqNo = p.ApplSeqNo "
                           "WHERE f.FormID = " + std::to_string(user_->Options().FormID) + ";");
}

int SaveChainTest::StoredFileCount() {
  const Strings n = IsqlValues(Reach(), "SELECT COUNT(*) FROM Directory WHERE FormID = " +
                                          std::to_string(user_->Options().FormID) + ";");
  // -1 when the query gives no value or no number, so a failed query is not mistaken for zero
  // stored files.
  return n.empty() ? -1 : StrToIntDef(n[0], -1);
}

void SaveChainTest::BreakOutput() {
  // Overwrites the style sheet in the test folder with text that does not parse.
  dir_.Write("config/xslt/kuvoport_AF.xslt", "<xsl:stylesheet version=\"1.0\" broken");
}

void SaveChainTest::AddValidationError() {
  // The model's validations container, found by class.
  auto* validations = static_cast<To3Validations*>(App().FindByClass(To3Validations::StaticClassInfo()));
  ASSERT_NE(validations, nullptr);
  auto* v = To3Object::CreateNamed<To3Validation>(*validations, "vError");
  // Placed on the first page at level 2, the level WorstLevel must report afterwards.
  v->SetPageName(Pages().front()->Name());
  v->SetLevel(static_cast<TValidationLevel>(2));
  v->SetMessage("an error");
  v->SetValue("true");
  ASSERT_TRUE(user_->ValidationsManager && user_->ValidationsManager->Pages());
  // The pages are only updated by the callback event, so it is raised before WorstLevel is
  // checked.
  Event("FormMain_Validations_Callback");
  ASSERT_EQ(user_->ValidationsManager->Pages()->WorstLevel(), 2);
}

}  // namespace kuvo::test
