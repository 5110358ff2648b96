#pragma once
// Which client connections hold which session: the CORBA front end lists
// every GUIEngine object with each connection that carried a request for it
// and the one whose CreateInstance made it (a client that reaches the factory
// through a corbaloc address calls its engine over a second connection, and
// its ORB may close the first one once it is idle). When the ORB reports that
// the last of them closed, the object is deactivated, so that its servant
// logs its session out and frees it; the extended log says so.
//
// Connections are named by the ORB's peer address ("giop:tcp:ip:port"),
// which is unique among the open connections.
//
// Sessions are counted per client address too (the host part of the peer
// address, which the ORB takes from the accepted socket): one address holds
// at most its share of them, so that one client host cannot take every
// session from the others.
//
// The table also keeps the open client connections themselves, so that one
// client address cannot take them all: a connection beyond its address's
// share is refused. At the cap on all connections, and when a new one would
// leave fewer free descriptors than the reserve, another gives way to it by
// the rule shared with the SOAP endpoint (ConnectionStanding.h): a
// connection that holds a session whose user logged in never does (one
// whose sessions never logged in is judged as any other once kLoginGrace
// has passed since it first held one); an idle one goes first (nothing
// received since its last request, or since its opening kRequestGrace ago;
// at once for an address that keeps closing silent sockets, a reconnect
// loop), the one idle longest first, then one still receiving its request
// below the minimum pace, the slowest first (bytes a second since the
// request's first byte, its first second not judged); then, for a new one
// whose address stays within its share of the connections not at work, one
// just accepted of the address furthest beyond that share. The address
// holding the most, then the oldest, breaks an exact tie. A connection
// running a request or receiving one at the minimum pace never gives way:
// when none can, the new one is refused. A connection given up is told so
// (GIOP CloseConnection, CorbaTransport.cpp), and a request of it that the
// ORB still dispatches is refused "completed no" (RequestStarted). Making
// room ranks the connections by what each was last seen doing (the worker
// looks every second) and asks only the first few anew, so it costs about
// the same at any number of connections. And the table ends the sessions
// that see no request for the session time-out (a client that stopped
// without closing its connection).
//
// Ownership: TCorbaServer makes the table and owns it; the factory, the
// session servants and the connection gate (CorbaTransport.h) share it, so
// that a request or an accepted connection under way while the server stops
// still finds it.
//
// Thread safety: every method may be called from any thread. The table sits
// behind lock_, a leaf lock: nothing is called out while it is held, so it may
// be taken under the application lock or inside an ORB callback. The
// deactivations run on a thread of the tracker's own, which waits on a
// condition variable while there is nothing to do; they run without lock_, so
// a servant released there may take the application and session locks.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionStanding.h"

namespace kuvo {

// The caps on open client connections.
struct TCorbaConnectionLimits {
  int maxConnections = 1000;       // all client connections
  int maxPerAddress = 250;         // connections of one client address
  int descriptorReserve = 128;     // descriptors left free for the rest of the program
  int descriptorLimit = 0;         // the process's limit; 0: not checked
  int minRequestRate = 500;        // bytes a second a request being received keeps to be spared
};

// The caps on sessions (admitted objects).
struct TCorbaSessionLimits {
  int perConnection = 100;  // objects listed with one client connection
  int perAddress = 2500;    // live objects of one client address
  int total = 10000;        // live objects in all
  // Open connections of one client address (TCorbaConnectionLimits'
  // maxPerAddress; 0: not checked): a new session needs room for one more,
  // since a client that reached the factory through a corbaloc address calls
  // its engine over a connection of its own.
  int connectionsPerAddress = 0;
};

class TCorbaConnections {
 public:
  using TClock = std::chrono::steady_clock;
  // Deactivates the object with this id; must not throw.
  using TDeactivate = std::function<void(const std::string& objectId)>;
  // Writes a line to the program's log; must not throw.
  using TNote = std::function<void(const std::string& line)>;

