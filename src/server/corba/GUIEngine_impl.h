#pragma once
// The servant of one CORBA client session: owns a session object of the
// framework and forwards the GUIEngine operations to its five operations.
//
// Ownership: the servant is reference-counted by the ORB; the object adapter
// holds the one reference from activation until deactivation (a closed client
// connection, TerminateUser, the ORB's shut-down). The session is shared: a
// request that runs while the session ends keeps it alive to its end.
//
// The session ends in two ways. "Client.OnDestroy" and "DISCONNECT" take it
// out of the user table and drop it without a logout; the servant stays
// active and answers the fixed empty reply and empty texts. The servant's
// destruction takes it out of the user table, logs it out and drops it.
//
// Thread safety: operations run on the ORB's threads, several at once; the
// session's own lock serialises its work. lock_ guards only the session
// reference (a leaf lock).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "GUIServer.hh"

namespace kuvo {

class TCorbaConnections;
class TServerUser;

class TGUIEngine_impl : public POA_GUIEngine {
 public:
  // Creates the session through the application object when it exists;
  // throws ESessionRefused, with the reason, when it cannot be created.
  // `adapter` is the object adapter the servant is activated in.
  TGUIEngine_impl(PortableServer::POA_ptr adapter, std::shared_ptr<TCorbaConnections> connections);
  ~TGUIEngine_impl() override;

  // The adapter's object id as text; becomes the session's transport id.
  // With admitted, the object was admitted by the connection table
  // (TCorbaConnections::Admit), and the servant's destruction releases it.
  // REQUIRES: called once, before activation.
  void SetObjectId(const std::string& id, bool admitted = false);
  const std::string& ObjectId() const { return object_id_; }
  std::shared_ptr<TServerUser> User() const;

  char* ExecuteEvent(const char* SenderClass, const char* SenderName, const char* SenderType,
                     const char* EventName, const char* EventValues) override;
  char* GetFile(const char* FileName, const char* FileType, const char* Path) override;
  char* SetFile(const char* FileName, const char* FileType, const char* Path) override;
  char* OnMessage(const char* MessageType, const char* ParamString) override;
  char* GetGUIEngine(const char* Text1, const char* Text2, CORBA::String_out Text3,
                     GUIEngine_out Engine) override;
  char* SetGUIEngine(const char* Text1, const char* Text2, const char* Text3,
                     GUIEngine_ptr Engine) override;
  char* CommandGUIEngine(const char* EngineName, const char* ParamString, const char* IDEngine,
                         const char* Command) override;

  // Records the caller and its connection, then dispatches; an operation
  // this interface does not have is answered with BAD_OPERATION, minor 0,
  // COMPLETED_NO.
  CORBA::Boolean _dispatch(omniCallHandle& handle) override;
  // True only for the interface's own repository id.
  CORBA::Boolean _is_a(const char* repositoryId) override;
  PortableServer::POA_ptr _default_POA() override;

 private:
  // The session for one request, with the caller's address recorded.
  std::shared_ptr<TServerUser> RequestUser();
  // Logs the session out (FinishSession), takes it out of the user table
  // and drops this servant's reference; while its postponed command runs the
  // logout waits for CommandGUIEngine (or the session object's own end).
  void EndSession();

  PortableServer::POA_var adapter_;
  std::shared_ptr<TCorbaConnections> connections_;
  std::string object_id_;
  bool admitted_ = false;
  // Lists the object with the caller's connection in the connection table
  // (each connection that reaches it holds it), unless it was the last one
  // listed.
  void NoteCaller(const std::string& peer);
  // Tells the connection table once that the session's user has logged in,
  // and once that the session ended (logged out, or its end asked for).
  void NoteLogin() noexcept;

  std::atomic<bool> login_noted_{false};
  std::atomic<bool> end_noted_{false};
  bool had_user_ = false;  // a session was made for it (set in the constructor)
  mutable std::mutex lock_;  // leaf: guards the three fields below
  std::shared_ptr<TServerUser> user_;
  std::string last_peer_;    // the ORB's peer address of the last request
  std::string listed_peer_;  // the connection last listed with the object
};

}  // namespace kuvo
