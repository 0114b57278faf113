#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/azure/AzConnectionTraits.h"
#include "cloud/azure/requests/AzRequest.h"
#include "cloud/util/CloudConnection.h"
#include "cloud/util/ObjectStore.h"
#include "util/ByteVector.h"

// The shared object-store requests as Azure Blob requests, through one Azure
// Blob connection. A multipart upload is a set of uncommitted blocks: its id
// is 20 random bytes (Base64 where it is stored) made here without a request,
// a part is the block whose id holds the part number and the upload id, the
// completion commits the block list, and an abort sends nothing (the service
// lets uncommitted blocks expire). A copy of an object onto itself with new
// metadata is a Set Blob Metadata, conditional where asked.
class AzObjectStore : public ObjectStore {
 public:
  using Connection = CloudConnection<AzRequest, AzCredentials>;

  static constexpr uint32_t kBlockIdMagic = 0x124625F3;
  static constexpr size_t kBlockIdSize = 29;
  static constexpr size_t kUploadIdSize = 20;

  // Azure Blob to the shared handles.
  static const ObjectStoreKind kKind;

  explicit AzObjectStore(const CloudPath& path)
      : connection_(std::make_shared<Connection>(path)) {}

  Connection& GetConnection() { return *connection_; }

  // Magic, a zero byte, the part number and the raw upload id (little-endian).
  static ByteVector EncodeBlockId(uint64_t partNumber, const ByteVector& uploadId);
  // The part number of a block of the upload; none, logged under logName,
  // for another size, magic or upload id.
  static std::optional<uint32_t> DecodeBlockId(const ByteVector& blockId,
                                               const ByteVector& uploadId,
                                               const std::string& logName);
  // The raw bytes of a stored upload id; empty when it is not one of ours.
  static ByteVector DecodeUploadId(const std::string& uploadId);

  // A copy from sourceKey of sourceContainer (empty: the connection's own),
  // with metadata (null: the source's).
  Written CopyBlob(const std::string& destination, const std::string& sourceContainer,
                   const std::string& sourceKey, const MetadataMap* metadata);

  CloudResponse HeadBucket() override;
  Head HeadObject(const std::string& key) override;
  std::future<Head> HeadObjectAsync(const std::string& key) override;
  Body GetObject(const std::string& key, int64_t offset, int64_t length) override;
  std::future<Body> GetObjectAsync(const std::string& key) override;
  Written PutObject(const std::string& key, ByteVector body, const MetadataMap* metadata) override;
  CloudResponse DeleteObject(const std::string& key) override;
  Written CopyObject(const std::string& destination, const std::string& source,
                     const MetadataMap* metadata, int64_t conditionTime) override;
  Listing ListObjects(const std::string& prefix, int32_t pageSize, const std::string& delimiter,
                      const std::string& marker) override;
  Upload InitUpload(const std::string& key) override;
  Part UploadPart(const std::string& key, uint64_t number, const std::string& uploadId,
                  ByteVector body) override;
  // The upload's own uncommitted blocks; others are skipped.
  Parts ListParts(const std::string& key, const std::string& uploadId) override;
  CloudResponse CompleteUpload(const std::string& key, const std::string& uploadId,
                               const std::vector<CloudUploadPart>& parts) override;
  CloudResponse AbortUpload(const std::string& key, const std::string& uploadId) override;

 private:
  std::shared_ptr<Connection> connection_;
};
