#include "cloud/gs/GSObjectStore.h"

#include "cloud/gs/GSFSMetaImpl.h"
#include "cloud/gs/requests/GSAbortMultipartUploadRequest.h"
#include "cloud/gs/requests/GSCompleteMultipartUploadRequest.h"
#include "cloud/gs/requests/GSCopyObjectRequest.h"
#include "cloud/gs/requests/GSDeleteObjectRequest.h"
#include "cloud/gs/requests/GSGetObjectRequest.h"
#include "cloud/gs/requests/GSHeadBucketRequest.h"
#include "cloud/gs/requests/GSHeadObjectRequest.h"
#include "cloud/gs/requests/GSInitMultipartUploadRequest.h"
#include "cloud/gs/requests/GSListObjectsRequest.h"
#include "cloud/gs/requests/GSListPartsRequest.h"
#include "cloud/gs/requests/GSPutObjectRequest.h"
#include "cloud/gs/requests/GSUploadPartRequest.h"
#include "cloud/util/CloudUtil.h"

namespace {

ObjectStore::Head HeadOf(const GSHeadObjectResponse& reply) {
  ObjectStore::Head head(reply);
  head.size = reply.size;
  head.mtime = reply.mtime;
  head.etag = reply.etag;
  head.content_type = reply.content_type;
  head.metadata = reply.metadata;
  return head;
}

ObjectStore::Body BodyOf(GSGetObjectResponse& reply) {
  ObjectStore::Body body(reply);
  body.body = std::move(reply.data);
  return body;
}

CloudMetadataMap MapOf(const ObjectStore::MetadataMap& metadata) {
  return CloudMetadataMap(metadata.begin(), metadata.end());
}

std::shared_ptr<ObjectStore> Connect(const CloudPath& path) {
  return std::make_shared<GSObjectStore>(path);
}

std::shared_ptr<CloudFSMetaImpl> ReadMeta(const ObjectStore::MetadataList& pairs) {
  return std::make_shared<GSFSMetaImpl>(pairs);
}

}  // namespace

const ObjectStoreKind GSObjectStore::kKind = {"GS", &Connect, &ReadMeta,
                                              CloudUtil::kLargestGSObject, true};

CloudResponse GSObjectStore::HeadBucket() {
  auto request = std::make_shared<GSHeadBucketRequest>();
  connection_->Request(request);
  return request->response;
}

ObjectStore::Head GSObjectStore::HeadObject(const std::string& key) {
  auto request = std::make_shared<GSHeadObjectRequest>(key);
  connection_->Request(request);
  return HeadOf(request->response);
}

std::future<ObjectStore::Head> GSObjectStore::HeadObjectAsync(const std::string& key) {
  // Deferred: the conversion runs in the waiting thread, on the request the
  // connection's future brings.
  return std::async(std::launch::deferred,
                    [pending = connection_->RequestAsync(
                         std::make_shared<GSHeadObjectRequest>(key))]() mutable {
                      return HeadOf(pending.get()->response);
                    });
}

ObjectStore::Body GSObjectStore::GetObject(const std::string& key, int64_t offset,
                                           int64_t length) {
  auto request = std::make_shared<GSGetObjectRequest>(key, offset, length);
  connection_->Request(request);
  return BodyOf(request->response);
}

std::future<ObjectStore::Body> GSObjectStore::GetObjectAsync(const std::string& key) {
  return std::async(std::launch::deferred,
                    [pending = connection_->RequestAsync(
                         std::make_shared<GSGetObjectRequest>(key, 0, 0))]() mutable {
                      return BodyOf(pending.get()->response);
                    });
}

ObjectStore::Written GSObjectStore::PutObject(const std::string& key, ByteVector body,
                                              const MetadataMap* metadata) {
  auto request = metadata != nullptr
                     ? std::make_shared<GSPutObjectRequest>(key, std::move(body), MapOf(*metadata))
                     : std::make_shared<GSPutObjectRequest>(key, std::move(body));
  connection_->Request(request);
  return Written(request->response);
}

CloudResponse GSObjectStore::DeleteObject(const std::string& key) {
  auto request = std::make_shared<GSDeleteObjectRequest>(key);
  connection_->Request(request);
  return request->response;
}

ObjectStore::Written GSObjectStore::CopyObject(const std::string& destination,
                                               const std::string& source,
                                               const MetadataMap* metadata,
                                               int64_t conditionTime) {
  auto request = metadata != nullptr
                     ? std::make_shared<GSCopyObjectRequest>(destination, source,
                                                             MapOf(*metadata), conditionTime)
                     : std::make_shared<GSCopyObjectRequest>(destination, source);
  connection_->Request(request);
  Written written(request->response);
  written.mtime = request->response.last_modified;
  return written;
}

ObjectStore::Listing GSObjectStore::ListObjects(const std::string& prefix, int32_t pageSize,
                                                const std::string& delimiter,
                                                const std::string& marker) {
  auto request = std::make_shared<GSListObjectsRequest>(prefix, pageSize, delimiter, marker);
  connection_->Request(request);
  Listing listing(request->response);
  listing.entries.reserve(request->response.entries.size());
  for (GSListObjectsResponse::Entry& entry : request->response.entries) {
    listing.entries.push_back(
        {std::move(entry.key), std::move(entry.etag), entry.mtime, entry.size});
  }
  listing.next_marker = std::move(request->response.next_continuation_token);
  return listing;
}

ObjectStore::Upload GSObjectStore::InitUpload(const std::string& key) {
  auto request = std::make_shared<GSInitMultipartUploadRequest>(key);
  connection_->Request(request);
  Upload upload(request->response);
  upload.upload_id = request->response.upload_id;
  return upload;
}

ObjectStore::Part GSObjectStore::UploadPart(const std::string& key, uint64_t number,
                                            const std::string& uploadId, ByteVector body) {
  auto request = std::make_shared<GSUploadPartRequest>(key, number, uploadId, std::move(body));
  connection_->Request(request);
  Part part(request->response);
  part.part = request->response.part;
  return part;
}

ObjectStore::Parts GSObjectStore::ListParts(const std::string& key, const std::string& uploadId) {
  auto request = std::make_shared<GSListPartsRequest>(key, uploadId);
  connection_->Request(request);
  Parts parts(request->response);
  parts.parts = std::move(request->response.parts);
  return parts;
}

CloudResponse GSObjectStore::CompleteUpload(const std::string& key, const std::string& uploadId,
                                            const std::vector<CloudUploadPart>& parts) {
  auto request = std::make_shared<GSCompleteMultipartUploadRequest>(key, uploadId, parts);
  connection_->Request(request);
  return request->response;
}

CloudResponse GSObjectStore::AbortUpload(const std::string& key, const std::string& uploadId) {
  auto request = std::make_shared<GSAbortMultipartUploadRequest>(key, uploadId);
  connection_->Request(request);
  return request->response;
}
