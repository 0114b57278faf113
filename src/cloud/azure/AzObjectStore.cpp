#include "cloud/azure/AzObjectStore.h"

#include <cstring>

#include "cloud/azure/AzFSMetaImpl.h"
#include "cloud/azure/requests/AzCopyBlobRequest.h"
#include "cloud/azure/requests/AzDeleteBlobRequest.h"
#include "cloud/azure/requests/AzGetBlobPropertiesRequest.h"
#include "cloud/azure/requests/AzGetBlobRequest.h"
#include "cloud/azure/requests/AzGetBlockListRequest.h"
#include "cloud/azure/requests/AzGetContainerPropertiesRequest.h"
#include "cloud/azure/requests/AzListBlobsRequest.h"
#include "cloud/azure/requests/AzPutBlobRequest.h"
#include "cloud/azure/requests/AzPutBlockListRequest.h"
#include "cloud/azure/requests/AzPutBlockRequest.h"
#include "cloud/azure/requests/AzSetBlobMetadataRequest.h"
#include "cloud/util/CloudUtil.h"
#include "logging/Log.h"
#include "util/Base64.h"
#include "util/Random.h"

namespace {

void PutLittleEndian(ByteVector& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t GetLittleEndian(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

std::string Hex(const ByteVector& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

AzMetadataMap MapOf(const ObjectStore::MetadataMap* metadata) {
  if (metadata == nullptr) return AzMetadataMap();
  return AzMetadataMap(metadata->begin(), metadata->end());
}

ObjectStore::Head HeadOf(const AzGetBlobPropertiesResponse& reply) {
  ObjectStore::Head head(reply);
  head.size = static_cast<int64_t>(reply.size);
  head.mtime = reply.last_modified;
  head.etag = reply.etag;
  head.metadata = reply.metadata;
  return head;
}

ObjectStore::Body BodyOf(AzGetBlobResponse& reply) {
  ObjectStore::Body body(reply);
  body.body = std::move(reply.data);
  return body;
}

std::shared_ptr<ObjectStore> Connect(const CloudPath& path) {
  return std::make_shared<AzObjectStore>(path);
}

std::shared_ptr<CloudFSMetaImpl> ReadMeta(const ObjectStore::MetadataList& pairs) {
  return std::make_shared<AzFSMetaImpl>(pairs);
}

}  // namespace

const ObjectStoreKind AzObjectStore::kKind = {"AZ", &Connect, &ReadMeta, CloudUtil::kLargestBlob,
                                              false};

ByteVector AzObjectStore::EncodeBlockId(uint64_t partNumber, const ByteVector& uploadId) {
  if (partNumber > 0xFFFFFFFFu) ASSERT_FATAL();
  ByteVector id;
  PutLittleEndian(id, kBlockIdMagic);
  id.push_back(0);
  PutLittleEndian(id, static_cast<uint32_t>(partNumber));
  id.insert(id.end(), uploadId.begin(), uploadId.end());
  return id;
}

std::optional<uint32_t> AzObjectStore::DecodeBlockId(const ByteVector& blockId,
                                                     const ByteVector& uploadId,
                                                     const std::string& logName) {
  if (blockId.size() != kBlockIdSize) {
    LogDebug(LogCategory::kFiles, "%s: can't decode block id %s, wrong size", logName.c_str(),
             Hex(blockId).c_str());
    return std::nullopt;
  }
  if (GetLittleEndian(blockId.data()) != kBlockIdMagic || blockId[4] != 0) {
    LogDebug(LogCategory::kFiles, "%s: can't decode block id %s, wrong magic", logName.c_str(),
             Hex(blockId).c_str());
    return std::nullopt;
  }
  if (uploadId.size() != kUploadIdSize ||
      memcmp(blockId.data() + 9, uploadId.data(), kUploadIdSize) != 0) {
    LogDebug(LogCategory::kFiles, "%s: can't decode block id %s, wrong upload_id, expected %s",
             logName.c_str(), Hex(blockId).c_str(), Hex(uploadId).c_str());
    return std::nullopt;
  }
  return GetLittleEndian(blockId.data() + 5);
}

ByteVector AzObjectStore::DecodeUploadId(const std::string& uploadId) {
  ByteVector raw = DecodeBase64(uploadId);
  if (raw.size() != kUploadIdSize) raw.clear();
  return raw;
}

CloudResponse AzObjectStore::HeadBucket() {
  auto request = std::make_shared<AzGetContainerPropertiesRequest>();
  connection_->Request(request);
  return request->response;
}

ObjectStore::Head AzObjectStore::HeadObject(const std::string& key) {
  auto request = std::make_shared<AzGetBlobPropertiesRequest>(key);
  connection_->Request(request);
  return HeadOf(request->response);
}

std::future<ObjectStore::Head> AzObjectStore::HeadObjectAsync(const std::string& key) {
  // Deferred: the conversion runs in the waiting thread, on the request the
  // connection's future brings.
  return std::async(std::launch::deferred,
                    [pending = connection_->RequestAsync(
                         std::make_shared<AzGetBlobPropertiesRequest>(key))]() mutable {
                      return HeadOf(pending.get()->response);
                    });
}

ObjectStore::Body AzObjectStore::GetObject(const std::string& key, int64_t offset,
                                           int64_t length) {
  auto request = std::make_shared<AzGetBlobRequest>(key, static_cast<uint64_t>(offset),
                                                    static_cast<uint64_t>(length));
  connection_->Request(request);
  return BodyOf(request->response);
}

std::future<ObjectStore::Body> AzObjectStore::GetObjectAsync(const std::string& key) {
  return std::async(std::launch::deferred,
                    [pending = connection_->RequestAsync(
                         std::make_shared<AzGetBlobRequest>(key, 0, 0))]() mutable {
                      return BodyOf(pending.get()->response);
                    });
}

ObjectStore::Written AzObjectStore::PutObject(const std::string& key, ByteVector body,
                                              const MetadataMap* metadata) {
  auto request = std::make_shared<AzPutBlobRequest>(key, std::move(body), MapOf(metadata));
  connection_->Request(request);
  return Written(request->response);
}

CloudResponse AzObjectStore::DeleteObject(const std::string& key) {
  auto request = std::make_shared<AzDeleteBlobRequest>(key);
  connection_->Request(request);
  return request->response;
}

ObjectStore::Written AzObjectStore::CopyBlob(const std::string& destination,
                                             const std::string& sourceContainer,
                                             const std::string& sourceKey,
                                             const MetadataMap* metadata) {
  auto request = std::make_shared<AzCopyBlobRequest>(destination, sourceKey, MapOf(metadata));
  request->source_container = sourceContainer;
  connection_->Request(request);
  Written written(request->response);
  written.mtime = request->response.last_modified;
  return written;
}

ObjectStore::Written AzObjectStore::CopyObject(const std::string& destination,
                                               const std::string& source,
                                               const MetadataMap* metadata,
                                               int64_t conditionTime) {
  if (destination == source && metadata != nullptr) {
    // The service replaces a blob's metadata in place.
    auto request =
        std::make_shared<AzSetBlobMetadataRequest>(destination, MapOf(metadata), conditionTime);
    connection_->Request(request);
    Written written(request->response);
    written.mtime = request->response.last_modified;
    return written;
  }
  auto request = conditionTime != -1
                     ? std::make_shared<AzCopyBlobRequest>(destination, source, MapOf(metadata),
                                                           conditionTime)
                     : std::make_shared<AzCopyBlobRequest>(destination, source, MapOf(metadata));
  connection_->Request(request);
  Written written(request->response);
  written.mtime = request->response.last_modified;
  return written;
}

ObjectStore::Listing AzObjectStore::ListObjects(const std::string& prefix, int32_t pageSize,
                                                const std::string& delimiter,
                                                const std::string& marker) {
  auto request = std::make_shared<AzListBlobsRequest>(prefix, pageSize, delimiter, marker, 0);
  connection_->Request(request);
  Listing listing(request->response);
  listing.entries.reserve(request->response.blobs.size());
  for (AzBlobInfo& blob : request->response.blobs) {
    // A prefix has no ETag: the shared listing takes it for a folder.
    std::string key = std::move(blob.name);
    if (blob.is_prefix) key += '/';
    listing.entries.push_back({std::move(key), blob.is_prefix ? std::string() : std::move(blob.etag),
                               blob.last_modified, blob.size});
  }
  listing.next_marker = std::move(request->response.next_marker);
  return listing;
}

ObjectStore::Upload AzObjectStore::InitUpload(const std::string& /*key*/) {
  // Blocks need no announcement: the id only names this upload's blocks.
  ByteVector id;
  id.resize(kUploadIdSize);
  RandomBytes(id.data(), kUploadIdSize);
  Upload upload{AzResponse()};
  upload.upload_id = Base64EncodeString(id);
  return upload;
}

ObjectStore::Part AzObjectStore::UploadPart(const std::string& key, uint64_t number,
                                            const std::string& uploadId, ByteVector body) {
  const uint64_t size = body.size();
  auto request = std::make_shared<AzPutBlockRequest>(
      key, EncodeBlockId(number, DecodeUploadId(uploadId)), std::move(body));
  connection_->Request(request);
  Part part(request->response);
  part.part.part_number = number;
  part.part.size = size;
  // The block list names the digest the service gave.
  part.part.etag = Base64EncodeString(request->response.content_md5);
  return part;
}

ObjectStore::Parts AzObjectStore::ListParts(const std::string& key, const std::string& uploadId) {
  auto request = std::make_shared<AzGetBlockListRequest>(key, kAzBlockListAll);
  connection_->Request(request);
  Parts parts(request->response);
  const ByteVector raw = DecodeUploadId(uploadId);
  for (const AzBlock& block : request->response.uncommitted) {
    const std::optional<uint32_t> number = DecodeBlockId(block.block_id, raw, key);
    if (!number || *number == 0) continue;
    CloudUploadPart part;
    part.part_number = *number;
    part.size = block.size;
    parts.parts.push_back(std::move(part));
  }
  return parts;
}

CloudResponse AzObjectStore::CompleteUpload(const std::string& key, const std::string& uploadId,
                                            const std::vector<CloudUploadPart>& parts) {
  const ByteVector raw = DecodeUploadId(uploadId);
  std::vector<AzBlockInfo> blocks;
  blocks.reserve(parts.size());
  for (const CloudUploadPart& part : parts) {
    blocks.push_back(
        AzBlockInfo{EncodeBlockId(part.part_number, raw), DecodeBase64(part.etag), part.size});
  }
  auto request = std::make_shared<AzPutBlockListRequest>(key, std::move(blocks));
  connection_->Request(request);
  return request->response;
}

CloudResponse AzObjectStore::AbortUpload(const std::string& /*key*/,
                                         const std::string& /*uploadId*/) {
  // Uncommitted blocks expire on the service.
  return AzResponse();
}
