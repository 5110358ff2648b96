#pragma once
// The process-wide object of the session framework: the server log, the user
// table (UID to session) and the form table (name to shared server form), the
// clean-up of session work folders, and the seams of the translation service.
// The main program creates exactly one (a subclass that supplies the session
// class through CreateUser), publishes it with SetServerApplication and clears
// the reference before freeing it; all other code tests ServerApplication()
// before use and works with reduced effects without it.
//
// Ownership: the application owns the shared forms. The user table only
// refers to the sessions (weak references); they belong to the transport
// objects that asked for them with AddUser.
//
// Locks: the application lock guards changes of the user table. Readers take
// an immutable snapshot of the table (published under that lock) and never
// wait for it, so a session can list the other sessions while it holds its own
// lock, and no session lock is ever taken under the application lock. A
// snapshot holds the sessions alive: whoever takes one releases it outside
// every lock, since the last reference to a session may be in it and a
// session's destructor must not run under a lock (LockUsers does this for
// callers that need the lock).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ApplicationLogger.h"
#include "Errors.h"
#include "HandlerTable.h"
#include "SessionSettings.h"

namespace kuvo {

class TServerForm;
class TServerUser;

// The application lock: a mutex that knows whether the calling thread holds it.
class TApplicationLock {
 public:
  void lock() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  bool HeldByThisThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

// A session that the application could not create (AddUser's failure, such
// as its work folder that cannot be made), as a transport refuses it to its
// client: the text names the reason, not the server's folders.
class ESessionRefused : public EEnvironmentError {
 public:
  using EEnvironmentError::EEnvironmentError;
};

// The live sessions with the application lock held while the object lives.
// The lock is released before the references to the sessions, so that a
// session whose last reference is here is freed outside the lock.
class TLockedUsers {
 public:
  const std::vector<std::shared_ptr<TServerUser>>& Users() const { return users_; }
  std::shared_ptr<TServerUser> Find(std::string_view uid) const;

 private:
  friend class TServerApplication;
  std::vector<std::shared_ptr<TServerUser>> users_;  // destroyed after lock_
  std::unique_lock<TApplicationLock> lock_;
};

class TServerApplication {
 public:
  TServerApplication();
  virtual ~TServerApplication();
  TServerApplication(const TServerApplication&) = delete;
  TServerApplication& operator=(const TServerApplication&) = delete;

  // ---- sessions ---------------------------------------------------------------
  // The session class of the program; the base creates a plain TServerUser.
  virtual std::shared_ptr<TServerUser> CreateUser();
  // Creates a session under the application lock and enters it in the user
  // table under its UID; nullptr (and a line in the extended log) on failure,
  // with the reason in *failure when given (a text a client may see: a
  // session whose work folder cannot be made is refused with it).
  std::shared_ptr<TServerUser> AddUser(std::string* failure = nullptr);
  // Removes the session's entry (by UID); never frees the session.
  void RemoveUser(const TServerUser& user);
  // The live sessions of the user table in table order. Lock-free: safe under
  // any other lock, a session lock included.
  std::vector<std::shared_ptr<TServerUser>> Users() const;
  std::shared_ptr<TServerUser> FindUser(std::string_view uid) const;
  int UserCount() const;
  // The application lock held with the table's sessions, for transports that
  // list or look up sessions under it.
  TLockedUsers LockUsers();

  // The application lock, for transports that need the user table to stay
  // unchanged across several steps. REQUIRES: no session lock is taken while
  // it is held.
  void Lock() { application_lock_.lock(); }
  void Unlock() { application_lock_.unlock(); }
  bool LockHeldByThisThread() const { return application_lock_.HeldByThisThread(); }

  // ---- shared forms -------------------------------------------------------------
  // Creates a form and appends it to the form table. A failure is logged and
  // raised again: a form that cannot be registered stops the program's start.
  // REQUIRES: called before any transport runs (the table is read unlocked).
  TServerForm* AddForm(const std::string& name,
                       const std::function<std::unique_ptr<TServerForm>()>& create);
  template <class Form>
  Form* AddForm(const std::string& name) {
    return static_cast<Form*>(AddForm(name, [] { return std::make_unique<Form>(); }));
  }
  int FormCount() const { return static_cast<int>(forms_.size()); }
  TServerForm* Form(int index) const;
  TServerForm* FindForm(std::string_view name) const;
  // The handler of the first form, in registration order, that has the name.
  const TEventHandler* FindFormHandler(std::string_view eventName) const;

