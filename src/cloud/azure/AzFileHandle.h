#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/azure/AzObjectStore.h"
#include "cloud/util/ObjectFileHandle.h"
#include "util/ByteVector.h"

// One file of a folder in a blob container: the shared object-store file
// over the Azure Blob requests. A large file is written as uncommitted
// blocks named by the part number and a 20-byte upload id, of any length,
// committed by a block list once every part is there; the upload id is kept
// in CloudStorage under the handle's path, so that a later handle (also
// after a restart) resumes from the blocks the service lists. Metadata is
// rewritten in place.
class AzFileHandle : public ObjectFileHandle {
 public:
  static constexpr uint32_t kBlockIdMagic = AzObjectStore::kBlockIdMagic;
  static constexpr size_t kBlockIdSize = AzObjectStore::kBlockIdSize;
  static constexpr size_t kUploadIdSize = AzObjectStore::kUploadIdSize;

  explicit AzFileHandle(const std::string& path) : ObjectFileHandle(AzObjectStore::kKind, path) {}

  using ObjectFileHandle::CopyFrom;

  // A blob's time comes from its file information: -1 with ENOSYS.
  int64_t GetMTime(IOResult* result) override;
  bool InitMultipartUpload(uint64_t desiredSize, uint64_t partSize, bool continueExisting,
                           IOResult* result) override;
  // Forgets the parts and the upload id, stored one included; the service
  // lets uncommitted blocks expire.
  bool AbortMultipartUpload(uint64_t uploadTag, ErrorInfo* err) override;
  // A copy by the service of a blob of the same account (another container
  // too); a source in another account fails with EXDEV. context: the FSMeta
  // whose metadata the copy gets (null: none).
  bool CopyFrom(const std::string& sourcePath, int32_t sourceType, void* context,
                uint32_t flags) override;

  // Magic, a zero byte, the part number and the upload id (little-endian).
  ByteVector EncodeBlockId(uint64_t partNumber) const;
  // The part number of a block of this handle's upload; none, logged, for
  // another size, magic or upload id.
  std::optional<uint32_t> DecodeBlockId(const ByteVector& blockId) const;

 protected:
  uint64_t MinPartSize() const override { return 1; }
};
