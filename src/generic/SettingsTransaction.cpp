/*
 * Checks a batch of setting changes and applies those that passed. The order is AddSetting for
 * each change, Execute once, then Commit if Execute returned kAcceptedState. Both kinds of batch
 * share the records and state_ but judge differently: the legacy kind needs one accepted record,
 * the transactional kind needs all of them. A record's status can be settled before validation, by
 * an unknown name or a duplicate, and Validate then leaves that record alone.
 */
#include "generic/SettingsTransaction.h"

#include <set>

#include "core/Settings.h"
#include "logging/Log.h"
#include "net/util/SockAddr.h"

namespace {

constexpr const char* kRestrictName = "webui.restrict";

int32_t StatusOfCheck(int check) {
  switch (check) {
    case kSettingValid:
      return SettingRecord::kAccepted;
    case kSettingNotWellFormed:
      return SettingRecord::kMalformed;
    case kSettingOutOfRange:
      return SettingRecord::kOutOfRange;
    case kSettingNotAllowed:
      return SettingRecord::kNotAllowed;
    case kSettingNotSupported:
      return SettingRecord::kUnsupportedType;
    default:
      ASSERT_FAILED();
      return SettingRecord::kUnsupportedType;
  }
}

// A new address restriction must still admit the client that sets it.
class WebuiRestrictSettingRecord final : public SettingRecord {
 public:
  WebuiRestrictSettingRecord(const char* name, const char* value, bool restricted)
      : SettingRecord(name, value, restricted) {}

  int32_t Validate(const SockAddr* client) override {
    // The general check comes first, so the client is matched only against a value that passed it.
    int32_t status = SettingRecord::Validate(client);
    if (status != kAccepted) return status;
    if (client == nullptr) {
      // The check cannot be made: the change is not taken on trust.
      ASSERT_FAILED();
      status = kLocksOutClient;
    } else if (!GetValue().empty() && !client->MatchesSubnetList(GetValue())) {
      status = kLocksOutClient;
    }
    // The base call has already stored kAccepted, so a refusal has to be written over it.
    SetStatus(status);
    return status;
  }
};

class LegacySettingsTransaction final : public SettingsTransaction {
 public:
  LegacySettingsTransaction(int32_t mode, int32_t source) : SettingsTransaction(mode, source) {}
  bool IsTransactional() const override { return false; }

 private:
  void Validate(const SockAddr* client) override {
    for (const std::unique_ptr<SettingRecord>& record : records_) {
      // A record with an unknown name has key_ -1, which must not reach Settings::Validate as an
      // id.
      if (record->GetStatus() != SettingRecord::kNotValidated) continue;
      // One success is enough: with two valid records and one malformed, the batch is accepted and
      // Commit applies the two.
      if (record->Validate(client) == SettingRecord::kAccepted) state_ = kAcceptedState;
    }
    // Also the result for an empty batch, which the transactional kind accepts.
    if (state_ == kNew) state_ = kRejected;
  }
};

class TransactionalSettingsTransaction final : public SettingsTransaction {
 public:
  TransactionalSettingsTransaction(int32_t mode, int32_t source)
      : SettingsTransaction(mode, source) {}
  bool IsTransactional() const override { return true; }

 private:
  void Validate(const SockAddr* client) override {
    for (const std::unique_ptr<SettingRecord>& record : records_) {
      if (record->GetStatus() != SettingRecord::kNotValidated) {
        // The loop goes on after a refusal, so that each record ends with a status of its own.
        state_ = kRejected;
      } else if (record->Validate(client) != SettingRecord::kAccepted) {
        state_ = kRejected;
      }
    }
    if (state_ == kNew) state_ = kAcceptedState;
  }
};

}  // namespace

SettingRecord::SettingRecord(const char* name, const char* value, bool restricted)
    : name_(name != nullptr ? name : ""),
      value_(value != nullptr ? value : ""),
      restricted_(restricted) {
  const SettingId id = Settings::FindKey(name_);
  key_ = id == kNoSetting ? -1 : static_cast<int32_t>(id);
  if (key_ == -1) status_ = kUnknownName;
}

std::unique_ptr<SettingRecord> SettingRecord::Create(const char* name, const char* value,
                                                     bool restricted) {
  // The null test must come first: a std::string cannot be built from a null pointer.
  if (name != nullptr && std::string(name) == kRestrictName) {
    return std::make_unique<WebuiRestrictSettingRecord>(name, value, restricted);
  }
  return std::unique_ptr<SettingRecord>(new SettingRecord(name, value, restricted));
}

void SettingRecord::SetStatus(int32_t status) {
  if ((status < 0 || status > 6) && status != kLocksOutClient) ASSERT_FAILED();
  status_ = status;
}

int32_t SettingRecord::Validate(const SockAddr*) {
  // Needs a known key; both transaction kinds skip records whose status was already set by the
  // constructor.
  SetStatus(StatusOfCheck(Settings::Validate(static_cast<SettingId>(key_), value_, restricted_)));
  return status_;
}

std::unique_ptr<SettingsTransaction> SettingsTransaction::Create(int32_t mode, int32_t source) {
  if (mode > 1) ASSERT_FAILED();
  // Any mode other than 1 gives the legacy kind; one above 1 is reported as well.
  if (mode == 1) return std::make_unique<TransactionalSettingsTransaction>(mode, source);
  return std::make_unique<LegacySettingsTransaction>(mode, source);
}

void SettingsTransaction::AddSetting(const char* name, const char* value) {
  // Records from source 1 are marked restricted, which Settings::Validate receives along with the
  // value.
  records_.push_back(SettingRecord::Create(name, value, source_ == 1));
}

void SettingsTransaction::CheckDuplicates() {
  std::set<std::string> seen;
  for (const std::unique_ptr<SettingRecord>& record : records_) {
    // For the names a, b, a only the third record is marked; the first a is still validated. Names
    // are compared as exact text.
    if (!seen.insert(record->GetName()).second) {
      record->SetStatus(SettingRecord::kDuplicate);
      state_ = kRejected;
    }
  }
}

int32_t SettingsTransaction::Execute(const SockAddr* client) {
  if (state_ != kNew) ASSERT_FAILED();
  // Has to run before Validate, which passes over records that already have a status. A legacy
  // batch may repeat a name: Commit applies the records in order, so the last accepted one is set
  // last.
  if (IsTransactional()) CheckDuplicates();
  Validate(client);
  return state_;
}

void SettingsTransaction::Commit() {
  if (state_ != kAcceptedState) ASSERT_FAILED();
  for (const std::unique_ptr<SettingRecord>& record : records_) {
    // Needed for the legacy kind, whose accepted batch may still hold refused records.
    if (record->GetStatus() != SettingRecord::kAccepted) continue;
    const std::string value = record->GetValue();
    Settings::SetValue(static_cast<SettingId>(record->GetKey()), value);
  }
}