  // The bytes the socket has received since it was opened; negative when
  // unknown (then every connection without a running request counts as
  // idle). Must not block.
  using TReceivedProbe = int64_t (*)(int descriptor);

  // What Open decided about a new connection.
  enum class TVerdict { kAccepted, kAddressFull, kAllFull, kNoDescriptors };
  // What Admit decided about a new session object. kAddressFull is the first
  // refusal of an address since it was last admitted one, kAddressStillFull
  // each further one (so that a flood of refusals is told once).
  enum class TAdmission {
    kAdmitted,
    kAllFull,
    kAddressFull,
    kAddressStillFull,
    kConnectionFull,
    kNoConnectionRoom
  };
  struct TOpened {
    TVerdict verdict = TVerdict::kAccepted;
    // Given up for the new one (accepted only): the connection to close,
    // with its socket descriptor as Open was told it; empty for none.
    std::string closePeer;
    int closeDescriptor = -1;
    // Whether room had to be made: at the descriptor reserve, else at the cap.
    bool reserve = false;
    // The one given up: idle, else receiving its request at closePace bytes
    // a second; how it stood (closeKind) and on what ground it gave way.
    bool closeIdle = false;
    int64_t closePace = 0;
    standing::TKind closeKind = standing::TKind::kIdle;
    standing::TGround closeGround = standing::TGround::kNothingDoing;
    // What the look for room found among the open connections: idle ones,
    // ones receiving a request below the minimum pace, ones receiving one
    // at the pace (or just accepted, their first request on its way), ones
    // running a request.
    int idle = 0;
    int slow = 0;
    int paced = 0;
    int running = 0;
    // Of the paced ones, those just accepted and silent (their first request
    // on its way, or a reconnect loop's).
    int young = 0;
    // Ones that hold a session whose user logged in: they never give way;
    // ones whose sessions have not logged in yet, within kLoginGrace.
    int sessions = 0;
    int loggingIn = 0;
  };
  // How often the worker thread notes which connections are idle and which
  // receive a request, so that a request is timed from no later than this
  // after its first byte.
  static constexpr std::chrono::seconds kMarkPeriod{1};
  // A request's first second is not judged: its bytes come in bursts, and
  // one that has just begun is not taken for a stalled one. Then it keeps
  // to the minimum pace from the start of that second.
  static constexpr std::chrono::seconds kRequestGrace{1};
  // A connection that holds sessions none of whose users has logged in is
  // spared this long after it first held one, for the login on its way.
  static constexpr std::chrono::seconds kLoginGrace{5};

  TCorbaConnections();
  // Stops the worker thread.
  ~TCorbaConnections();
  TCorbaConnections(const TCorbaConnections&) = delete;
  TCorbaConnections& operator=(const TCorbaConnections&) = delete;

  // Starts the worker thread that runs the deactivations (and, with a
  // session time-out, ends the idle sessions); note, when given, receives
  // a line for each session ended for idleness.
  void Start(TDeactivate deactivate, TNote note = nullptr);
  // Ends the worker thread (closes queued before are still handled) and
  // forgets the deactivation; later closes change the table only.
  void Stop();

  // A request for the object came over the connection: the object is listed
  // with it too; an empty peer (an in-process call) is not listed.
  void Notify(const std::string& objectId, const std::string& peer);
  // The object's user has logged in: the connections that hold it no longer
  // give way at the caps.
  void LoggedIn(const std::string& objectId);
  // The connection closed: the objects that no other open connection holds
  // leave the table and are deactivated on the worker thread.
  void ConnectionClosed(const std::string& peer);
  // The object's session ended (its user logged out, its end was asked for,
  // it was terminated): its connections stand as they would without it, and
  // it no longer counts against the caps of its connection, its address and
  // all; it stays listed until its servant goes (its client may still call
  // it). note_ gets "CORBA session <id> ended: <why>", once for a session.
  void SessionEnded(const std::string& objectId, const std::string& why);
  // The object is gone (its servant was released).
  void Forget(const std::string& objectId);

