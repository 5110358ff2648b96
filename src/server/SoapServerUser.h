#pragma once
// A SOAP session: binds a client of the SOAP endpoint to one session object of
// the framework and maps the six SOAP methods onto its operations, with the
// repeat guard by RequestID.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "FileTransfer.h"
#include "SoapLedgers.h"
#include "TempSpace.h"

namespace kuvo {

class Te3SOAPParser;
class TServerUser;

inline constexpr const char* kSoapSessionNamespace = "urn:SOAPServer_Intf-IIeQor3Service";

// A new session id: 128 random bits as 32 upper-case hexadecimal digits. The
// id is the session's only credential, so it must not be guessable.
std::string NewSessionId();

// Whether the name is one of the six SOAP methods (any case).
bool IsSoapMethod(std::string_view name);

// Why a request that would store files is refused before the login.
inline constexpr std::string_view kNotLoggedIn = "the session is not logged in";

// The fault to a repeat of a RequestID whose answer could not be kept.
inline constexpr const char* kReplyGone =
    "The reply to this request is no longer available; send the request again with a new RequestID";
// The fault to a repeat of a chunk request (BPART, PART) whose chunk could
// not be kept, and to every later PART of that download: sent again, the
// request would answer the next chunk and the file would end short.
inline constexpr const char* kChunkGone =
    "The reply to this request is no longer available and its download cannot go on; begin the download "
    "again with BPART";

class TReplyStreams;

class TBaseSOAPServerUser {
 public:
  explicit TBaseSOAPServerUser(std::string id) : id_(std::move(id)) {}
  virtual ~TBaseSOAPServerUser() = default;
  TBaseSOAPServerUser(const TBaseSOAPServerUser&) = delete;
  TBaseSOAPServerUser& operator=(const TBaseSOAPServerUser&) = delete;

  using TClock = std::chrono::steady_clock;

  const std::string& Id() const { return id_; }
  // Runs the request's method and leaves the result or fault in message.
  virtual void Execute(Te3SOAPParser& message, const std::string& peerAddress) = 0;
  virtual bool Finished() const { return false; }

  // The time of the last request that used the session (its start and its
  // end); the session list logs idle sessions out after a while. Any thread.
  TClock::time_point LastUsed() const { return TClock::time_point(TClock::duration(last_used_.load())); }
  void Touch(TClock::time_point now = TClock::now()) { last_used_.store(now.time_since_epoch().count()); }

 private:
  const std::string id_;
  std::atomic<TClock::rep> last_used_{TClock::now().time_since_epoch().count()};
};

// The repeat guard: a request that carries a RequestID keeps its answer for
// a repeat of that RequestID until the session's next request. While the
// request runs its repeat is answered "wait"; once it has ended, never: the
// repeat gets the kept answer (a reply within the bounds of the stored-reply
// ledger in memory; a larger one in a file of the session's work folder,
// within the temp folder's bounds; a whole-file download is made again; a
// fault is kept as it was), or, only when none of that could be kept, the
// fault kReplyGone, which a client does not repeat. While a large answer is
// being written to its file the repeat is answered "wait" too: the fault
// comes only once keeping it has failed. A chunk of a chunked download that
// could not be kept gets kChunkGone instead, and so does every later PART of
// that download (by its Path as sent) until a BPART begins it again: a chunk
// never goes missing without an error. A request without a RequestID keeps
// nothing.
// The whole-file downloads that transports write from the file after the
// reply (streams) are registered in ReplyStreams(); the session's end
// (logout, DISCONNECT, "Client.OnDestroy", expiry, the list's removal) ends
// them, so that none keeps a file of the session open after it.
// Thread safety: several requests of one session may run at once on
// different workers. Each works on its own request parser; the session object
// reference, the last RequestID and what is kept sit behind lock_ (a leaf
// lock; files are written and read outside it). Only the latest request of
// the session keeps its answer: an earlier one that ends later (overlapping
// requests with the same RequestID) keeps nothing. The session object is
// shared: when the session ends (FreeUser) while another request still runs
// on it, that request keeps it alive until it finishes.
class Te3SOAPServerUser : public TBaseSOAPServerUser {
 public:
  // Creates the session object through the application object when it
  // exists; throws ESessionRefused, with the reason, when AddUser fails.
  explicit Te3SOAPServerUser(std::string id);
  // Removes the session object from the user table, logs it out and drops
  // it. Never throws.
  ~Te3SOAPServerUser() override;

