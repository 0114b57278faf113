#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/BaseError.h"

class BaseTransfer;
class BencEntity;
class BencStreamWriter;
class BencodedDict;
class ErrorInfo;
class TransferError;
class TransferWarning;

// A folder's lasting problem: the common base of the transfer errors and
// warnings that a folder's state keeps, merges, shows and saves. Always made
// with std::make_shared and held by shared pointers. Core thread only: other
// threads post their reports to it (ErrorReporterMixin).
class BaseTransferError : public BaseError, public std::enable_shared_from_this<BaseTransferError> {
 public:
  // Refresh answers.
  enum RefreshResult : int32_t { kRefreshDrop = 0, kRefreshUnchanged = 1, kRefreshChanged = 2 };
  // MergeFrom answers.
  enum MergeResult : int32_t { kNotMerged = 0, kMerged = 1, kNothingToTake = 2 };

  // Set: the console hears of the object (its status and detailed
  // information list it).
  static constexpr uint32_t kFlagReported = 1;
  // Set: the user has not ignored the warning.
  static constexpr uint32_t kFlagNotIgnored = 2;
  static constexpr uint64_t kDefaultRepeatLimit = 100;

  // A new object: a fresh id, last_updated now, every flag bit set.
  BaseTransferError(ErrorType type, int32_t scopeOrType);
  // The "id", "type" and "last_updated" of a saved object; a missing or 0 id
  // draws a new one.
  explicit BaseTransferError(const BencodedDict& saved);
  ~BaseTransferError() override = default;

  // 0 when the object should go, 1 when it stays unchanged, 2 when it stays
  // but changed. recheck asks for the costly checks against the folder.
  virtual int32_t Refresh(BaseTransfer* transfer, bool recheck) = 0;
  // The number of items (files, pairs, trackers) the object holds.
  virtual uint64_t GetCount() const = 0;
  // The saved form's keys, between the caller's "d" and "e".
  virtual void WriteState(BencStreamWriter& writer) const;
  // The dictionary form for the local API and the console; "data" only with
  // withData, with at most limit items (0: all).
  virtual void Serialize(BencodedDict& dict, BaseTransfer* transfer, bool withData,
                         uint64_t limit) const;
  virtual void SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t limit) const = 0;
  // Serialize, for the folder's status (the local API, the web UI, the
  // console): a description or item that quotes a registered secret (a
  // service's error, a peer's file or device name) is masked as the log
  // masks it.
  void SerializeShown(BencodedDict& dict, BaseTransfer* transfer, bool withData,
                      uint64_t limit) const;
  virtual int32_t MergeFrom(const std::shared_ptr<BaseTransferError>& other);
  virtual bool IsCritical() const { return false; }
  virtual bool IsPersistent() const { return false; }
  virtual bool IsSame(const std::shared_ptr<BaseTransferError>& other) const = 0;
  virtual std::string ToDebugString() const = 0;
  virtual std::string GetDescription() const = 0;
  // GetDescription masked as SerializeShown masks.
  std::string ShownDescription() const;
  // Most items the object collects; 0 means no limit.
  virtual void SetRepeatLimit(uint64_t limit) { repeatLimit_ = limit; }
  // count has reached a limit of 1 or more.
  virtual bool IsOverRepeatLimit(uint64_t count) const { return repeatLimit_ - 1 < count; }

  // This object when it is an error (kind 1), else empty.
  std::shared_ptr<TransferError> AsTransferError();
  // This object when it is a warning (kind 2), else empty.
  std::shared_ptr<TransferWarning> AsTransferWarning();

  // The flags gain mask when on, lose it otherwise.
  void SetFlag(uint32_t mask, bool on) { flags_ = on ? (flags_ | mask) : (flags_ & ~mask); }
  uint32_t GetFlags() const { return flags_; }
  bool IsIgnored() const { return (flags_ & kFlagNotIgnored) == 0; }
  uint64_t GetRepeatLimit() const { return repeatLimit_; }
  // Not shown yet, and its report delay has passed since it was made.
  bool IsReportDue() const;

 protected:
  // last_updated becomes the core's cached wall clock.
  void MarkUpdated();
  // "path" and an empty "files" list, the start of the file kinds' data;
  // null (nothing written) while the transfer has no files controller.
  static BencEntity* StartFilesData(BencodedDict& data, BaseTransfer* transfer);

  uint64_t repeatLimit_ = kDefaultRepeatLimit;
  uint32_t flags_ = 0xFFFFFFFFu;
  // The error scope (1 to 14) of an error, the warning type (1 to 34) of a
  // warning.
  int32_t scopeOrType_ = 0;
};

// A fresh object id: uniform enough in 1 to 2^53 - 1, which JavaScript
// numbers hold exactly.
uint64_t NewTransferErrorId();

// The root path that the dictionary forms show for the transfer's files.
std::string GetTransferRootPath(const BaseTransfer& transfer);

// A file warning's text: single (with "%w" for the name) for a count below
// 2, else plural (with "%w" and "%z" for the further files), then
// ". (<detailed error>)" when error is an error. Empty for an empty name.
std::string FormatWarningText(std::string_view name, const ErrorInfo& error, uint64_t count,
                              const char* single, const char* plural);
