/*
 * Copies an object inside S3 through a multipart upload: all part copies are requested up front,
 * collected in order, and joined by a final request. CopiesInParts decides whether this path is
 * taken, and CopyPartSize sets the ranges. If a part or the final request fails, the upload is
 * aborted, because S3 keeps the parts of an unfinished upload.
 */
#include "cloud/s3/S3FileHandle.h"

#include <algorithm>
#include <future>
#include <memory>
#include <vector>

#include "cloud/s3/requests/S3CompleteMultipartUploadRequest.h"
#include "cloud/s3/requests/S3InitMultipartUploadRequest.h"
#include "cloud/s3/requests/S3UploadPartCopyRequest.h"

uint64_t S3FileHandle::CopyPartSize(uint64_t size, bool rewrite) {
  // A 2 TiB copy starts at 128 MiB, which would take 16384 parts, so the size doubles once to 256
  // MiB and 8192 parts. The size != 0 test keeps size - 1 from wrapping.
  uint64_t part = rewrite || size > kMaxSingleCopy ? kLargeCopyPartSize : kMinPartSize;
  while (size != 0 && (size - 1) / part + 1 > kMaxParts) part *= 2;
  return part;
}

bool S3FileHandle::CopiesInParts(uint64_t size, uint32_t flags, bool rewrite) const {
  // A rewrite ignores kCopyInParts: up to kMaxSingleCopy it stays a single request.
  return size > kMaxSingleCopy || (!rewrite && (flags & kCopyInParts) != 0);
}

bool S3FileHandle::CopyInParts(ObjectStore& store, const std::string& sourceKey, uint64_t size,
                               bool rewrite, const MetadataMap* metadata, int64_t conditionTime,
                               ErrorInfo* err) {
  S3ObjectStore::Connection& connection = static_cast<S3ObjectStore&>(store).GetConnection();
  const uint64_t partSize = CopyPartSize(size, rewrite);
  auto init = metadata != nullptr ? std::make_shared<S3InitMultipartUploadRequest>(key_, *metadata)
                                  : std::make_shared<S3InitMultipartUploadRequest>(key_);
  connection.Request(init);
  if (SetErrorFromResponse(init->result, err)) return false;
  const std::string uploadId = init->result.upload_id;
  const uint64_t count = (size - 1) / partSize + 1;
  std::vector<std::future<std::shared_ptr<S3UploadPartCopyRequest>>> pending;
  pending.reserve(count);
  for (uint64_t n = 1; n <= count; ++n) {
    // Part numbers start at 1, offsets at 0. With 12 MiB in 5 MiB parts, part 3 starts at 10 MiB
    // and min() cuts it to 2 MiB.
    const uint64_t offset = (n - 1) * partSize;
    pending.push_back(connection.RequestAsync(std::make_shared<S3UploadPartCopyRequest>(
        key_, n, uploadId, sourceKey, offset, std::min(partSize, size - offset), conditionTime)));
  }
  std::vector<S3PartInfo> parts;
  parts.reserve(count);
  bool failed = false;
  for (auto& future : pending) {
    // Every part is waited for: the connection's machinery still refers to
    // the requests in flight.
    const std::shared_ptr<S3UploadPartCopyRequest> part = future.get();
    // Once a part has failed the loop only waits, so err keeps the first error met.
    if (failed) continue;
    if (SetErrorFromResponse(part->result, err)) {
      failed = true;
      continue;
    }
    // Futures are read in the order they were queued, so the list ascends by part number, as S3
    // demands on completion.
    parts.push_back(part->result.part);
  }
  if (failed) {
    store.AbortUpload(key_, uploadId);
    return false;
  }
  auto complete = std::make_shared<S3CompleteMultipartUploadRequest>(key_, uploadId, parts);
  connection.Request(complete);
  if (SetErrorFromResponse(complete->result, err)) {
    store.AbortUpload(key_, uploadId);
    return false;
  }
  return true;
}