  void Execute(Te3SOAPParser& message, const std::string& peerAddress) override;
  // True when the session object is gone.
  bool Finished() const override;
  // Logs the session object out (FinishSession), removes it from the user
  // table and drops it; while its postponed command runs the logout waits
  // for RunPostponedCommand (or the session object's own end).
  void FreeUser();
  std::shared_ptr<TServerUser> User() const;
  // Runs the session object's postponed command after the reply, when one is
  // set; ends the session when a "Client.OnDestroy" came in meanwhile.
  // Returns whether a command ran.
  bool RunPostponedCommand();
  bool HasPostponedCommand() const;
  // Whether the session object exists and is logged in.
  bool LoggedIn() const;
  // Whether the session may store files (uploads, attachments): logged in
  // and not logged out yet.
  bool MayStoreFiles() const;
  // Whether the session list still counts the session at the door (not
  // logged in); set by the list (any thread).
  bool AtDoor() const { return at_door_.load(); }
  void SetAtDoor(bool atDoor) { at_door_.store(atDoor); }
  // The streamed replies of the session (any thread).
  const std::shared_ptr<TReplyStreams>& ReplyStreams() const { return streams_; }

  // Test seam: called when a large answer is about to be written to its
  // file for a repeat, outside every lock (a test holds it there to look at
  // the repeat meanwhile). nullptr (the default) for none.
  using TKeepHook = void (*)();
  static void SetKeepHookForTesting(TKeepHook hook);

 private:
  // What is kept of the last request for a repeat of its RequestID.
  // kRunning: the request runs, or its answer is being kept (a repeat
  // waits); kGone, kChunkGone: keeping it failed.
  enum class TKept { kNothing, kRunning, kReply, kFault, kFile, kRemake, kGone, kChunkGone };

  void RunMethod(int method, Te3SOAPParser& m);
  // A download into m's result: a whole file streamed from the file (one of
  // the session's streams) or text.
  void GetFile(TServerUser& user, const std::string& fileName, const std::string& fileType,
               const std::string& path, Te3SOAPParser& m);
  std::string ExecuteEvent(const Te3SOAPParser& m);
  // The answer to a repeat; REQUIRES: lock_ held by guard, which it may
  // release (a kept file is read, a download made again, outside it).
  void AnswerRepeat(Te3SOAPParser& m, std::unique_lock<std::mutex>& guard);
  // Keeps the answer of the request of generation `generation` when it is
  // still the latest.
  void KeepAnswer(uint64_t generation, const Te3SOAPParser& m, const std::string& peerAddress);
  // REQUIRES: lock_ held (or the destructor). Gives back what is kept.
  void DropReply();
  // REQUIRES: lock_ held. Whether the request is a PART of a download that
  // lost a chunk (it must not run); a BPART begins its download again.
  bool LostChunkDownload(const Te3SOAPParser& m);

  mutable std::mutex lock_;  // leaf: guards the fields below
  std::shared_ptr<TServerUser> user_;
  std::string last_request_id_;
  uint64_t generation_ = 0;  // of the latest request
  TKept kept_ = TKept::kNothing;
  std::string kept_text_;     // kReply, kFault: the text
  std::string kept_address_;  // whom the kept bytes are counted for
  int64_t kept_bytes_ = 0;    // counted in StoredReplies() (kReply, kFault)
  // kFile: the reply in a file without a name in the session's work folder
  // (no listing or package of the folder sees it; it is gone with its last
  // holder), and the temp folder's charge for it.
  std::shared_ptr<TTransferFile> kept_file_;
  std::unique_ptr<TTempSpaceCharge> kept_file_charge_;
  std::array<std::string, 3> remake_;  // kRemake: FileName, FileType, Path; kChunkGone: Path
  // The Paths (as sent) of chunked downloads that lost a chunk, oldest
  // first; at most kMaxOpenTransfers.
  std::vector<std::string> lost_downloads_;
  std::atomic<bool> at_door_{true};
  const std::shared_ptr<TReplyStreams> streams_;
};

}  // namespace kuvo
