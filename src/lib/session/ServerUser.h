#pragma once
// One client session. The transports (SOAP session, CORBA servant) hold it by
// std::shared_ptr, obtained from TServerApplication::AddUser, and call its five
// operations: IExecuteEvent, IGetFile, ISetFile, IOnMessage and
// ICommandGUIEngine. The central one turns a named event with an INPUT text
// into a reply text: the text is parsed into INPUT, the name is dispatched (the
// login gate, the fixed client events, the grid lists, the session's handlers,
// the shared forms in registration order) and OUTPUT is written back.
// Subclasses (the filing application's session class) override the virtual
// event operations and register handlers.
//
// Thread safety. Requests of one session may arrive on several threads. The
// five operations hold the session lock while they work, so they run one at a
// time; different sessions run in parallel and share no lock on the event
// path. Handlers run under the session lock. The exceptions:
//  - the state text, read without the session lock (the "wait" answer), sits
//    behind a leaf lock of its own and changes only between whole texts;
//  - the identity fields (addresses, Windows user, transport id) behind
//    another leaf lock, since administration reads UserInfo without the
//    session lock;
//  - the login flags are atomic;
//  - a postponed command runs without the session lock while the state is
//    "wait"; meanwhile every operation answers at once without running:
//    events the fixed empty reply, downloads "snil", uploads "Cancel",
//    messages "" and commands "wait". The framework sets the state from the
//    command's result only after the command has returned.
// Lock order: session lock, then (inside handlers) the process-wide caches,
// then any log lock. No session lock is ever taken while the application lock
// is held; the other sessions are listed through a lock-free snapshot, which
// is released only after the session lock (a session's destructor never runs
// under a lock of the framework).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ApplicationLogger.h"
#include "DataListTable.h"
#include "DateUtils.h"
#include "Errors.h"
#include "FileTransfer.h"
#include "HandlerTable.h"
#include "StringList.h"
#include "TempSpace.h"
#include "TextValueStream.h"
#include "EventInput.h"
#include "VarList.h"
#include "Variant.h"
#include "WorkFolder.h"

namespace kuvo {

// The reply of an event that produced nothing: "{" CR LF ";" CR LF "}".
inline constexpr std::string_view kFixedEmptyReply = "{\r\n;\r\n}";
// What a request of a session gets once the stop has handed that session's
// logout rows over (its settings as they were then): the request is not
// carried out, so nothing it would change is lost.
inline constexpr const char* kRefusedAtTheStop =
    "The server is stopping: the request was not carried out (the stop has logged the session out)";
inline constexpr std::string_view kStateWait = "wait";

// Work run after the reply of the command that scheduled it, on the
// transport's thread and without the session lock. It answers its result
// text (FormatMessageResult(1, "") when the work succeeded), which becomes the
// session's state once it has returned; an exception gives
// FormatMessageResult(0, its message); the result "wait" or "" leaves the
// state empty. Until it returns the command may use the session freely: no
// other operation runs on it.
using TPostponedCommand = std::function<std::string(TServerUser& user)>;

// The session lock: a mutex that counts, per thread, the session locks that
// thread holds, so that code which must not run under one can check.
class TSessionLock {
 public:
  void lock();
  void unlock();
  bool try_lock();
  // True when the calling thread holds the lock of any session.
  static bool HeldByThisThread();

 private:
  std::mutex mutex_;
};

class TDGDataListServer;

// An event whose INPUT text goes beyond the session's bounds (bytes or
// entries): refused before it is parsed; the transport answers it with a
// fault.
class EEventInputLimit : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

class TServerUser {
 public:
  TServerUser();
  virtual ~TServerUser();
  TServerUser(const TServerUser&) = delete;
  TServerUser& operator=(const TServerUser&) = delete;