  // Admits a new session object for a client: lists it with the client's
  // connection (none for an empty peer) and counts it as live, in all and for
  // the client's address (none for ""), unless limits.total admitted objects
  // are live, the address holds limits.perAddress live ones or the
  // connection limits.perConnection listed ones; then answers why and
  // changes nothing but the mark that the address is being refused.
  TAdmission Admit(const std::string& objectId, const std::string& peer, const std::string& address,
                   const TCorbaSessionLimits& limits, TClock::time_point now = TClock::now());
  // An admitted object is gone: forgotten and no longer counted, in all and
  // for its address.
  void Released(const std::string& objectId);
  // Admitted objects not yet released, in all and of one address.
  int LiveCount() const;
  int LiveFrom(const std::string& address) const;
  // Objects listed with the connection.
  int CountOn(const std::string& peer) const;

  // "Active" while the object is listed with an open connection, else "".
  std::string ConnState(const std::string& objectId) const;
  // The connections that hold the object, in the order they first reached it.
  std::vector<std::string> PeersOf(const std::string& objectId) const;
  int Count() const;

  // ---- client connections -------------------------------------------------------
  // A client connection was accepted: peer is its ORB name, host its address,
  // descriptor its socket. Lists it unless the limits refuse it; at the cap
  // on all connections or at the descriptor reserve the answer may name
  // another one to close, already taken out of the table (its close
  // reported later changes nothing more than its sessions). now: the time
  // of the accept (tests give another).
  TOpened Open(const std::string& peer, const std::string& host, int descriptor,
               const TCorbaConnectionLimits& limits, TClock::time_point now = TClock::now());
  // How the table learns the bytes each connection has received (none by
  // default). Set before the first Open.
  void SetReceivedProbe(TReceivedProbe probe);
  // Open client connections, and those of one address.
  int OpenCount() const;
  int OpenFrom(const std::string& host) const;
  // A request runs on the connection (for an object, "" for the factory): the
  // connection is not idle, and the object's session not idle either, until
  // RequestEnded. False (and nothing counted) when the connection was given
  // up for a new one: its client was told that nothing more runs there, so
  // the request must not run (refused "completed no").
  bool RequestStarted(const std::string& peer, const std::string& objectId);
  void RequestEnded(const std::string& peer, const std::string& objectId);

  // ---- idle sessions -------------------------------------------------------------------
  // Admitted objects without a request for this long are deactivated by the
  // worker thread; zero or less: never (the default).
  void SetSessionTimeout(std::chrono::milliseconds timeout);
  // Takes the objects idle at the time now out of the table and queues them
  // for deactivation; returns how many. Also notes which connections are
  // idle then (see MarkIdle). The worker does this on its own.
  int ExpireIdle(TClock::time_point now);

  // Waits until every close reported so far has been handled (tests).
  void WaitIdle();

 private:
  // A client address that holds open connections.
  struct THost {
    int open = 0;
    standing::TSilentCloses silent;
    // A client of the address reached a session over a connection other
    // than the one that made it (a corbaloc client's ORB does).
    bool enginesElsewhere = false;
  };
  struct TConnection {
    std::string host;
    const THost* address = nullptr;  // its entry of per_host_
    int descriptor = -1;
    uint64_t serial = 0;  // order of opening
    int busy = 0;         // requests running on it
    // Received bytes and the time when it was last seen with no request
    // under way (opened, its requests ended, found idle): bytes beyond
    // these are a request being received, which began after that time.
    int64_t markBytes = 0;
    TClock::time_point markTime;
    // Since when it waits for a request: its opening, or its last request's
    // end.
    TClock::time_point idleSince;
    // Received bytes when last asked (negative: never, or unknown): the
    // worker asks every kMarkPeriod, so making room ranks the connections
    // by these without asking each one.
    int64_t seenBytes = -1;
    // Whether the mark is the opening (a new connection's first request
    // follows at once), and since when the request beyond the mark is
    // timed: its opening, else when it was first seen under way, no later
    // than kMarkPeriod after its first byte while the worker runs.
    bool markIsOpening = true;
    bool receiving = false;
    TClock::time_point receivingSince{};
  };
  struct TActivity {
    TClock::time_point lastUsed;
    int busy = 0;
  };
  struct TAddressSessions {
    int live = 0;           // admitted objects not yet released
    bool refusing = false;  // refused since its last admission
  };

