#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"

// The typed reads that BencodedDict's getters (by key) and BencodedList's (by
// index) share: a value that a lookup found, or null, read with the getter's
// default when nothing was found. A short-lived value of one thread.
class FoundValue {
 public:
  explicit FoundValue(const BencEntity* value) : value_(value) {}

  // BENC_STR only; else the shared empty string.
  const std::string& StringRef() const {
    return value_ != nullptr ? value_->GetStringRef() : BencEntity::SharedEmptyString();
  }
  // BENC_STR and BENC_STR_VIEW; else (null, 0).
  std::string_view StringView() const {
    return value_ != nullptr ? value_->GetStringView() : std::string_view();
  }
  // BENC_STR and BENC_STR_VIEW; else empty.
  std::string String() const { return value_ != nullptr ? value_->GetString() : std::string(); }
  // BENC_STR only; else null.
  const char* CString() const {
    return value_ != nullptr && value_->GetKind() == BENC_STR ? value_->GetStringUnchecked().c_str()
                                                              : nullptr;
  }
  int32_t Int(int32_t defaultValue) const {
    return value_ != nullptr ? value_->GetInt(defaultValue) : defaultValue;
  }
  int64_t Int64(int64_t defaultValue) const {
    return value_ != nullptr ? value_->GetInt64(defaultValue) : defaultValue;
  }
  bool Bool(bool defaultValue) const {
    return value_ != nullptr ? value_->GetBool(defaultValue) : defaultValue;
  }
  bool BoolParsed(bool defaultValue) const {
    return value_ != nullptr ? value_->GetBoolParsed(defaultValue) : defaultValue;
  }
  // BENC_STR and BENC_STR_VIEW; a found value of another kind asserts and
  // gives an empty vector.
  ByteVector Bytes() const {
    if (value_ == nullptr) return ByteVector();
    if (!value_->IsString()) {
      ASSERT_FAILED();
      return ByteVector();
    }
    const std::string_view bytes = value_->GetStringView();
    return ByteVector(bytes.data(), bytes.size());
  }

 private:
  const BencEntity* value_;
};
