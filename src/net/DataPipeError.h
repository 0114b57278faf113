#pragma once

#include <string>

#include "core/SyncError.h"

// The error record that a pipe passes on with its state changes. A plain
// value, copied between the pipes of one connection. Assigning one error to
// another takes its code and message but keeps the receiver's component: a
// pipe that takes an error from below still names itself.
struct DataPipeError {
  DataPipeError() = default;
  explicit DataPipeError(SYNC_ERROR errorCode) : code(errorCode) {}
  DataPipeError(const DataPipeError&) = default;
  DataPipeError& operator=(const DataPipeError& other);

  // An empty message is replaced by the code's user message.
  static DataPipeError WithText(SYNC_ERROR code, std::string component, std::string message);
  // No component; the code's user message followed by ": <errorNumber>".
  static DataPipeError FromSystemError(SYNC_ERROR code, int errorNumber);

  // Takes other's code and message when this one has no code yet.
  void AssignIfUnset(const DataPipeError& other);

  // "<code name> <component> error: <message>".
  std::string ToString() const;

  // Errors are the same when their codes are.
  bool operator==(const DataPipeError& other) const { return code == other.code; }
  bool operator!=(const DataPipeError& other) const { return code != other.code; }

  SYNC_ERROR code = SE_NO_ERROR;  // SE_NO_ERROR: no error
  std::string component;
  std::string message;
};