  void Run();
  // REQUIRES: lock_ held. Takes the connection that gives way first for a
  // new one of host (see the top of this file) out of the table and names
  // it in opened, with what was found; false when none may give way.
  bool GiveWay(const TCorbaConnectionLimits& limits, TClock::time_point now, const std::string& host,
               TOpened& opened);
  // REQUIRES: lock_ held. The connection's received bytes; negative when
  // unknown.
  int64_t Received(const TConnection& connection) const;
  // What a connection is doing at the time now: running a request, idle
  // (which moves its mark to now), or receiving a request of `bytes` for
  // `elapsed` (see receivingSince) at `pace` bytes a second.
  // REQUIRES: lock_ held.
  struct TProgress {
    enum TState { kRunning, kIdle, kReceiving } state;
    int64_t pace = 0;
    int64_t bytes = 0;
    TClock::duration elapsed{};
    // Below the minimum: fewer bytes than its time after its grace asks.
    bool Below(int64_t minimum) const;
  };
  TProgress ProgressOf(TConnection& connection, TClock::time_point now) const;
  // A request of `bytes` timed since `since`, at the time now.
  static TProgress Receiving(int64_t bytes, TClock::time_point since, TClock::time_point now);
  // A connection accepted less than kRequestGrace ago that has received
  // nothing yet: its first request is on its way (a client connects to send
  // one), so it is not idle; it is timed from its opening.
  static bool FirstRequestOnItsWay(const TConnection& connection, int64_t bytes, TClock::time_point now);
  // What the connection was doing when last asked (ProgressOf), with the
  // pace of a request counted up to now, so never above its pace now.
  // REQUIRES: lock_ held.
  static TProgress LastSeen(const TConnection& connection, TClock::time_point now);
  // REQUIRES: lock_ held. The connection's record in the terms of the rule
  // shared with the SOAP endpoint, by what it was found doing; loggingIn:
  // it holds a session whose login may be on its way.
  standing::TRecord RecordOf(const std::string& peer, const TConnection& connection, const TProgress& progress,
                             const TCorbaConnectionLimits& limits, TClock::time_point now, bool& loggingIn) const;
  // REQUIRES: lock_ held. GiveWay's steps: every connection ranked by what it
  // was last seen doing (room_entries_, room_connections_, room_picks_;
  // returns those holding a session whose login may be on its way), and the
  // first few asked anew (room_asked_).
  int RankLastSeen(const TCorbaConnectionLimits& limits, TClock::time_point now, uintptr_t newcomerAddress);
  void AskAnew(const TCorbaConnectionLimits& limits, TClock::time_point now);
  // Connections asked anew when room is made, the first by LastSeen.
  static constexpr size_t kAskedToGiveWay = 16;
  // Moves the mark of every idle connection to now, so that a request that
  // begins later is timed from no earlier than this. The idle-session check
  // calls it (at least once a minute while a session time-out is set).
  // REQUIRES: lock_ held.
  void MarkIdle(TClock::time_point now);
  // REQUIRES: lock_ held.
  void Unopen(std::map<std::string, TConnection>::iterator it);
  // REQUIRES: lock_ held. ExpireIdle's work; a log line per session ended.
  int ExpireLocked(TClock::time_point now, std::vector<std::string>& lines);
  // Passes the lines to note_. REQUIRES: lock_ not held.
  void NoteAll(const std::vector<std::string>& lines);

