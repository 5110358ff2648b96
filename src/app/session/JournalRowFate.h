#pragma once
// A journal row whose commit got no answer (the connection was lost after
// the commit was sent): whether the server committed it. The transaction
// that wrote it is known by the numbers the server gave its attachment and
// itself, read before the commit.
#include <cstdint>

namespace kuvo {

class TLocalDataSet;
class TTransaction;

struct TRowWriter {
  int64_t attachment = 0;   // CURRENT_CONNECTION
  int64_t transaction = 0;  // CURRENT_TRANSACTION
};

// The numbers of the running transaction and its attachment (one round
// trip). Errors propagate.
TRowWriter ReadRowWriter(TTransaction& transaction);

// On the connection (opened anew): the writer's attachment is ended if the
// server still lists it, and once it is gone (its transaction then committed
// or rolled back for good; waited for at most the request time-out), the
// journal row of userId and type that the writer's transaction wrote is
// looked for. True when it is there. EDatabaseError when that cannot be
// told (the connection does not open, a statement fails, the attachment
// stays).
bool JournalRowCommitted(TLocalDataSet& connection, const TRowWriter& writer, int32_t userId, int32_t type);

}  // namespace kuvo
