#pragma once
// Internals shared by the classes of the database layer: access to the
// Firebird client's master interface, the status object of a call site, and
// the conversion of FbException into EDatabaseError. Not part of the layer's
// interface.
#include <firebird/Interface.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "DatabaseError.h"
#include "DateUtils.h"

namespace kuvo::fb {

// The client library's master interface; sets the Firebird environment on
// first use. Thread-safe.
Firebird::IMaster* Master();
Firebird::IUtil* Util();
// True once Master() was called in this process.
bool ClientLoaded();

// One status object with its throwing wrapper. Not thread-safe: each object
// that talks to the client owns one and uses it for its own calls.
class TStatus {
 public:
  TStatus() : status_(Master()->getStatus()), wrapper_(status_) {}
  ~TStatus() { status_->dispose(); }
  TStatus(const TStatus&) = delete;
  TStatus& operator=(const TStatus&) = delete;

  // The wrapper, cleared of an earlier error.
  Firebird::ThrowStatusWrapper* operator()() {
    wrapper_.init();
    return &wrapper_;
  }

 private:
  Firebird::IStatus* status_;
  Firebird::ThrowStatusWrapper wrapper_;
};

// The text of a status vector, lines joined by LF.
std::string FormatStatus(const Firebird::IStatus* status);
// The first error code of a status vector (0 when there is none).
long FirstGdsCode(const Firebird::IStatus* status);
// True when one of codes is an error code of the vector (anywhere in it).
bool HasGdsCode(const Firebird::IStatus* status, std::initializer_list<intptr_t> codes);
// True when an error code of the vector says the attachment is gone (network
// error, connection or database shut down).
bool IsConnectionLost(const Firebird::IStatus* status);
EDatabaseError ToDatabaseError(const Firebird::FbException& e);

// Day numbers: ISC_DATE counts days from 17 November 1858, TDateTime from 30
// December 1899; ISC_TIME counts 1/10000 seconds since midnight.
inline constexpr int kIscDateOffset = 15018;
inline constexpr int64_t kIscTimeUnitsPerDay = 864000000;
void DateTimeToTimestamp(TDateTime value, ISC_DATE& date, ISC_TIME& time);
TDateTime TimestampToDateTime(ISC_DATE date, ISC_TIME time);

}  // namespace kuvo::fb
