#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cloud/util/CloudHandle.h"
#include "cloud/util/CloudUploadPart.h"
#include "cloud/util/ObjectStore.h"

class FSMeta;

// One file of a folder in a bucket of an object store. Reads are ranged
// GETs; a file written in one piece is one PUT; a large one is a multipart
// upload whose id is kept in CloudStorage under the handle's path, so that a
// later handle (also after a restart) resumes it from the parts the service
// lists. Copies from another object of the bucket and metadata rewrites are
// done by the service; a back-end that can copy in parts says when.
//
// The metadata-carrying forms take an FSMeta through their context pointer:
// WriteAsyncWithContext, CopyFrom with a context, CreateItem with extra.
//
// Threads: a recursive lock per handle. Reads, part uploads and aborts hold
// it only to copy and update the upload state, so ranges are read and parts
// of one upload sent from several threads at once; the other operations hold
// it across their requests.
class ObjectFileHandle : public CloudHandle {
 public:
  static constexpr uint64_t kMinPartSize = 5242880;
  static constexpr uint64_t kMaxParts = 10000;
  // A copy by reading and writing holds the whole object in memory.
  static constexpr uint64_t kMaxCopyThroughMemory = 2147483647;
  // Copy flags.
  static constexpr uint32_t kCopyInParts = 1;
  static constexpr uint32_t kCopyByReading = 2;

  ObjectFileHandle(const ObjectStoreKind& kind, const std::string& path);
  ~ObjectFileHandle() override;

  using CloudHandle::CopyFrom;
  using CloudHandle::CreateItem;
  using SyncHandle::Read;

  bool Seek(uint64_t offset) override;
  // Announces the final size; nothing is sent.
  bool SetSize(uint64_t size, ErrorInfo* err) override;
  int64_t GetMTime(IOResult* result) override;
  // While an upload is attached, the length written up to its highest part.
  uint64_t GetSize(IOResult* result) override;
  bool Open(int32_t openMode, bool unbuffered = false, int32_t extraOpenFlags = 0,
            uint32_t attributes = 0, bool executable = false) override;
  // Forgets the upload without telling the service: its stored id stays for
  // a later handle to resume.
  void Close() override;
  bool IsOpen() const override;
  bool HasPendingParts() const override { return HasMultipartUpload(); }
  bool HasMultipartUpload() const override;
  bool InitMultipartUpload(uint64_t desiredSize, uint64_t partSize, bool continueExisting,
                           IOResult* result) override;
  bool AbortMultipartUpload(uint64_t uploadTag, ErrorInfo* err) override;
  // An attached upload with parts the service listed or took.
  bool HasRemoteCopy() const override;
  bool HoldsUploadedPart(uint64_t part) const override;
  uint32_t Read(void* buffer, uint32_t length) override;
  // At most length bytes, also from a service that ignores the range; a
  // length of 0 reads nothing.
  uint32_t ReadAsync(void* buffer, uint32_t length, uint64_t offset, IOResult* result) override;
  uint32_t Write(const void* data, uint32_t length) override;
  // One PUT at offset 0 (below the smallest part, or no size announced),
  // else one part of the attached upload.
  uint32_t WriteAsync(const void* data, uint32_t length, uint64_t offset,
                      IOResult* result) override;
  // The whole object with the metadata of the FSMeta that context points to
  // (null: none).
  uint32_t WriteAsyncWithContext(const void* data, uint32_t length, void* context,
                                 IOResult* result) override;
  // Completes the upload once its parts cover the announced size; until
  // then true without a request.
  bool Flush(ErrorInfo* err) override;
  bool CopyFrom(const std::string& sourcePath, int32_t sourceType, uint32_t flags) override;
  // context: the FSMeta whose metadata the copy gets (null: none).
  bool CopyFrom(const std::string& sourcePath, int32_t sourceType, void* context,
                uint32_t flags) override;
  bool Delete(bool recursive, ErrorInfo* err) override;
  bool DeleteStreams() override;
  bool DiscardUpload(const std::string& path, ErrorInfo* err) override;
  // An empty object; extra: the FSMeta whose metadata it gets (null: none).
  bool CreateItem(bool executable, const std::string* linkTarget) override;
  bool CreateItem(bool executable, const void* extra, const std::string* linkTarget) override;
  bool ReserveSize(uint64_t size, ErrorInfo* err) override { return SetSize(size, err); }
  bool SetFileTimes(int64_t modificationTime, int64_t creationTime, ErrorInfo* err) override;
  // A copy of the object onto itself with the new metadata, made only while
  // the object has not changed since modificationTime (-1: always).
  FSMetaWrite WriteFSMeta(const FSMeta& meta, int64_t size, int64_t modificationTime) override;
  int32_t GetType() const override { return kTypeFile; }

 protected:
  using MetadataMap = ObjectStore::MetadataMap;

  // The smallest part but the last; a write at offset 0 below it is one
  // PUT. Services that take parts of any length answer 1.
  virtual uint64_t MinPartSize() const { return kMinPartSize; }

  // Whether a copy of size bytes (CopyFrom's flags; rewrite: WriteFSMeta)
  // is made in parts, and making it: back-ends without part copies answer
  // false and are never asked to.
  virtual bool CopiesInParts(uint64_t /*size*/, uint32_t /*flags*/, bool /*rewrite*/) const {
    return false;
  }
  virtual bool CopyInParts(ObjectStore& store, const std::string& sourceKey, uint64_t size,
                           bool rewrite, const MetadataMap* metadata, int64_t conditionTime,
                           ErrorInfo* err);

  std::shared_ptr<ObjectStore> MakeStore() const { return kind_.connect(cloudPath_); }
  // The store of the open handle, else one for this call.
  std::shared_ptr<ObjectStore> StoreForCall() const;
  bool PutObject(ObjectStore& store, ByteVector body, const FSMeta* meta, ErrorInfo* err);
  bool AbortUpload(ErrorInfo* err);
  bool SetSystemError(int error, ErrorInfo* err);
  static const MetadataMap* MetadataOf(const FSMeta* meta);

  const ObjectStoreKind& kind_;
  std::string key_;
  std::map<uint64_t, CloudUploadPart> parts_;
  uint64_t partSize_ = 0;
  uint64_t desiredSize_ = 0;
  std::shared_ptr<ObjectStore> connection_;
  std::string uploadId_;
  // An upload of one part goes as one whole object at Flush: no upload is
  // begun with the service or stored. The written part waits here, so that
  // the object stands at its key only once the download is put in place (as
  // a completed upload's does), and what stood there before is still there
  // to be archived. It counts as an upload until Flush or Close.
  bool singlePart_ = false;
  bool singlePartWritten_ = false;
  ByteVector singlePartData_;
  // Read and Write read it without the lock.
  std::atomic<uint64_t> position_ = 0;
};
