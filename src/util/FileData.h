#pragma once

#include <cstdint>
#include <string>

#include "util/ByteVector.h"
#include "util/DataContainer.h"

// A copy of a whole file (or of bytes handed over) in memory. Logs nothing:
// the owner asks Failed and reports the problem its own way.
class FileData : public DataContainer {
 public:
  // Failure codes.
  static constexpr int32_t kEmptyBytes = 1;
  static constexpr int32_t kUnreadable = 2;
  // Files this large or larger are refused with kUnreadable: every reader of
  // these bytes counts them in 32 bits.
  static constexpr uint64_t kMaxFileSize = 0xFFFFFFFFu;

  // Reads the whole file: kUnreadable when it does not open, is not a regular
  // file, is too large, cannot be held in memory or does not read whole.
  explicit FileData(const std::string& path);
  // Takes the bytes over; an empty vector is not taken and gives kEmptyBytes.
  explicit FileData(ByteVector&& bytes);

  const uint8_t* Data() const override { return bytes_.empty() ? nullptr : bytes_.data(); }
  uint64_t Size() const override { return bytes_.size(); }
  int32_t Failed() const override { return failed_; }
  // Empties the bytes; the storage stays until destruction.
  void Release() override { bytes_.clear(); }

 private:
  bool Load(const std::string& path);

  ByteVector bytes_;
  int32_t failed_ = 0;
};
