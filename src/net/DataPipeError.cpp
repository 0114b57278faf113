/*
 * Builds error records and merges them; the code alone decides whether an error counts as set, so
 * the first one recorded outlasts later reports.
 */
#include "net/DataPipeError.h"

#include <utility>

#include "util/FormatArgs.h"

DataPipeError& DataPipeError::operator=(const DataPipeError& other) {
  code = other.code;
  message = other.message;
  return *this;
}

DataPipeError DataPipeError::WithText(SYNC_ERROR code, std::string component, std::string message) {
  DataPipeError error(code);
  // Set directly, because operator= would not carry it over.
  error.component = std::move(component);
  error.message = message.empty() ? SyncErrorToMessage(code) : std::move(message);
  return error;
}

DataPipeError DataPipeError::FromSystemError(SYNC_ERROR code, int errorNumber) {
  DataPipeError error(code);
  // The temporary string behind c_str() lives until this whole call expression ends.
  FormatString(error.message, "%s: %d", SyncErrorToMessage(code).c_str(), errorNumber);
  return error;
}

void DataPipeError::AssignIfUnset(const DataPipeError& other) {
  if (code == SE_NO_ERROR) *this = other;
}

std::string DataPipeError::ToString() const {
  std::string text;
  FormatString(text, "%s %s error: %s", SyncErrorToName(code), component.c_str(), message.c_str());
  return text;
}
