#pragma once

// The value objects of the transfer-settings tree; core/TransferSettings.h
// includes this header at its end, so include that one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "core/TransferSettings.h"
#include "util/ExclusiveSpinGuard.h"

// One setting's value in one node: its key's index, name and flags word, a
// read-only flag and the value itself (TypedVal<T>). Made by the registry and
// copied into the nodes that override it; the node owns it.
//
// Threads: changed by the thread that changes its node; read by any thread.
// bool, int and double values are single atomic words; durations, texts and
// lists are read under a read reference on their spin counters and replaced
// under their exclusive lock, so that a reader never sees a half-made value.
class TransferSettings::BaseVal {
 public:
  // Takes the value from a bencoded value converted by ConvertFromBenc, or
  // from the read-only form {"ro": true, "value": v}, which also makes this
  // value read-only. When the stored value changes, ORs the flags word into
  // changeMask (may be null). True when the value was taken, also when it was
  // equal; false, with nothing changed, when it does not convert or a
  // dictionary lacks a true "ro" or a "value".
  virtual bool Set(const BencEntity* value, uint32_t* changeMask) = 0;
  virtual ~BaseVal() = default;
  // A new object of the same type with the same index, name, flags,
  // read-only flag and value.
  virtual std::unique_ptr<BaseVal> Clone() const = 0;
  // The held type: bool, int, double, std::chrono::milliseconds, std::string
  // or std::vector<std::string>.
  virtual const std::type_info& GetType() const = 0;
  // Same held type and equal values (doubles by ==, so NaN equals nothing).
  virtual bool Equals(const BaseVal& other) const = 0;
  virtual void Accept(IVisitor& visitor) const = 0;
  // Writes the value into dict under key: a boolean, an integer, the
  // shortest text that reads back as the same double, the decimal count of
  // milliseconds, a text, or a list of texts. An entry already under the key
  // stays, except that a list replaces it.
  virtual void WriteAs(const char* key, BencodedDict& dict) const = 0;

  // WriteAs under the value's own name.
  void Write(BencodedDict& dict) const { WriteAs(name_.c_str(), dict); }
  bool RequiresCoreRestart() const { return (flags_ & TS_FLAG_RESTART_CORE) != 0; }

  uint64_t GetIndex() const { return index_; }
  const std::string& GetName() const { return name_; }
  uint32_t GetFlags() const { return flags_; }
  bool IsReadOnly() const { return readOnly_.load(std::memory_order_relaxed); }
  void SetReadOnly(bool readOnly) { readOnly_.store(readOnly, std::memory_order_relaxed); }

  BaseVal(const BaseVal&) = delete;
  BaseVal& operator=(const BaseVal&) = delete;

 protected:
  BaseVal(uint64_t index, std::string name, uint32_t flags, bool readOnly)
      : index_(index), name_(std::move(name)), flags_(flags), readOnly_(readOnly) {}

  // The value that Set converts: value itself, or the "value" of a read-only
  // form (*readOnlyForm then true); null when a dictionary is refused.
  static const BencEntity* Unwrap(const BencEntity* value, bool* readOnlyForm);

 private:
  const uint64_t index_;
  const std::string name_;
  const uint32_t flags_;
  std::atomic<bool> readOnly_;
};

// Double dispatch over the six value types, for the writers and stores of the
// web UI and the console.
class TransferSettings::IVisitor {
 public:
  virtual ~IVisitor() = default;
  virtual void Visit(const TypedVal<std::string>& value) = 0;
  virtual void Visit(const TypedVal<bool>& value) = 0;
  virtual void Visit(const TypedVal<int>& value) = 0;
  virtual void Visit(const TypedVal<double>& value) = 0;
  virtual void Visit(const TypedVal<std::vector<std::string>>& value) = 0;
  virtual void Visit(const TypedVal<std::chrono::milliseconds>& value) = 0;
};

template <typename T>
class TransferSettings::TypedVal final : public TransferSettings::BaseVal {
  static constexpr bool kWordSized =
      std::is_same_v<T, bool> || std::is_same_v<T, int> || std::is_same_v<T, double>;

 public:
  TypedVal(uint64_t index, std::string name, uint32_t flags, bool readOnly, T value)
      : BaseVal(index, std::move(name), flags, readOnly), value_(std::move(value)) {}

  // A copy of the value, from any thread.
  T GetValue() const;

  bool Set(const BencEntity* value, uint32_t* changeMask) override;
  std::unique_ptr<BaseVal> Clone() const override;
  const std::type_info& GetType() const override { return typeid(T); }
  bool Equals(const BaseVal& other) const override;
  void Accept(IVisitor& visitor) const override { visitor.Visit(*this); }
  void WriteAs(const char* key, BencodedDict& dict) const override;

 private:
  // Stores value when it differs from the held one, ORing the flags word
  // into changeMask (may be null).
  void Store(T value, uint32_t* changeMask);

  std::conditional_t<kWordSized, std::atomic<T>, T> value_;
  // Users and exclusive flag over value_ (durations, texts and lists only).
  mutable SharedSpinFlags lockFlags_;
};

extern template class TransferSettings::TypedVal<bool>;
extern template class TransferSettings::TypedVal<int>;
extern template class TransferSettings::TypedVal<double>;
extern template class TransferSettings::TypedVal<std::chrono::milliseconds>;
extern template class TransferSettings::TypedVal<std::string>;
extern template class TransferSettings::TypedVal<std::vector<std::string>>;
