// The reply objects, the fixed tables, the exception and the writer of the
// back office's reply file.
#include "HoxXml.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "LanguageTable.h"
#include "MessageBox.h"
#include "ProcessUtils.h"
#include "StrUtils.h"
#include "XMLSimple.h"

namespace kuvo {

// An error's id is its index plus 1; entries with %s or %d are meant for CreateErrorFmt.
const char* const kHoxErrors[kHoxErrorCount] = {
    "Validate operation failed",
    "Sign operation failed",
    "Information operation failed",
    "Removing operation failed",
    "Send operation failed",
    "Export operation failed",
    "Import operation failed",
    "Max sub-folder nesting exceeded 255",
    "You do not have permissions to execute this action",
    "Required file name is missing",
    "Folder %s does not exist",
    "Username or password is incorrect",
    "At least one input parameter is missing",
    "The application must first be validated",
    "The application can not be imported since it already exists and has a applicationid %s",
    "The information of the application validation is out of date. You must revalidate the application!",
    "The specified application was not found",
    "The application can only be processed manually in the File Manager",
    "The application is not in \"Ready to sign\" status",
    "The information of the application validation is out of date. You must revalidate and reimport the "
    "application",
    "The %s procedure is not supported",
    "The application is not in \"Ready to send\" status",
    "Database initialization failed",
    "The specified application could not be loaded from the database",
    "sg1-file was not found",
    "zg1-file was not found",
    "OpenSSL library initialisation failed.",
    "Please check that your SmartCard is correctly inserted into the reader",
    "The .INI file of the %s procedure was not found",
    "The application does not contain the necessary file %s",
    "Error:  Attachment file %s not found or Size = 0 , Size %s",
    "PKCS7_VerifyData error during checking receipt, file %s",
    "PKCS7_VerifyData_CA error during checking receipt, file %s",
    "%s",
    "%s",
    "%s",
    "Database error: Form is locked by user %s",
    "Database error: Cannot load form",
    "Loading data from AnnexF failed!",
    "Application data could not be saved to database",
    "Command %s is not supported",
    "The value of parameter \"meta\" doesn't match command %s",
    "User Management is not switched on the server side in %s mode",
    "Language %s is unknown",
    "File %s was not found",
    "The selected application has sent status, but was not exported yet. Please first export before removing.",
    "Signature record is incorrect. There must be only one signature record.",
    "Application can not be imported with status %s. ",
    "File %s for facsimile signature is not AnnexF compliant",
    "SmartCard PIN was not correctly specified",
    "File %s is not AnnexF compliant. %s",
    "%s command is only available for applications",
    "%s - not a user defined folder",
    "Invalid signature XML file",
    "At least one alphabetical or facsimile signature must be present in the package in order to import into "
    "the 'Ready to Send' state.",
    "No signatures can be present in the package when importing into the 'Drafts' or the 'Ready to Sign' "
    "state.",
    "No electronic signatures can be present in the package.",
    "Non-standard and non-referenced files found in the package: %s",
    "Invalid application status requested: %s",
    "Invalid procedure code: %s",
    "Soft certificate file not found.",
    "Soft certificate password is incorrect.",
    "Request is not valid against Hox_2_Qor_input_2.dtd",
    "Production mode is NOT enabled, please check Filemanager settings.",
    "The reference number should be less than %d characters long",
    "XML file %s is not valid",
    "File name %s is invalid.",
    "%s file is not ZIP file.",
    "File name %s is too long.",
    "Import denied. Please first correct all issues resulting in severity 1 GUI validation messages",
    "Processing of exactly the same application has been initiated by an earlier request. Please wait for the "
    "processing to finish before resubmitting this request.",
    "PDF Preview denied. Please first correct all issues resulting in severity 1 GUI validation messages: %s",
};

// Index 0 is empty in both state tables, so state 0 has no name and no status letter.
const char* const kHoxStateNames[5] = {"", "draft", "ready_to_sign", "ready_to_send", "sent"};
const char* const kHoxStatusLetters[5] = {"", "F", "S", "R", "C"};
const char* const kHoxModeNames[2] = {"demo", "production"};

namespace {

// Rejects indexes outside the table, reporting the 1-based id.
const char* TableEntry(int index) {
  if (index < 0 || index >= kHoxErrorCount) throw ELogicError("No back-office error " + std::to_string(index + 1));
  return kHoxErrors[index];
}

// Attributes of the reply are plain values; the model escapes them.
void AddAttr(TXMLTag& tag, std::string_view name, std::string_view value) { tag.AddAttribute(name, value); }

}  // namespace

// The exception carries the 1-based id with the table's text.
EHoxException EHoxException::CreateError(int index) { return EHoxException(index + 1, TableEntry(index)); }

EHoxException EHoxException::CreateErrorFmt(int index, const std::vector<Variant>& args) {
  return EHoxException(index + 1, FormatWithArgs(TableEntry(index), args));
}

// Only checks that the index is valid; the given message replaces the table text.
EHoxException EHoxException::CreateErrorMsg(int index, const std::string& message) {
  TableEntry(index);
  return EHoxException(index + 1, message);
}

// ---- reply objects --------------------------------------------------------------------------

void THoxValidationMessage::WriteTo(TXMLTag& parent) const {
  // The message becomes the element's text, and the other fields become attributes.
  TXMLTag* tag = parent.AddTag("validation_message", Message);
  AddAttr(*tag, "severity", std::to_string(Severity));
  AddAttr(*tag, "validation_ID", ValidationId);
  AddAttr(*tag, "gui_tab", GuiTab);
}

void THoxValidationInfo::AddMessage(int32_t severity, const std::string& validationId, const std::string& guiTab,
                                    const std::string& message) {
  auto m = std::make_unique<THoxValidationMessage>();
  m->Severity = severity;
  m->ValidationId = validationId;
  m->GuiTab = guiTab;
  m->Message = message;
  Messages.push_back(std::move(m));
}

void THoxValidationInfo::WriteTo(TXMLTag& parent) const {
  // No messages means no validation_info element at all.
  if (Messages.empty()) return;
  TXMLTag* info = parent.AddTag("validation_info");
  for (const auto& m : Messages) m->WriteTo(*info);
}

void THoxInternalNote::WriteTo(TXMLTag& parent) const {
  TXMLTag* tag = parent.AddTag("internal_note", NoteText);
  AddAttr(*tag, "author", Author);
  AddAttr(*tag, "date", FormatHoxDateTime(NoteDate));
  AddAttr(*tag, "subject", Subject);
}

void THoxApplication::AddInternalNote(const std::string& author, const std::string& subject,
                                      const std::string& noteText, TDateTime noteDate) {
  auto note = std::make_unique<THoxInternalNote>();
  note->Author = author;
  note->Subject = subject;
  note->NoteText = noteText;
  note->NoteDate = noteDate;
  InternalNotes.push_back(std::move(note));
}

void THoxApplication::WriteTo(TXMLTag& parent) const {
  TXMLTag* tag = parent.AddTag("application");
  // -1, set for status "V", writes the attribute with an empty value.
  AddAttr(*tag, "application_ID", ApplicationId == -1 ? std::string() : std::to_string(ApplicationId));
  // Only language ids of 2 or more are written.
  if (ApplicationLanguage >= 2) AddAttr(*tag, "application_language", LanguageCode(ApplicationLanguage));
  AddAttr(*tag, "procedure", Procedure);
  AddAttr(*tag, "user_reference", UserReference);
  // Only states 1 to 4 have a name; state 0 writes no state attribute.
  if (State != 0 && State < 5) AddAttr(*tag, "state", kHoxStateNames[State]);
  if (!Folder.empty()) AddAttr(*tag, "folder", Folder);
  if (LastSavedDate > 0) AddAttr(*tag, "last_saved_date", FormatHoxDateTime(LastSavedDate));
  if (!LastSavedUser.empty()) AddAttr(*tag, "last_saved_user", LastSavedUser);
  // The retry count is written only for ready-to-send applications.
  if (State == kHoxStateReadyToSend) AddAttr(*tag, "retries_sending", std::to_string(RetriesSending));
  ValidationInfo.WriteTo(*tag);
  if (InternalNotes.empty()) return;
  TXMLTag* notes = tag->AddTag("internal_notes");
  for (const auto& note : InternalNotes) note->WriteTo(*notes);
}

void THoxReturnValues::AddValue(int32_t errorId, const std::string& message) {
  // Stored as "id=message" and split apart again in WriteTo.
  Values.push_back(std::to_string(errorId) + "=" + message);
}

void THoxReturnValues::WriteTo(TXMLTag& parent) const {
  if (Values.empty()) return;
  TXMLTag* values = parent.AddTag("return_values");
  for (const std::string& entry : Values) {
    // Splits at the first '=', so "5=a=b" gives error_ID "5" and text "a=b"; an entry without '='
    // becomes an id with empty text.
    const size_t eq = entry.find('=');
    const std::string id = eq == std::string::npos ? entry : entry.substr(0, eq);
    const std::string text = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    AddAttr(*values->AddTag("return_value", text), "error_ID", id);
  }
}

// ---- operations -----------------------------------------------------------------------------

int HoxReplyMode(bool demoVersion) { return demoVersion ? 0 : 1; }

uint8_t HoxStateIndex(std::string_view statusLetter) {
  // Matches case-insensitively from index 1 up, so "r" gives 3, and an empty or unknown letter
  // gives 0.
  for (uint8_t i = 1; i < 5; ++i)
    if (SameText(statusLetter, kHoxStatusLetters[i])) return i;
  return 0;
}

std::string FormatHoxDateTime(TDateTime value) {
  TDateParts p;
  try {
    p = DecodeDateTime(value);
  } catch (const EConvertError&) {
    p = DecodeDateTime(0);  // no day can be made of it: the zero date
  }
  char text[32];
  // Written as DD.MM.YYYY hh:mm:ss. Each part is taken modulo its width, so the text always fits
  // the buffer, and a year of 12345 prints as 2345.
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", p.day % 100, p.month % 100, p.year % 10000,
                p.hour % 100, p.minute % 100, p.second % 100);
  return text;
}

