#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/util/CloudResponse.h"
#include "cloud/util/CloudUploadPart.h"
#include "util/ByteVector.h"

class CloudFSMetaImpl;
class CloudPath;

// The requests the object-store back-ends (S3 and Cloud Storage, whose XML
// dialects match, and Azure Blob) share, as one interface over each one's
// own connection and typed requests, so that their handles, listings and
// file information are one set of classes. Each answer is the request's CloudResponse (its
// error state) with what the callers read of it.
class ObjectStore {
 public:
  using MetadataList = std::vector<std::pair<std::string, std::string>>;
  using MetadataMap = std::map<std::string, std::string>;

  struct Head : CloudResponse {
    explicit Head(const CloudResponse& response) : CloudResponse(response) {}
    int64_t size = 0;
    // -1: none given or unreadable.
    int64_t mtime = -1;
    std::string etag;
    std::string content_type;
    MetadataList metadata;
  };
  struct Body : CloudResponse {
    explicit Body(const CloudResponse& response) : CloudResponse(response) {}
    ByteVector body;
  };
  struct Written : CloudResponse {
    explicit Written(const CloudResponse& response) : CloudResponse(response) {}
    // Of a copy; -1 when none was given.
    int64_t mtime = -1;
  };
  struct Upload : CloudResponse {
    explicit Upload(const CloudResponse& response) : CloudResponse(response) {}
    std::string upload_id;
  };
  struct Part : CloudResponse {
    explicit Part(const CloudResponse& response) : CloudResponse(response) {}
    CloudUploadPart part;
  };
  struct Parts : CloudResponse {
    explicit Parts(const CloudResponse& response) : CloudResponse(response) {}
    std::vector<CloudUploadPart> parts;
  };
  struct Listing : CloudResponse {
    struct Entry {
      std::string key;
      std::string etag;
      int64_t mtime = -1;
      uint64_t size = 0;
    };
    explicit Listing(const CloudResponse& response) : CloudResponse(response) {}
    // Objects, then the page's common prefixes.
    std::vector<Entry> entries;
    // Empty once the listing is complete.
    std::string next_marker;
    // The next marker is a key of the listing (it must follow the marker
    // sent, inside the prefix listed), not a token only the service reads.
    bool marker_is_key = false;
  };

  virtual ~ObjectStore() = default;

  // The bucket itself.
  virtual CloudResponse HeadBucket() = 0;
  virtual Head HeadObject(const std::string& key) = 0;
  virtual std::future<Head> HeadObjectAsync(const std::string& key) = 0;
  // length 0: the whole object, without a range.
  virtual Body GetObject(const std::string& key, int64_t offset, int64_t length) = 0;
  virtual std::future<Body> GetObjectAsync(const std::string& key) = 0;
  // metadata null: none.
  virtual Written PutObject(const std::string& key, ByteVector body,
                            const MetadataMap* metadata) = 0;
  virtual CloudResponse DeleteObject(const std::string& key) = 0;
  // metadata null: the source's is kept. conditionTime -1: no condition,
  // else only while the source is unchanged since then.
  virtual Written CopyObject(const std::string& destination, const std::string& source,
                             const MetadataMap* metadata, int64_t conditionTime) = 0;
  // One page of the keys below prefix; delimiter empty: the whole subtree.
  virtual Listing ListObjects(const std::string& prefix, int32_t pageSize,
                              const std::string& delimiter, const std::string& marker) = 0;
  virtual Upload InitUpload(const std::string& key) = 0;
  virtual Part UploadPart(const std::string& key, uint64_t number, const std::string& uploadId,
                          ByteVector body) = 0;
  // Every stored part of the upload, over as many pages as it takes.
  virtual Parts ListParts(const std::string& key, const std::string& uploadId) = 0;
  virtual CloudResponse CompleteUpload(const std::string& key, const std::string& uploadId,
                                       const std::vector<CloudUploadPart>& parts) = 0;
  virtual CloudResponse AbortUpload(const std::string& key, const std::string& uploadId) = 0;
};

// What tells one object-store back-end from the other to the shared
// classes: its store for a path, its metadata reader and its log names.
struct ObjectStoreKind {
  // Log names: "<tag>_HANDLE[...]", "<tag>FILE_INFO[...]", "<tag> listing".
  const char* tag;
  std::shared_ptr<ObjectStore> (*connect)(const CloudPath& path);
  std::shared_ptr<CloudFSMetaImpl> (*read_meta)(const ObjectStore::MetadataList& pairs);
  // The largest object the service stores (CloudUtil::IsStatedSize).
  uint64_t largest_object;
  // Each page lists keys after the previous page's (CloudEnumeration).
  bool lists_in_key_order;
};
