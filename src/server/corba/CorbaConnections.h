#pragma once
// Which client connection holds which session: the CORBA front end lists
// every GUIEngine object with the first connection that carried a request for
// it (or the CreateInstance that made it), and when the ORB reports that a
// connection closed, the objects listed with it are deactivated, so that their
// servants log their sessions out and free them.
//
// Connections are named by the ORB's peer address ("giop:tcp:ip:port"),
// which is unique among the open connections.
//
// Thread safety: every method may be called from any thread. The table sits
// behind lock_, a leaf lock: nothing is called out while it is held, so it may
// be taken under the application lock or inside an ORB callback. The
// deactivations run on a thread of the tracker's own, which waits on a
// condition variable while there is nothing to do; they run without lock_, so
// a servant released there may take the application and session locks.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kuvo {

class TCorbaConnections {
 public:
  // Deactivates the object with this id; must not throw.
  using TDeactivate = std::function<void(const std::string& objectId)>;

  TCorbaConnections();
  // Stops the worker thread.
  ~TCorbaConnections();
  TCorbaConnections(const TCorbaConnections&) = delete;
  TCorbaConnections& operator=(const TCorbaConnections&) = delete;

  // Starts the worker thread that runs the deactivations.
  void Start(TDeactivate deactivate);
  // Ends the worker thread (closes queued before are still handled) and
  // forgets the deactivation; later closes change the table only.
  void Stop();

  // A request for the object came over the connection. The object stays
  // listed with the first connection seen; an empty peer (an in-process call)
  // is not listed.
  void Notify(const std::string& objectId, const std::string& peer);
  // The connection closed: its objects leave the table and are deactivated
  // on the worker thread.
  void ConnectionClosed(const std::string& peer);
  // The object is gone (its servant was released).
  void Forget(const std::string& objectId);

  // Admits a new session object for a client: lists it with the client's
  // connection (none for an empty peer) and counts it as live, unless that
  // connection already holds maxPerConnection objects or maxTotal admitted
  // objects are live; then answers false and changes nothing.
  bool Admit(const std::string& objectId, const std::string& peer, int maxPerConnection,
             int maxTotal);
  // An admitted object is gone: forgotten and no longer counted.
  void Released(const std::string& objectId);
  // Admitted objects not yet released.
  int LiveCount() const;
  // Objects listed with the connection.
  int CountOn(const std::string& peer) const;

  // "Active" while the object is listed with an open connection, else "".
  std::string ConnState(const std::string& objectId) const;
  std::string PeerOf(const std::string& objectId) const;
  int Count() const;

  // Waits until every close reported so far has been handled (tests).
  void WaitIdle();

 private:
  void Run();

  mutable std::mutex lock_;  // leaf: guards the fields below
  std::condition_variable wake_;
  std::condition_variable idle_;
  // REQUIRES: lock_ held.
  void Unlist(std::map<std::string, std::string>::iterator it);

  std::map<std::string, std::string> peers_;  // object id -> peer
  std::map<std::string, int> listed_;         // peer -> objects listed with it
  int live_ = 0;                              // admitted objects not yet released
  std::deque<std::vector<std::string>> closed_;  // object ids to deactivate, per closed connection
  bool busy_ = false;
  bool stopping_ = false;
  TDeactivate deactivate_;
  std::thread worker_;
};

}  // namespace kuvo
