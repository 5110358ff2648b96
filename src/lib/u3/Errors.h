#pragma once
// The exception hierarchy of the whole server. Every layer throws classes
// derived from EKuvoError; third-party and OS failures are wrapped into them at
// the layer's edge. ELogicError marks a bug of the caller, EEnvironmentError a
// failure of the outside world (files, network, database).
#include <stdexcept>
#include <string>

namespace kuvo {

class EKuvoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ELogicError : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

class EEnvironmentError : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

// A text that is not a number or date where one was required.
class EConvertError : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

// An index outside a list's range.
class EListError : public ELogicError {
 public:
  using ELogicError::ELogicError;
};

// Raised by a level-10 log line after the line was attempted.
class ELogRaise : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

}  // namespace kuvo