  // ---- the five session operations ------------------------------------------------
  // The sender arguments are accepted and not used. Without the application
  // object nothing happens and the result is empty. An INPUT text beyond the
  // session's bounds (SetEventInputLimits) is logged and refused with
  // EEventInputLimit, the only exception this operation lets out. INPUT lives
  // only while its event runs.
  std::string IExecuteEvent(std::string_view senderClass, std::string_view senderName,
                            std::string_view senderType, const std::string& eventName,
                            const std::string& eventValues);
  // Downloads and uploads; their bodies are DoGetFile and DoSetFile. While
  // the state is "wait" they answer "snil" and "Cancel" without running.
  std::string IGetFile(const std::string& fileName, const std::string& fileType,
                       const std::string& path);
  // IGetFile for a transport that writes a whole-file download from the
  // file: a "FILE" download (and an "XML" one of a file that is no XML
  // document) within the download limit answers an empty text and the open
  // file in *file, unless the session log takes the sent text; every other
  // answer is IGetFile's.
  std::string IGetFile(const std::string& fileName, const std::string& fileType, const std::string& path,
                       std::shared_ptr<TFileReplySource>* file);
  std::string ISetFile(const std::string& data, const std::string& fileType, const std::string& path);
  // REQUIRES: the session lock. Where IGetFile puts a whole-file download
  // that the transport writes from the file; nullptr when it takes text.
  std::shared_ptr<TFileReplySource>* FileReplyTarget() const { return file_reply_; }
  // Logs a "ClientError" report (not while the state is "wait"); the result
  // is always empty.
  std::string IOnMessage(const std::string& messageType, const std::string& paramString);
  // "wait" while a postponed command runs (without waiting for the session
  // lock); "InitStr" stores the init parameters; any other command goes to
  // OnCommand under the session lock. Throws EConvertError for an "InitStr"
  // whose "localid" is no number: the transport reports it.
  virtual std::string ICommandGUIEngine(const std::string& engineName, const std::string& paramString,
                                        const std::string& idEngine, const std::string& command);
  // Runs the postponed command, if one is set, on the calling thread, then
  // sets the state from its result; returns whether one ran. Called by a
  // transport after it sent the reply.
  bool RunPostponedCommand();
  bool HasPostponedCommand() const;

  // ---- state shared with the transports -------------------------------------------------
  void Lock() { session_lock_.lock(); }
  void Unlock() { session_lock_.unlock(); }
  const std::string& UID() const { return uid_; }
  TDateTime CreationTime() const { return creation_time_; }
  std::string TransportId() const;
  void SetTransportId(std::string id);
  bool IsSOAP() const { return soap_.load(); }
  void SetSOAP(bool soap) { soap_.store(soap); }
  bool LoggedIn() const { return logged_in_.load(); }
  bool LoggedOut() const { return logged_out_.load(); }
  bool DestroyRequested() const { return destroy_requested_.load(); }
  void SetDestroyRequested(bool v) { destroy_requested_.store(v); }
  // The address of the connection the requests come from, as the transport
  // sees it; the local-installation check trusts only this address.
  std::string PeerAddress() const;
  void SetPeerAddress(std::string address);
  // The address recorded at the first "Client.OnClientInit".
  std::string ClientAddress() const;
  std::string State() const;
  // Bytes and entries of one event's INPUT text at most; from the settings
  // file (EventInputMaxSize, EventInputMaxEntries) when the session is made.
  void SetEventInputLimits(int64_t maxBytes, int maxEntries);

  // ---- the event machinery (REQUIRES: session lock held) --------------------------------
  // Parses, dispatches and writes the reply; nullptr after a failure that
  // leaves no reply (the caller answers the fixed empty reply).
  std::unique_ptr<TMemoryTextStream> ExecuteEvent(const std::string& name, TMemoryTextStream& stream);
  // The same for an event text as it came: parsed straight into INPUT.
  std::unique_ptr<TMemoryTextStream> ExecuteEventText(const std::string& name, std::string_view text);
  // Fills INPUT from an event text; logs and throws when the text is bad.
  void ParsingStream(TMemoryTextStream& stream);
  void ParsingText(std::string_view text);
  // OUTPUT in reply layout; logs and throws when a value cannot be written.
  std::unique_ptr<TMemoryTextStream> StoreOutputList();
  virtual void DispatchEvent(const std::string& name);
  const std::string& LastEventName() const { return last_event_; }

