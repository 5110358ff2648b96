#pragma once
// The rows of the sessions' logouts from the stop signal on, beside the
// requests that are ending: a thread hands over the rows of each session
// with no request under way (TServerUser::HandOverLogoutWritesIfIdle) and
// writes them at once (WriteStopWritesSoFar); a session whose request is
// under way is looked at again every kIdleLookPause, and hands its rows
// over once the request ended, or at the end of the requests
// (WriteLogoutsOfTheStop hands over the rest and writes the batch). So a
// request that holds its session, or a call that stalls, costs the stop
// the time of that session's rows, not the rows of every session. The
// first look comes once the endpoints are closed (no request is read any
// more); a request read before and not yet at its session when its rows
// were handed over is not carried out (TServerUser::
// RefuseAfterTheStopsHandOver), so nothing it would change is missing from
// them.

namespace kuvo {

// After the stop began (BoundTheStop) and the endpoints closed, with the
// application object set.
// Without a thread (or room for one beside the database work) the stop
// writes every row at its end, as before. Never throws.
void StartHandingOverIdleSessions();
// The requests are done: the thread looks at the sessions no more; its
// writing under way goes on (WriteStopWrites waits for it). Never throws.
void EndHandingOverIdleSessions();
// Waits for the thread's end (its sessions are held until then). Never
// throws.
void JoinIdleSessionsWriter();

}  // namespace kuvo
