#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud/gs/GSConnectionTraits.h"
#include "cloud/gs/requests/GSRequest.h"
#include "cloud/util/CloudConnection.h"
#include "cloud/util/ObjectStore.h"

// The shared object-store requests as Cloud Storage XML requests, through
// one Cloud Storage connection.
class GSObjectStore : public ObjectStore {
 public:
  using Connection = CloudConnection<GSRequest, GSCredentials>;

  // Cloud Storage to the shared handles, listings and file information.
  static const ObjectStoreKind kKind;

  explicit GSObjectStore(const CloudPath& path) : connection_(std::make_shared<Connection>(path)) {}

  Connection& GetConnection() { return *connection_; }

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
  Parts ListParts(const std::string& key, const std::string& uploadId) override;
  CloudResponse CompleteUpload(const std::string& key, const std::string& uploadId,
                               const std::vector<CloudUploadPart>& parts) override;
  CloudResponse AbortUpload(const std::string& key, const std::string& uploadId) override;

 private:
  std::shared_ptr<Connection> connection_;
};