  // ---- INPUT, OUTPUT, Cache (REQUIRES: session lock held) ------------------------------------
  // Readers never throw: a missing name or a failed conversion gives
  // Unassigned, "", 0 or false and a line in the session log.
  Variant GetInput(std::string_view name);
  std::string GetInputStr(std::string_view name);
  int32_t GetInputInt(std::string_view name);
  bool GetInputBool(std::string_view name);
  void SetInput(std::string_view name, const Variant& value);  // add or replace
  void SetCache(std::string_view name, const Variant& value);  // add or replace
  Variant GetCache(std::string_view name);
  int32_t GetCacheInt(std::string_view name);
  bool GetCacheBool(std::string_view name);
  bool HasCache(std::string_view name) const { return cache_.IndexOf(name) >= 0; }
  void SetOutput(std::string name, Variant value) { output_.Add(std::move(name), std::move(value)); }
  void SetOutputStr(std::string name, std::string text) { SetOutput(std::move(name), Variant(std::move(text))); }
  TEventInput& Input() { return input_; }
  TVarList& Output() { return output_; }
  TVarList& Cache() { return cache_; }
  // Queues "Client._GetFileListSize"; nothing for an empty list.
  void GetFileListSize(const TStringList& files, const std::string& callbackEvent);
  // Queues "Client._ShowMessage" with texts passed through
  // TranslateMessageTexts (flag bits: 1 title, 2 text; 4 is ignored here).
  void ShowMessage(const std::string& messageId, std::string title, std::string text,
                   const std::string& defaultButton, std::string buttons,
                   const std::string& callbackEvent, uint8_t flags);
  // Queues "Client._ShowMessageCheck": title, text and check text translated,
  // then the texts chosen by formatFlags (1 title, 2 text, 4 check text, 8
  // buttons) formatted with args by FormatWithArgs (never printf). A format
  // that does not fit its arguments raises EConvertError, which the event run
  // catches and logs.
  void ShowMessageCheck(const std::string& messageId, std::string title, std::string text,
                        std::string checkText, const std::string& defaultButton, std::string buttons,
                        const std::vector<Variant>& args, const std::string& callbackEvent,
                        uint8_t formatFlags);

  // ---- handlers and grids (REQUIRES: session lock held, or construction) -----------------------
  // A new registration of a name replaces the old one.
  void RegisterHandler(std::string_view name, TEventHandler handler) {
    handlers_.Register(name, std::move(handler));
  }
  void UnregisterHandler(std::string_view name) { handlers_.Unregister(name); }
  const THandlerTable& Handlers() const { return handlers_; }
  TDataListTable& DataLists() { return data_lists_; }
  // Registers a grid under its name and creates its client half; the grid
  // stays its creator's. The table refers to it weakly: once freed, no event
  // reaches it.
  void AddDataList(const std::string& name, TDGDataListServer* grid);
  // Removes the first grid of the name (not freeing it) and frees the client half.
  void RemoveDGDataListServer(const std::string& name);

  // ---- file transfer (REQUIRES: session lock held) -----------------------------------------
  // The XML file with its document type rewritten, as Base64; "snil" on failure.
  // The caller has confined the path.
  std::string GetXMLFile(const std::string& path);
  // Has the client upload its files into serverFolder, or download the server
  // files into clientFolder, one per round trip, then runs doneEvent.
  void SendFiles(const std::string& serverFolder, const TStringList& clientFiles, const std::string& doneEvent,
                 bool allFiles);
  void ReceiveFiles(const std::string& clientFolder, const TStringList& serverFiles,
                    const std::string& doneEvent, bool allFiles);
  static void FreeStreams(TTransferTable& table);
  TTransferTable& UploadStreams() { return upload_streams_; }
  TTransferTable& DownloadStreams() { return download_streams_; }
  TFileTransferState& TransferState() { return transfer_state_; }
  // Whether `bytes` more may be written into the work folder without passing
  // the session's quota, nor the temp folder's bounds for the session's peer
  // address and for all (TTempSpaceCharge); counts them when they may. Walks
  // the folder only when the running count would pass the quota or a bound.
  enum class TFolderRoom { kFits, kBeyondQuota, kBeyondTempShare };
  TFolderRoom ReserveWorkFolderBytes(int64_t bytes, int64_t quota);

