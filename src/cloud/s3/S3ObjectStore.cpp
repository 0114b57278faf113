/*
 * Carries out the generic object-store operations with S3 requests. Each method builds a request
 * object, runs it on the store's connection and turns the request's result into the neutral type
 * that shared code works with. Errors are not handled here but travel inside the returned value,
 * so callers must test it before using the other fields. An upload runs from InitUpload through
 * UploadPart to CompleteUpload or AbortUpload, tied together by the upload id.
 */
#include "cloud/s3/S3ObjectStore.h"

#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/requests/S3AbortMultipartUploadRequest.h"
#include "cloud/s3/requests/S3CompleteMultipartUploadRequest.h"
#include "cloud/s3/requests/S3CopyObjectRequest.h"
#include "cloud/s3/requests/S3DeleteObjectRequest.h"
#include "cloud/s3/requests/S3GetObjectRequest.h"
#include "cloud/s3/requests/S3HeadBucketRequest.h"
#include "cloud/s3/requests/S3HeadObjectRequest.h"
#include "cloud/s3/requests/S3InitMultipartUploadRequest.h"
#include "cloud/s3/requests/S3ListObjectsRequest.h"
#include "cloud/s3/requests/S3ListPartsRequest.h"
#include "cloud/s3/requests/S3PutObjectRequest.h"
#include "cloud/s3/requests/S3UploadPartRequest.h"
#include "cloud/util/CloudUtil.h"

namespace {

// The fields are copied without looking at the status, so after a failed request they hold
// whatever the reply was left with.
ObjectStore::Head HeadOf(const S3HeadObjectResponse& reply) {
  ObjectStore::Head head(reply);
  head.size = reply.size;
  head.mtime = reply.last_modified;
  head.etag = reply.etag;
  head.content_type = reply.content_type;
  head.metadata = reply.metadata;
  return head;
}

// Moves the bytes out instead of copying them, which is why the reply isn't const; its body must
// not be used afterwards.
ObjectStore::Body BodyOf(S3GetObjectResponse& reply) {
  ObjectStore::Body body(reply);
  body.body = std::move(reply.body);
  return body;
}

std::shared_ptr<ObjectStore> Connect(const CloudPath& path) {
  return std::make_shared<S3ObjectStore>(path);
}

std::shared_ptr<CloudFSMetaImpl> ReadMeta(const ObjectStore::MetadataList& pairs) {
  return std::make_shared<S3FSMetaImpl>(pairs);
}

}  // namespace

// The S3 handles and the bridge pass this to their shared bases, which can reach Connect and
// ReadMeta through it without knowing an S3 class.
const ObjectStoreKind S3ObjectStore::kKind = {"S3", &Connect, &ReadMeta,
                                              CloudUtil::kLargestS3Object, true};

CloudResponse S3ObjectStore::HeadBucket() {
  auto request = std::make_shared<S3HeadBucketRequest>();
  connection_->Request(request);
  return request->result;
}

ObjectStore::Head S3ObjectStore::HeadObject(const std::string& key) {
  auto request = std::make_shared<S3HeadObjectRequest>(key);
  connection_->Request(request);
  return HeadOf(request->result);
}

// The request goes out at once, since the capture is evaluated before std::async returns; only
// HeadOf waits for get(). A timed wait on the returned future reports "deferred", never "ready".
std::future<ObjectStore::Head> S3ObjectStore::HeadObjectAsync(const std::string& key) {
  // Deferred: the conversion runs in the waiting thread, on the request the
  // connection's future brings.
  return std::async(std::launch::deferred,
                    [pending = connection_->RequestAsync(
                         std::make_shared<S3HeadObjectRequest>(key))]() mutable {
                      // get() hands over a shared pointer that lives to the end of this statement,
                      // long enough for HeadOf to copy from the result. It also changes the
                      // captured future, hence the mutable lambda.
                      return HeadOf(pending.get()->result);
                    });
}

ObjectStore::Body S3ObjectStore::GetObject(const std::string& key, int64_t offset,
                                           int64_t length) {
  auto request = std::make_shared<S3GetObjectRequest>(key, offset, length);
  connection_->Request(request);
  return BodyOf(request->result);
}

std::future<ObjectStore::Body> S3ObjectStore::GetObjectAsync(const std::string& key) {
  return std::async(std::launch::deferred,
                    [pending = connection_->RequestAsync(
                         std::make_shared<S3GetObjectRequest>(key, 0, 0))]() mutable {
                      // BodyOf takes the bytes out of the finished request, so a large object
                      // isn't held twice.
                      return BodyOf(pending.get()->result);
                    });
}