std::string HoxReplyText(const THoxItems& items, int mode, uint8_t language, bool success) {
  TXMLSimpleDocument doc;
  TXMLTag* root = doc.CreateRoot("Qor_2_Hox_response");
  // Mode 0 is demo; any other value is production.
  root->AddAttribute("mode", kHoxModeNames[mode == 0 ? 0 : 1]);
  root->AddAttribute("language", LanguageCode(language));
  root->AddAttribute("result", success ? "success" : "failure");
  // Each item writes its own element under the root, in list order.
  for (const auto& item : items) item->WriteTo(*root);
  TXMLDescriptionTag* declaration = doc.AddDescription();
  declaration->AddAttribute("version", "1.0");
  declaration->AddAttribute("encoding", "UTF-8");
  doc.SetUTF8(true);
  doc.AddDoctype("Qor_2_Hox_response")->SetSystemId("Qor_2_Hox_response.dtd");
  // The document text ends with CR LF.
  return doc.GetXMLText() + "\r\n";
}

void WriteHoxReply(const THoxItems& items, int mode, uint8_t language, const std::string& outFile, bool success) {
  const std::string text = HoxReplyText(items, mode, language, success);
  // A fresh name beside the target: two replies to one path never share it.
  std::string temp = outFile + ".XXXXXX";
  // mkstemp swaps the six X characters for a unique suffix and creates the file.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw EEnvironmentError("Cannot create file " + outFile);
  // mkstemp's 0600 becomes the mode of a file the program creates normally,
  // within the process's file-creation mask.
  ::fchmod(fd, 0644 & ~FileCreationMask());
  size_t done = 0;
  // Loops over partial writes; an error or a zero-byte write stops early and leaves done short.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  // The target is replaced only after a complete write and a successful close. On the same
  // filesystem, rename swaps it whole, so readers see either the old file or the full new one. On
  // any failure the temp file is removed and an error is thrown.
  if (done != text.size() || !closed || std::rename(temp.c_str(), outFile.c_str()) != 0) {
    std::remove(temp.c_str());
    throw EEnvironmentError("Cannot write file " + outFile);
  }
}

void WriteHoxErrorReply(int32_t errorId, const std::string& message, int mode, uint8_t language,
                        const std::string& outFile) {
  // An error reply holds a single return_values item and reports failure.
  THoxItems items;
  auto values = std::make_unique<THoxReturnValues>();
  values->AddValue(errorId, message);
  items.push_back(std::move(values));
  WriteHoxReply(items, mode, language, outFile, false);
}

void WriteHoxApplicationReply(TLocalDataSet& connection, To3Application* application, int32_t formId,
                              uint8_t language, const std::string& outFile, int mode) {
  THoxItems items;
  LoadHoxApplication(connection, application, formId, items);
  // The result reads success only when a document model was supplied.
  WriteHoxReply(items, mode, language, outFile, application != nullptr);
}

}  // namespace kuvo