  // ---- log and folders --------------------------------------------------------------
  void Log(int level, const std::string& text) noexcept;
  std::string GetLogFileName() const { return server_log_.FileName(); }
  int GetLogLevel() const { return server_log_.Level(); }
  // Deletes the session work folders ("000*") in the temp folder.
  void RemoveTempDirs() noexcept;
  // The same for a given temp folder: nothing unless the folder, with
  // symbolic links and ".." resolved, is a folder "temp" inside a folder
  // "data" (any letter case) and its path is longer than 3 characters; only
  // real folders are deleted, never a symbolic link or what it points to;
  // each is worked on through descriptors from the folder opened here, never
  // onto another file system or another mount; a folder that a live session
  // holds (of this program or another) stays.
  static void RemoveTempDirsIn(const std::string& tempDir) noexcept;
  // Deletes the session logs older than the setting, except those of live
  // sessions; run at start and then at most once an hour as sessions are
  // created. Never throws.
  void RemoveOldSessionLogs() noexcept;
  // Measures the session logs and, when they take more than the setting
  // SessionLogFolderMaxSize, deletes the oldest (those of live sessions last)
  // until they take at most nine tenths of it. Run at start, with the hourly
  // age clean-up, and when the bytes sessions have written since the last
  // run take the folder beyond the cap (NoteSessionLogBytes): the folder is
  // not listed for each line. Never throws.
  void CapSessionLogs() noexcept;
  // Counts bytes a session added to its log. Safe from any thread, with any
  // lock held (a cap run it may start takes no lock of the server).
  void NoteSessionLogBytes(size_t bytes) noexcept;

  // ---- fields written by the host before the transports run ----------------------
  const std::string& Version() const { return version_; }
  const std::string& HostAddress() const { return host_address_; }
  void SetHostAddress(std::string v) { host_address_ = std::move(v); }
  const std::string& WebPort() const { return web_port_; }
  void SetWebPort(std::string v) { web_port_ = std::move(v); }

  // ---- translation service seams ------------------------------------------------------
  // The dictionary operations. The program's application subclass calls them
  // itself, while no session exists: InitDictionary and the file setters in
  // its constructor, DoneDictionary in its destructor (the base calls none of
  // them). InitDictionary starts the translation service; SetDictionaryFile
  // loads a dictionary into the main translation object (nothing before
  // InitDictionary); SetDbDictionaryFile creates the database translation
  // object on its first call and loads the dictionary into it; DoneDictionary
  // stops the service. The file setters raise the dictionary's errors.
  virtual void InitDictionary();
  virtual void SetDictionaryFile(const std::string& fileName);
  virtual void SetDbDictionaryFile(const std::string& fileName);
  virtual void DoneDictionary();
  // A form description translated into the session's language, through the
  // process-wide form caches (cacheName "" bypasses them). A text form that
  // cannot be translated raises; an XML form that does not parse comes back
  // as it came.
  virtual std::string TranslateForm(TServerUser& user, const std::string& text,
                                    const std::string& cacheName);
  virtual std::string TranslateXmlForm(TServerUser& user, const std::string& text,
                                       const std::string& cacheName);

 private:
  struct UserEntry {
    std::string uid;
    std::weak_ptr<TServerUser> user;
    std::string log_file;  // the session's log, kept by the log clean-up
  };
  using UserTable = std::vector<UserEntry>;

  void PrepareLogAndTempFolder();
  // A section or key that stands twice in the settings file or the FM
  // configuration file (a block appended to the file) may not be read where
  // the operator looks: every start names each one, its lines and the line
  // read, on the console (stderr) and in the server log beside "Server
  // start".
  void ReportRepeatedSettings(const std::string& conf);
  // RemoveOldSessionLogs when the last run is an hour ago.
  void RemoveOldSessionLogsHourly() noexcept;

  // Lock order: the application lock is taken with no session lock held; only
  // log locks are taken inside it.
  TApplicationLock application_lock_;  // guards changes of users_
  TApplicationLogger server_log_;
  // Replaced as a whole under application_lock_; read without it.
  std::atomic<std::shared_ptr<const UserTable>> users_;
  std::vector<std::pair<std::string, std::unique_ptr<TServerForm>>> forms_;
  std::string version_;
  std::string host_address_;
  std::string web_port_ = "80";
  std::atomic<std::chrono::steady_clock::rep> last_log_sweep_{0};
  // The bytes of the session logs as last measured plus those written since;
  // a cap run starts when they pass cap_run_at_. One run at a time.
  std::atomic<int64_t> session_log_bytes_{0};
  std::atomic<int64_t> cap_run_at_{kDefaultSessionLogFolderMaxSize};
  std::atomic<bool> cap_running_{false};
};

// The server log's file of the home the settings name: the log folder's
// "<program>.log" (beside the program when there is no log folder).
std::string ServerLogFileName();

// The process-wide reference to the one application object (nullptr while
// none is published). Safe to read from any thread.
TServerApplication* ServerApplication();
void SetServerApplication(TServerApplication* application);

}  // namespace kuvo