ObjectStore::Written S3ObjectStore::PutObject(const std::string& key, ByteVector body,
                                              const MetadataMap* metadata) {
  // Null metadata picks the constructor without any, while an empty map still goes in as metadata.
  // Only one branch is evaluated, so body is moved once.
  auto request = metadata != nullptr
                     ? std::make_shared<S3PutObjectRequest>(key, std::move(body), *metadata)
                     : std::make_shared<S3PutObjectRequest>(key, std::move(body));
  connection_->Request(request);
  return Written(request->result);
}

// A 404 comes back like any other error; whether a missing object matters is up to the caller.
CloudResponse S3ObjectStore::DeleteObject(const std::string& key) {
  auto request = std::make_shared<S3DeleteObjectRequest>(key);
  connection_->Request(request);
  return request->result;
}

ObjectStore::Written S3ObjectStore::CopyObject(const std::string& destination,
                                               const std::string& source,
                                               const MetadataMap* metadata,
                                               int64_t conditionTime) {
  // conditionTime is used only together with metadata; a plain copy drops it.
  auto request =
      metadata != nullptr
          ? std::make_shared<S3CopyObjectRequest>(destination, source, *metadata, conditionTime)
          : std::make_shared<S3CopyObjectRequest>(destination, source);
  connection_->Request(request);
  Written written(request->result);
  // The copy's answer already holds the new object's time, which spares a HeadObject afterwards.
  written.mtime = request->result.last_modified;
  return written;
}

ObjectStore::Listing S3ObjectStore::ListObjects(const std::string& prefix, int32_t pageSize,
                                                const std::string& delimiter,
                                                const std::string& marker) {
  auto request = std::make_shared<S3ListObjectsRequest>(prefix, pageSize, delimiter, marker);
  connection_->Request(request);
  Listing listing(request->result);
  listing.entries.reserve(request->result.entries.size());
  // The loop variable is a non-const reference so that keys and ETags can be moved; the request's
  // own entries are hollow after this.
  for (S3ListObjectsEntry& entry : request->result.entries) {
    listing.entries.push_back(
        {std::move(entry.key), std::move(entry.etag), entry.last_modified, entry.size});
  }
  listing.next_marker = std::move(request->result.next_marker);
  // Under the "marker" parameter next_marker is an object key. Under another one it must not be
  // compared with keys or built from them, only handed back.
  listing.marker_is_key = request->marker_param == "marker";
  return listing;
}

ObjectStore::Upload S3ObjectStore::InitUpload(const std::string& key) {
  auto request = std::make_shared<S3InitMultipartUploadRequest>(key);
  connection_->Request(request);
  Upload upload(request->result);
  // Every later call for this upload needs the id. S3 keeps the uploaded parts until the upload is
  // completed or aborted.
  upload.upload_id = request->result.upload_id;
  return upload;
}

// Part numbers start at 1, and sending a number again replaces the earlier part. The returned part
// has to be kept for CompleteUpload.
ObjectStore::Part S3ObjectStore::UploadPart(const std::string& key, uint64_t number,
                                            const std::string& uploadId, ByteVector body) {
  auto request = std::make_shared<S3UploadPartRequest>(key, number, uploadId, std::move(body));
  connection_->Request(request);
  Part part(request->result);
  part.part = request->result.part;
  return part;
}

// Reports the parts the service already holds for the id, not those the caller believes it has
// sent.
ObjectStore::Parts S3ObjectStore::ListParts(const std::string& key, const std::string& uploadId) {
  auto request = std::make_shared<S3ListPartsRequest>(key, uploadId);
  connection_->Request(request);
  Parts parts(request->result);
  parts.parts = std::move(request->result.parts);
  return parts;
}

// parts must ascend by number. S3 builds the object from the listed parts alone, and the key
// doesn't show the new content before this succeeds.
CloudResponse S3ObjectStore::CompleteUpload(const std::string& key, const std::string& uploadId,
                                            const std::vector<CloudUploadPart>& parts) {
  auto request = std::make_shared<S3CompleteMultipartUploadRequest>(key, uploadId, parts);
  connection_->Request(request);
  return request->result;
}

// Discards the parts stored so far; the id can't be used for further parts afterwards.
CloudResponse S3ObjectStore::AbortUpload(const std::string& key, const std::string& uploadId) {
  auto request = std::make_shared<S3AbortMultipartUploadRequest>(key, uploadId);
  connection_->Request(request);
  return request->result;
}
