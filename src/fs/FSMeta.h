#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fs/FSMetaImplBase.h"
#include "util/ByteVector.h"
#include "util/StringSerializable.h"

struct ShareContext;

// The metadata a storage keeps beside an object: a handle on the storage's
// mapper, empty for storages that keep none (local, FAT, the faulty
// storage). A value; copies share the mapper, which one thread uses at a
// time.
class FSMeta : public StringSerializable {
 public:
  // A parsed "vqzhash" value.
  struct HashParts {
    ByteVector hash;
    uint32_t pieceCount = 0;
  };

  FSMeta() = default;
  explicit FSMeta(std::shared_ptr<FSMetaImplBase> impl) : impl_(std::move(impl)) {}

  bool IsEmpty() const { return impl_ == nullptr; }
  const std::shared_ptr<FSMetaImplBase>& GetImpl() const { return impl_; }
  // The mapper's record; none without a mapper.
  std::optional<FSMetaImplBase::Attributes> GetAttributes(const ShareContext& share) const;

  // The mapper's texts; empty without a mapper.
  std::string ToString() const override;
  std::string ToDebugString() const override;

  // The hash as upper-case hex, "-", the piece count in decimal: always both
  // parts, so an empty hash with no pieces is "-0".
  static std::string FormatHashValue(const ByteVector& hash, uint32_t pieceCount);
  // The hash and piece count of a "vqzhash" value whose hash has the
  // folder's content hash length; malformed text is reported and gives the
  // empty result.
  static HashParts ParseHexParts(const ShareContext& share, std::string_view text);
  // 1 file, 2 folder, 3 symlink, else 0.
  static uint32_t EntryTypeFromMode(uint32_t mode);

 private:
  std::shared_ptr<FSMetaImplBase> impl_;
};