  // ---- language -------------------------------------------------------------------------
  uint8_t LanguageId() const { return language_id_; }
  uint8_t SourceLanguageId() const { return source_language_id_; }
  // Stores the id; a change forgets the dictionary-cache index.
  void SetLanguage(uint8_t id);
  int32_t DictionaryCacheIndex() const { return dictionary_cache_index_; }
  void SetDictionaryCacheIndex(int32_t index) { dictionary_cache_index_ = index; }
  // The program text of a word ("SRC." key, through the process-wide cache)
  // in the session's language; the default when the session's language is its
  // source language or there is no main translation object. These three
  // never raise: an error is logged and the untranslated text comes back.
  virtual std::string DictionaryWord(const std::string& word, const std::string& defaultText);
  // An object name ("OBJ." key), without the cache.
  std::string OBJDictionaryWord(const std::string& name, const std::string& defaultText);
  // A database value ("DB.<table>.<value>") by the database translation
  // object; a text not found comes back unmarked.
  std::string DBDictionaryWord(const std::string& table, const std::string& value);
  // The word as its own key and default; raises what the dictionaries raise.
  std::string TranslateWord(const std::string& word, uint8_t sourceId, uint8_t targetId);
  // A free text through its word key (blanks to "_", or "_" in front) from
  // "Unitext" into the session's language; raises like TranslateWord.
  std::string TranslateText(const std::string& text);

  // ---- command channel -------------------------------------------------------------------
  static std::string FormatResult(int32_t code, std::string_view key, std::string_view value);
  static std::string FormatMessageResult(int32_t code, std::string_view text);
  const TStringList& InitParams() const { return init_params_; }
  // The last "InitStr" command's text as sent.
  const std::string& InitString() const { return init_string_; }
  int32_t LocalId() const { return local_id_; }
  // Schedules work to run after the reply and sets the state to "wait" at
  // once, so that a repeated command cannot schedule it twice.
  // REQUIRES: session lock held.
  void SetPostponedCommand(TPostponedCommand command);
  // Work without a result of its own: the state is empty when it ends, or
  // the error message when it raised.
  template <class Command>
    requires std::is_void_v<std::invoke_result_t<Command&, TServerUser&>>
  void SetPostponedCommand(Command command) {
    SetPostponedCommand(TPostponedCommand([run = std::move(command)](TServerUser& user) mutable {
      run(user);
      return std::string();
    }));
  }

  // ---- output produced outside an event (REQUIRES: session lock or postponed command) ------
  void SetPendingOutput(std::unique_ptr<TMemoryTextStream> pending) { pending_output_ = std::move(pending); }
  bool AccumulateOutput() const { return accumulate_output_; }
  void SetAccumulateOutput(bool v) { accumulate_output_ = v; }
  bool ApplicationLoaded() const { return application_loaded_; }
  void SetApplicationLoaded(bool v) { application_loaded_ = v; }

  // ---- log, user information, folders ------------------------------------------------------
  // A caption goes to the server log too; never throws.
  void Log(int level, std::string_view caption, std::string_view text) noexcept;
  // Whether a line of this level would be written anywhere.
  bool WantsLog(int level) const;
  std::string GetLogFileName() const { return log_.FileName(); }
  int GetLogLevel() const { return log_.Level(); }
  TApplicationLogger& SessionLog() { return log_; }
  virtual std::string UserInfo() const;
  // The work folder below the temp folder, with a trailing "/". Every session
  // has one: a session whose folder cannot be made is not created (its
  // constructor throws); ELogicError, never "", should it be missing.
  const std::string& WorkFolder() const;
  // True when the path, made absolute, lies inside the work folder (the text
  // compared with letter case, symbolic links resolved).
  virtual bool IsInTempFolder(const std::string& path) const;
  // True when the work folder's name still leads to the folder the session
  // made (no link, no other folder put in its place); otherwise logged under
  // where: nothing is written, cleaned or packed there.
  bool WorkFolderIsOwn(std::string_view where) const;
  virtual bool RemoveTempFolder();
  virtual std::string FormFileName(const std::string& name) const;
  virtual std::string ImageFileName(const std::string& name) const;

