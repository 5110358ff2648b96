#include "FbClient_internal.h"

#include <ibase.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "FirebirdEnv.h"

namespace kuvo::fb {

namespace {
std::atomic<bool> g_loaded{false};

// The client library ends every connection of the process when SIGINT or
// SIGTERM arrives. The program stops on those signals itself, logging its
// sessions out (which writes to the database) before the connections close,
// so the library's own shutdown on a signal is refused here.
int RefuseSignalShutdown(const int reason, const int, void*) { return reason == fb_shutrsn_signal ? 1 : 0; }
}  // namespace

Firebird::IMaster* Master() {
  static Firebird::IMaster* master = [] {
    EnsureFirebirdEnvironment();
    g_loaded.store(true);
    Firebird::IMaster* m = Firebird::fb_get_master_interface();
    ISC_STATUS_ARRAY status{};
    fb_shutdown_callback(status, RefuseSignalShutdown, fb_shut_confirmation, nullptr);
    return m;
  }();
  return master;
}

Firebird::IUtil* Util() {
  static Firebird::IUtil* util = Master()->getUtilInterface();
  return util;
}

bool ClientLoaded() { return g_loaded.load(); }

std::string FormatStatus(const Firebird::IStatus* status) {
  char buffer[2048];
  unsigned n = Util()->formatStatus(buffer, sizeof buffer, const_cast<Firebird::IStatus*>(status));
  std::string text(buffer, n < sizeof buffer ? n : sizeof buffer - 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

long FirstGdsCode(const Firebird::IStatus* status) {
  const intptr_t* v = const_cast<Firebird::IStatus*>(status)->getErrors();
  return (v && v[0] == isc_arg_gds) ? static_cast<long>(v[1]) : 0;
}

bool HasGdsCode(const Firebird::IStatus* status, std::initializer_list<intptr_t> codes) {
  const intptr_t* v = const_cast<Firebird::IStatus*>(status)->getErrors();
  // The vector is a run of (kind, value) pairs; strings and numbers of a
  // message are skipped by their kind, and isc_arg_cstring carries two values.
  for (; v && *v != isc_arg_end; v += (*v == isc_arg_cstring ? 3 : 2)) {
    if (*v != isc_arg_gds) continue;
    for (intptr_t code : codes)
      if (v[1] == code) return true;
  }
  return false;
}

bool IsConnectionLost(const Firebird::IStatus* status) {
  return HasGdsCode(status, {isc_network_error, isc_net_read_err, isc_net_write_err, isc_lost_db_connection,
                             isc_conn_lost, isc_att_shutdown, isc_shutdown, isc_bad_db_handle});
}

EDatabaseError ToDatabaseError(const Firebird::FbException& e) {
  // The client reports a request it could not send as a write error, one
  // whose answer did not come as a read error.
  const bool notSent =
      HasGdsCode(e.getStatus(), {isc_net_write_err}) && !HasGdsCode(e.getStatus(), {isc_net_read_err});
  return EDatabaseError(FormatStatus(e.getStatus()), FirstGdsCode(e.getStatus()), IsConnectionLost(e.getStatus()),
                        notSent);
}

void DateTimeToTimestamp(TDateTime value, ISC_DATE& date, ISC_TIME& time) {
  // A negative TDateTime keeps its time of day as a positive fraction of the
  // day before its (negative) integer part, as the class library encodes it.
  double days = std::trunc(value);
  double fraction = std::fabs(value - days);
  int64_t units = std::llround(fraction * static_cast<double>(kIscTimeUnitsPerDay));
  int64_t day = static_cast<int64_t>(days);
  if (units >= kIscTimeUnitsPerDay) {
    units -= kIscTimeUnitsPerDay;
    day += value < 0 ? -1 : 1;
  }
  date = static_cast<ISC_DATE>(day + kIscDateOffset);
  time = static_cast<ISC_TIME>(units);
}

TDateTime TimestampToDateTime(ISC_DATE date, ISC_TIME time) {
  double days = static_cast<double>(date) - kIscDateOffset;
  double fraction = static_cast<double>(time) / static_cast<double>(kIscTimeUnitsPerDay);
  return days < 0 ? days - fraction : days + fraction;
}

}  // namespace kuvo::fb
