#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/MainLoopCommand.h"

class SockAddr;

// The main loop's command that carries an accepted transaction: the loop
// commits it, deletes it and applies the changed settings.
constexpr uint32_t kMainLoopSettingsTransaction = 257;

// One change of a settings transaction: a setting's name and its new value
// as text, and the outcome of its check.
class SettingRecord {
 public:
  static constexpr int32_t kNotValidated = -1;
  static constexpr int32_t kAccepted = 0;
  static constexpr int32_t kUnknownName = 1;
  static constexpr int32_t kNotAllowed = 2;
  static constexpr int32_t kDuplicate = 3;
  static constexpr int32_t kMalformed = 4;
  static constexpr int32_t kOutOfRange = 5;
  static constexpr int32_t kUnsupportedType = 6;
  static constexpr int32_t kLocksOutClient = 64;

  // "webui.restrict" gets the record that also checks the client's address.
  static std::unique_ptr<SettingRecord> Create(const char* name, const char* value,
                                               bool restricted);
  virtual ~SettingRecord() = default;

  // The status for the value against the settings store's key table.
  virtual int32_t Validate(const SockAddr* client);

  const std::string& GetName() const { return name_; }
  const std::string& GetValue() const { return value_; }
  int32_t GetKey() const { return key_; }
  int32_t GetStatus() const { return status_; }
  // 0 to 6 and 64; another value is reported and stored all the same.
  void SetStatus(int32_t status);

 protected:
  SettingRecord(const char* name, const char* value, bool restricted);

 private:
  std::string name_;
  std::string value_;
  int32_t key_ = -1;
  int32_t status_ = kNotValidated;
  bool restricted_ = false;
};

// A batch of setting changes, checked in one step (Execute) and applied in
// another (Commit). A legacy batch applies the changes that are valid; a
// transactional one all or nothing, and refuses a setting named twice. Used
// by one thread at a time; the main loop owns a transaction it is handed.
class SettingsTransaction {
 public:
  static constexpr int32_t kRejected = 0;
  static constexpr int32_t kAcceptedState = 1;
  static constexpr int32_t kNew = 2;

  // Mode 1 transactional, 0 legacy (any other mode: legacy, reported).
  // Source 1 marks a restricted source.
  static std::unique_ptr<SettingsTransaction> Create(int32_t mode, int32_t source);
  virtual ~SettingsTransaction() = default;

  virtual bool IsTransactional() const = 0;
  // A null text counts as empty.
  void AddSetting(const char* name, const char* value);
  // The new state, accepted or rejected. client may be null only when no
  // record checks an address.
  int32_t Execute(const SockAddr* client);
  // Stores the accepted records' values, in order; for an accepted
  // transaction only.
  void Commit();

  int32_t GetState() const { return state_; }
  const std::vector<std::unique_ptr<SettingRecord>>& GetRecords() const { return records_; }

 protected:
  SettingsTransaction(int32_t mode, int32_t source) : mode_(mode), source_(source) {}
  virtual void Validate(const SockAddr* client) = 0;
  void CheckDuplicates();

  std::vector<std::unique_ptr<SettingRecord>> records_;
  int32_t state_ = kNew;
  int32_t mode_;
  int32_t source_;
};