  mutable std::mutex lock_;  // leaf: guards the fields below
  std::condition_variable wake_;
  std::condition_variable idle_;
  // An object and the connections that hold it.
  struct THeld {
    std::vector<std::string> peers;  // a few: the factory's and the engine's
    bool loggedIn = false;
    bool ended = false;  // its session ended (SessionEnded): it holds nothing
  };
  // What one connection holds: its objects, those of them whose users logged
  // in, those whose sessions ended, and since when it has held any; and how
  // the client reaches the sessions it made over it: over this connection
  // too, or over another one (the last seen).
  struct THolding {
    int objects = 0;
    int loggedIn = 0;
    int ended = 0;
    TClock::time_point since;
    bool enginesHere = false;
    std::string enginePeer;
  };
  // REQUIRES: lock_ held. Whether a new session made over the connection
  // needs a connection more for its calls: when the client reached its
  // sessions over another connection that is closed now; when nothing is
  // known of the client, when another client of its address does so.
  bool NeedsAnotherConnection(const std::string& peer, const THost& host) const;
  // REQUIRES: lock_ held. Lists the object with the connection (once).
  void Hold(const std::string& objectId, const std::string& peer, TClock::time_point now);
  // REQUIRES: lock_ held. The connection no longer holds the object.
  void Unhold(const std::string& peer, const THeld& held);
  // REQUIRES: lock_ held.
  void Unlist(std::map<std::string, THeld>::iterator it);

  std::map<std::string, THeld> held_;        // object id -> the connections that hold it
  std::map<std::string, THolding> holding_;  // peer -> what it holds
  int live_ = 0;                              // admitted objects not yet released
  std::map<std::string, TAddressSessions> per_address_;  // addresses holding live objects
  std::map<std::string, std::string> address_of_;        // live object id -> its address
  std::deque<std::vector<std::string>> closed_;  // object ids to deactivate, per closed connection
  std::map<std::string, TConnection> connections_;  // open client connections by peer
  std::map<std::string, THost> per_host_;           // client addresses that hold open connections
  std::set<std::string> given_up_;                  // connections given up, until their close is reported
  std::set<std::string> ended_;                     // admitted objects ended (SessionEnded), not yet released
  // GiveWay's, reused: every connection's standing and the connection.
  std::vector<standing::TEntry> room_entries_;
  std::vector<std::map<std::string, TConnection>::iterator> room_connections_;
  standing::TRoomScratch room_scratch_;
  std::vector<standing::TPick> room_picks_;
  std::map<size_t, TProgress> room_asked_;  // index into room_entries_ -> what it was found doing
  uint64_t next_serial_ = 0;
  TReceivedProbe received_probe_ = nullptr;
  std::map<std::string, TActivity> activity_;       // admitted objects: their last request
  std::chrono::milliseconds session_timeout_{0};
  bool busy_ = false;
  bool stopping_ = false;
  TDeactivate deactivate_;
  TNote note_;
  std::thread worker_;
};

// One request for its length: RequestStarted at the start, RequestEnded at
// the end; nothing without a table.
class TCorbaRequestScope {
 public:
  TCorbaRequestScope(TCorbaConnections* table, std::string peer, std::string objectId)
      : table_(table), peer_(std::move(peer)), object_id_(std::move(objectId)) {
    if (table_ && !table_->RequestStarted(peer_, object_id_)) {
      refused_ = true;
      table_ = nullptr;
    }
  }
  ~TCorbaRequestScope() {
    if (table_) table_->RequestEnded(peer_, object_id_);
  }
  // The request came over a connection given up for a new one: it must not
  // run (the caller raises TRANSIENT, completed no).
  bool Refused() const { return refused_; }
  TCorbaRequestScope(const TCorbaRequestScope&) = delete;
  TCorbaRequestScope& operator=(const TCorbaRequestScope&) = delete;

 private:
  TCorbaConnections* table_;
  std::string peer_;
  std::string object_id_;
  bool refused_ = false;
};

}  // namespace kuvo