  // ---- event operations that others call directly --------------------------------------------
  // Logout; the transports call it (through FinishSession) before they free
  // the session.
  virtual void OnClientDone();
  // Every end of a session (the client's logout aside: a disconnect, a
  // destroy event, idle expiry, the server's stop, a transport that drops
  // it) runs the logout once, under the session lock, unless it ran. While
  // a postponed command runs (state "wait") it only marks the session
  // DestroyRequested and returns false: the transport ends the session
  // after the command returned. Never throws. REQUIRES: the session lock
  // not held by the caller.
  bool FinishSession();
  // The program stops and no request runs any more: the session hands the
  // rows its logout would write in the database to the stop's batch at once
  // (the logout then leaves them out), unless it logged out already or a
  // postponed command still runs. Takes the session lock; never throws.
  // REQUIRES: the session lock not held by the caller.
  void HandOverLogoutWrites();
  // The same from the stop signal on, while requests may still run: hands
  // the rows over only when no request of the session is under way (its
  // lock is free and no postponed command runs), so that a request in
  // flight is never logged out under it. Returns whether the session needs
  // nothing more of the stop's hand-over (handed, or logged out already);
  // false: try again once its request ended. Never throws.
  bool HandOverLogoutWritesIfIdle();
  // Under the session lock, at the start of each of the five operations:
  // throws std::runtime_error (kRefusedAtTheStop) once the stop handed the
  // session's rows over.
  void RefuseAfterTheStopsHandOver() const;
  // A client message of type 4 or more reaches every session, this one
  // through the dispatcher (its lock held), the others without their locks:
  // an override must be thread-safe.
  virtual void OnMessage(const std::string& nameEngine, const std::string& uid, int32_t localId,
                         const std::string& mid, const std::string& mstring, const std::string& mtype);

 protected:
  // Virtual event operations (REQUIRES: session lock held).
  virtual void OnClientInit();  // login
  // For HandOverLogoutWrites; the base writes nothing at its logout.
  virtual void OnHandOverLogoutWrites() {}
  // The back-office command; runs only for a caller the back-office gate
  // lets through (BackOfficeAllowed).
  virtual void OnHoxCommand();
  // The answer to a back-office command the gate refused (after its log
  // line); the base answers with the fixed empty reply.
  virtual void OnHoxRefused();
  virtual void OnDictionaryWord();
  virtual void OnHelp() {}
  virtual void OnClientIdle() {}
  virtual void OnInitStr();
  // Commands other than "InitStr"; the base answers "".
  virtual std::string OnCommand(const std::string& engineName, const std::string& paramString,
                                const std::string& idEngine, const std::string& command);
  // The file transfer: bodies of IGetFile and ISetFile (downloads and uploads
  // by type, paths confined to the work folder) and the next step of a list
  // transfer (the handler "ServerUser_OnSendFiles").
  virtual std::string DoGetFile(const std::string& fileName, const std::string& fileType,
                                const std::string& path);
  virtual std::string DoSetFile(const std::string& data, const std::string& fileType,
                                const std::string& path);
  virtual void OnSendFiles();
  // Seam of the message-box translation: translates the texts in place.
  virtual void TranslateMessageTexts(const std::string& messageId, std::string& title, std::string& text,
                                     std::string& checkText, std::string& buttons, uint8_t flags);

  // Registers a member function of the subclass.
  template <class User>
  void RegisterMethod(std::string_view name, void (User::*method)(TServerUser&)) {
    User* self = static_cast<User*>(this);
    RegisterHandler(name, [self, method](TServerUser& user) { (self->*method)(user); });
  }

