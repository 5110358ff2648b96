#pragma once
// The back office's reply file: the objects that build it, the error
// vocabulary of the back-office interface (EHoxException and its table),
// the reading of a stored application's state and the writer.
//
// A reply is an application reply (result "success": the stored
// application's identity, state, active validation messages and internal
// notes) or an error reply (result "failure": one error number and its
// message). It is written UTF-8 to a temporary file beside the target and
// renamed over it, so a reader never sees half a reply.
//
// Texts from outside (the database, the model, messages) are never used as
// format strings: only table entries holding "%s" or "%d" are formatted, with
// FormatWithArgs.
//
// Ownership: the reply objects and their lists live only during one call.
// Thread safety: no shared mutable state; called on the session's thread
// under its lock with the session's own connection and model.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DateUtils.h"
#include "Errors.h"
#include "Variant.h"

namespace kuvo {

class TLocalDataSet;
class TXMLTag;
class To3Application;

// ---- fixed tables ---------------------------------------------------------------------------
inline constexpr int kHoxErrorCount = 72;
// Entry index (0-based) has the error number index + 1.
extern const char* const kHoxErrors[kHoxErrorCount];
// By state index: "", "draft", "ready_to_sign", "ready_to_send", "sent".
extern const char* const kHoxStateNames[5];
// The application status letters of the same indexes: "", "F", "S", "R", "C".
extern const char* const kHoxStatusLetters[5];
// By mode index: "demo", "production".
extern const char* const kHoxModeNames[2];

inline constexpr uint8_t kHoxStateReadyToSend = 3;
// The folder walk gives up after this many levels (a loop in the users table).
inline constexpr int kHoxMaxFolderLevels = 255;
// Table indexes (error number - 1) of the entries the command raises.
inline constexpr int kHoxErrFolderNesting = 7;    // 8
inline constexpr int kHoxErrNotFound = 16;        // 17
inline constexpr int kHoxErrDatabaseInit = 22;    // 23
inline constexpr int kHoxErrCannotLoad = 23;      // 24
inline constexpr int kHoxErrGeneric = 34;         // 35
inline constexpr int kHoxErrLocked = 36;          // 37
inline constexpr int kHoxErrNotSaved = 39;        // 40
inline constexpr int kHoxErrReferenceLength = 64; // 65
inline constexpr int32_t kHoxGenericErrorId = kHoxErrGeneric + 1;

// An error the back office is told by number.
class EHoxException : public EKuvoError {
 public:
  EHoxException(int32_t errorId, const std::string& message) : EKuvoError(message), ErrorId(errorId) {}
  // The table's message of entry index; ErrorId = index + 1.
  static EHoxException CreateError(int index);
  // The table's message of entry index formatted with args (FormatWithArgs).
  static EHoxException CreateErrorFmt(int index, const std::vector<Variant>& args);
  // message as given (already translated); ErrorId = index + 1.
  static EHoxException CreateErrorMsg(int index, const std::string& message);

  int32_t ErrorId;
};

// ---- reply objects --------------------------------------------------------------------------
class THoxBaseClass {
 public:
  virtual ~THoxBaseClass() = default;
  // Appends this object's element (if any) under parent.
  virtual void WriteTo(TXMLTag& parent) const = 0;
};
using THoxItems = std::vector<std::unique_ptr<THoxBaseClass>>;

class THoxValidationMessage : public THoxBaseClass {
 public:
  void WriteTo(TXMLTag& parent) const override;
  std::string ValidationId;
  int32_t Severity = 1;  // 1 error, 2 warning, 3 information
  std::string GuiTab;    // caption of the page that shows the message
  std::string Message;
};

class THoxValidationInfo : public THoxBaseClass {
 public:
  void WriteTo(TXMLTag& parent) const override;
  void AddMessage(int32_t severity, const std::string& validationId, const std::string& guiTab,
                  const std::string& message);
  // REQUIRES: 0 <= index < Messages.size().
  THoxValidationMessage& GetMessage(int index) const { return *Messages.at(static_cast<size_t>(index)); }
  std::vector<std::unique_ptr<THoxValidationMessage>> Messages;
};

class THoxInternalNote : public THoxBaseClass {
 public:
  void WriteTo(TXMLTag& parent) const override;
  std::string Subject;
  std::string NoteText;
  std::string Author;
  TDateTime NoteDate = 0;
};

class THoxApplication : public THoxBaseClass {
 public:
  void WriteTo(TXMLTag& parent) const override;
  void AddInternalNote(const std::string& author, const std::string& subject, const std::string& noteText,
                       TDateTime noteDate);

  int32_t ApplicationId = -1;
  std::string Procedure;
  std::string LastSavedUser;
  std::string Folder;  // folder names from the top, joined by "\"
  std::string UserReference;
  uint8_t State = 0;  // index of kHoxStateNames
  TDateTime LastSavedDate = 0;
  THoxValidationInfo ValidationInfo;
  std::vector<std::unique_ptr<THoxInternalNote>> InternalNotes;
  int32_t RetriesSending = 0;
  uint8_t ApplicationLanguage = 0;  // language id; 0 unknown
};

class THoxReturnValues : public THoxBaseClass {
 public:
  void WriteTo(TXMLTag& parent) const override;
  // Appends "<errorId>=<message>".
  void AddValue(int32_t errorId, const std::string& message);
  std::vector<std::string> Values;
};

// ---- operations -----------------------------------------------------------------------------
// 0 ("demo") for a demo version, 1 ("production") otherwise.
int HoxReplyMode(bool demoVersion);
// The index of the letter in kHoxStatusLetters, without letter case; 0 when
// absent.
uint8_t HoxStateIndex(std::string_view statusLetter);
// "dd.mm.yyyy hh:nn:ss".
std::string FormatHoxDateTime(TDateTime value);

// The reply document's text (declaration, document type, root element and a
// final line break). Throws what the XML model throws.
std::string HoxReplyText(const THoxItems& items, int mode, uint8_t language, bool success);
// Writes HoxReplyText to a temporary file in outFile's folder and renames it
// over outFile. EEnvironmentError when it cannot be written.
void WriteHoxReply(const THoxItems& items, int mode, uint8_t language, const std::string& outFile, bool success);
// A reply with one return value errorId=message, result "failure".
void WriteHoxErrorReply(int32_t errorId, const std::string& message, int mode, uint8_t language,
                        const std::string& outFile);
// LoadHoxApplication, then the reply; "success" with an application, else
// "failure". Database failures propagate.
void WriteHoxApplicationReply(TLocalDataSet& connection, To3Application* application, int32_t formId,
                              uint8_t language, const std::string& outFile, int mode);
// Reads the stored application formId (row, folder path, state) and, with an
// application, its active validation messages and notes; appends the new
// THoxApplication to items. EHoxException 8 when the folder chain is deeper
// than kHoxMaxFolderLevels.
void LoadHoxApplication(TLocalDataSet& connection, To3Application* application, int32_t formId,
                        THoxItems& items);
// The active validation messages of the visible pages, pages in child order,
// messages in tree order.
void CollectHoxValidationMessages(To3Application& application, THoxValidationInfo& info);

}  // namespace kuvo
