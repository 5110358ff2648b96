#pragma once
// The detach of a connection to a Firebird server, on a thread where nothing
// of the program waits for it.
//
// A remote detach waits for the server's answer, and nothing may end it: the
// client frees the connection inside its detach, and an abort that came
// meanwhile would use what was freed. A detach without an answer held its
// session's worker, its place among the workers in the database, the idle
// expiry or the stop for ever. So a closing connection hands its attachment
// over here and forgets it: from then on the attachment is this reaper's
// alone, and nothing else uses it after its detach began.
//
// The detaches under way (waiting for a thread, or running) are counted
// until they end. kDetachThreads threads detach at once; a detach that has
// had no answer for kDetachPatience is held (counted apart) and gives its
// place to a new thread, and a connection that has waited kDetachPatience
// for a thread gets one of its own, so the closes after a held detach never
// queue behind it for longer. At most kMaxDetachThreads threads run: while
// that many are busy, a connection that has waited kDetachPatience is cut
// (its socket closed by an abort, which is safe before its detach began)
// and detached at once; the server drops its attachment with the socket.
// The cuts are logged when they begin and when they end. A detach that has
// had no answer for a request time-out is logged once by the database
// watchdog. The program's end waits for them a short bound only
// (WaitForDetaches).
//
// Thread-safe; process-wide. Its state is never freed, so that a detach
// still waiting when the process ends never meets a freed one.
#include <firebird/Interface.h>

#include <chrono>
#include <vector>

namespace kuvo {

// Takes the attachment and the transactions still running on it (the
// caller forgets them all): on a thread of the reaper (without a thread to
// be had, here) the transactions are rolled back, then the attachment is
// detached. Never throws.
void DetachAside(Firebird::IAttachment* attachment, std::vector<Firebird::ITransaction*> running = {}) noexcept;
// Detaches handed over that have not ended yet.
int DetachesUnderWay();
// Detaches under way that have had no answer for kDetachPatience.
int DetachesWithoutAnAnswer();
// Connections cut without waiting for their detach since the process began,
// because kMaxDetachThreads detaches were under way.
int DetachesCut();
// Waits until no detach is under way, at most until `until`; true when none
// is.
bool WaitForDetaches(std::chrono::steady_clock::time_point until);

inline constexpr int kDetachThreads = 8;
inline constexpr int kMaxDetachThreads = 40;
inline constexpr std::chrono::seconds kDetachPatience{2};

}  // namespace kuvo