 private:
  std::string ExecuteEventLocked(const std::string& eventName, const std::string& eventValues);
  void RunFixedClientEvent(int index);
  void RunClientInit();  // the local-installation check, then OnClientInit
  void RunHoxCommand();   // the back-office gate, then OnHoxCommand
  // Whether the back-office command may run for this session's peer; logs
  // the reason when not.
  bool BackOfficeAllowed();
  void RouteGridEvent(const std::string& name);
  void RouteClientMessage();
  void LogLogin(const std::string& text);
  void ApplyInitString(const std::string& command, const std::string& paramString);
  void DropUnwritableOutput();
  // Runs a parsed event: dispatch, then the reply (see ExecuteEvent).
  std::unique_ptr<TMemoryTextStream> RunParsedEvent(const std::string& name);
  // Throws EEventInputLimit (after a log line) for a text beyond the bounds.
  void CheckEventInput(const std::string& eventName, std::string_view text);
  void SetClientAddress(std::string address);
  void SetState(std::string state);
  void LogInputMissing(std::string_view what, std::string_view name);
  void LogInputConvert(std::string_view what, std::string_view name, std::string_view type);

  const TDateTime creation_time_;
  std::string uid_;
  mutable TSessionLock session_lock_;  // serialises the five operations and guards the rest
  std::shared_ptr<TFileReplySource>* file_reply_ = nullptr;  // during IGetFile only

  mutable std::mutex identity_lock_;  // leaf: guards the four fields below
  std::string client_address_;
  std::string peer_address_;
  std::string win_user_name_;
  std::string win_domain_;
  std::string transport_id_;

  mutable std::mutex state_lock_;  // leaf: guards state_
  std::string state_;

  std::atomic<bool> soap_{false};
  std::atomic<bool> logged_in_{false};
  std::atomic<bool> logged_out_{false};
  std::atomic<bool> destroy_requested_{false};
  // The stop's hand-over of the logout's rows ran (HandOverLogoutWrites,
  // HandOverLogoutWritesIfIdle): a later one does nothing.
  std::atomic<bool> stop_handed_{false};

  TPostponedCommand postponed_command_;  // guarded by session_lock_
  // Set by a gate that refuses the event: the reply is the fixed empty one.
  bool refuse_reply_ = false;
  // References to other sessions taken while the session lock is held; they
  // are dropped only after it is released, so that no session's destructor
  // runs under it.
  std::vector<std::shared_ptr<TServerUser>> release_after_unlock_;
  // Bytes the work folder holds at most, as far as uploads know: the size
  // found by the last walk of the folder plus what was uploaded since.
  int64_t work_folder_bytes_ = -1;
  // The same bytes in the counts of the temp folder; given back when the
  // session goes, after its folder.
  TTempSpaceCharge work_folder_charge_;
  std::atomic<int64_t> event_input_max_bytes_;
  std::atomic<int> event_input_max_entries_;
  TApplicationLogger log_;
  std::string last_event_;
  uint8_t language_id_ = 0;
  const uint8_t source_language_id_ = 0;
  int32_t dictionary_cache_index_ = -1;
  std::string work_folder_;
  TFolderId work_folder_id_;  // which folder work_folder_ named when it was made
  TFolderFd work_folder_held_;  // that folder, open and flock'ed while the session lives
  bool accumulate_output_ = false;
  std::unique_ptr<TMemoryTextStream> pending_output_;
  bool application_loaded_ = false;
  int32_t local_id_ = 0;
  THandlerTable handlers_{THandlerDuplicates::kReplace};
  TEventInput input_;
  TVarList output_;
  TVarList cache_;
  TDataListTable data_lists_;
  TStringList init_params_;
  std::string init_string_;
  TTransferTable upload_streams_;
  TTransferTable download_streams_;
  TFileTransferState transfer_state_;
};

// The text a reply line carries for an OUTPUT value (before the stream codes
// the empty text and line breaks). Throws EConvertError for a value that
// cannot be written (an integer beyond 32 bits, an unknown value, a nested
// array).
std::string OutputValueText(const Variant& value);

// The back-office code of a validation level: 0 gives 3, 1 gives 2, 2 gives 1,
// anything else -1.
int ValidationLevelToHoxCode(int level);

}  // namespace kuvo
