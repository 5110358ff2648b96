#pragma once
// The ORB's accepted client connections as the front end gates them: each
// one is shown to the connection table (TCorbaConnections::Open), which
// lists it or refuses it, and may name an older idle one to close for it;
// each accepted socket gets TCP keep-alive, so that the connection of a
// client host that is gone (no FIN: power or network lost) closes, and with
// it the client's sessions.
//
// Threads: the ORB calls the gate on the accepted connection's own thread
// before it reads anything from it. SetConnectionGate and
// ClearConnectionGate are called by the server's Start and Stop; the gate in
// force is shared, so a connection being gated while the server stops
// finishes with the table it started with.
#include <memory>

#include "CorbaConnections.h"

namespace kuvo {

// TCP keep-alive of accepted connections: the first probe after idleSeconds
// without traffic, then one each intervalSeconds; after `probes` unanswered
// ones the system closes the connection. idleSeconds 0: none.
struct TCorbaKeepAlive {
  int idleSeconds = 60;
  int intervalSeconds = 10;
  int probes = 5;
};

namespace corba {

// Gates the ORB's accepted connections with the table and its limits from
// now on. REQUIRES: the ORB is initialised (the hook is added to it).
void SetConnectionGate(std::shared_ptr<TCorbaConnections> table, const TCorbaConnectionLimits& limits,
                       const TCorbaKeepAlive& keepAlive);
// Connections accepted from now on are not gated.
void ClearConnectionGate();

// Sets the keep-alive on the socket (nothing for idleSeconds 0); false when
// the system refuses one of the options.
bool SetKeepAlive(int descriptor, const TCorbaKeepAlive& keepAlive);

}  // namespace corba
}  // namespace kuvo
