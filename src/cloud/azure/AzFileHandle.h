#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cloud/azure/AzConnectionTraits.h"
#include "cloud/azure/requests/AzRequest.h"
#include "cloud/util/CloudConnection.h"
#include "cloud/util/CloudHandle.h"
#include "util/ByteVector.h"

class FSMeta;

// One file of a folder in a blob container. Reads are ranged Get Blobs; a
// file written in one piece is one Put Blob; a large one is written as
// uncommitted blocks named by the part number and a 20-byte upload id,
// committed by a block list once every part is there. The upload id is kept
// in CloudStorage under the handle's path, so that a later handle (also
// after a restart) resumes from the blocks the service lists.
//
// The metadata-carrying forms take an FSMeta through their context pointer:
// WriteAsyncWithContext, CopyFrom with a context, CreateItem with extra.
//
// Threads: a recursive lock per handle. Reads, block uploads and size
// queries release it while their request is out, so ranges are read and
// parts of one upload sent from several threads at once; the other
// operations hold it across their requests.
class AzFileHandle : public CloudHandle {
 public:
  static constexpr uint32_t kBlockIdMagic = 0x124625F3;
  static constexpr size_t kBlockIdSize = 29;
  static constexpr size_t kUploadIdSize = 20;
  static constexpr uint64_t kMaxParts = 10000;

  explicit AzFileHandle(const std::string& path);
  ~AzFileHandle() override;

  using CloudHandle::CopyFrom;
  using CloudHandle::CreateItem;
  using SyncHandle::Read;

  bool Seek(uint64_t offset) override;
  // Announces the final size; nothing is sent.
  bool SetSize(uint64_t size, ErrorInfo* err) override;
  // A blob's time comes from its file information: -1 with ENOSYS.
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
  // Forgets the parts and the upload id, stored one included; the service
  // lets uncommitted blocks expire.
  bool AbortMultipartUpload(uint64_t uploadTag, ErrorInfo* err) override;
  uint32_t Read(void* buffer, uint32_t length) override;
  // At most length bytes, also from a service that ignores the range; a
  // length of 0 reads nothing and sends nothing.
  uint32_t ReadAsync(void* buffer, uint32_t length, uint64_t offset, IOResult* result) override;
  uint32_t Write(const void* data, uint32_t length) override;
  // One Put Blob at offset 0 when no size was announced, else one block of
  // the attached upload.
  uint32_t WriteAsync(const void* data, uint32_t length, uint64_t offset,
                      IOResult* result) override;
  // The whole blob with the metadata of the FSMeta that context points to
  // (null: none).
  uint32_t WriteAsyncWithContext(const void* data, uint32_t length, void* context,
                                 IOResult* result) override;
  // Commits the upload once its parts cover the announced size; until then
  // true without a request.
  bool Flush(ErrorInfo* err) override;
  // A copy by the service of a blob of the same account (another container
  // too); a source in another account fails with EXDEV.
  bool CopyFrom(const std::string& sourcePath, int32_t sourceType, uint32_t flags) override;
  // context: the FSMeta whose metadata the copy gets (null: none).
  bool CopyFrom(const std::string& sourcePath, int32_t sourceType, void* context,
                uint32_t flags) override;
  bool Delete(bool recursive, ErrorInfo* err) override;
  bool DeleteStreams() override;
  // An empty blob; extra: the FSMeta whose metadata it gets (null: none).
  bool CreateItem(bool executable, const std::string* linkTarget) override;
  bool CreateItem(bool executable, const void* extra, const std::string* linkTarget) override;
  bool ReserveSize(uint64_t size, ErrorInfo* err) override { return SetSize(size, err); }
  bool SetFileTimes(int64_t modificationTime, int64_t creationTime, ErrorInfo* err) override;
  // The blob's metadata replaced, only while the blob is unmodified since
  // modificationTime (-1: always).
  FSMetaWrite WriteFSMeta(const FSMeta& meta, int64_t size, int64_t modificationTime) override;
  int32_t GetType() const override { return kTypeFile; }

  // Magic, a zero byte, the part number and the upload id (little-endian).
  ByteVector EncodeBlockId(uint64_t partNumber) const;
  // The part number of a block of this handle's upload; none, logged, for
  // another size, magic or upload id.
  std::optional<uint32_t> DecodeBlockId(const ByteVector& blockId) const;

 protected:
  using Connection = CloudConnection<AzRequest, AzCredentials>;

  struct Part {
    ByteVector block_id;
    ByteVector content_md5;
    uint64_t size = 0;
  };

  std::shared_ptr<Connection> MakeConnection() const;
  // The connection of the open handle, else one for this call.
  std::shared_ptr<Connection> ConnectionForCall() const;
  bool PutWholeBlob(Connection& connection, ByteVector body, const FSMeta* meta, ErrorInfo* err);
  bool SetSystemError(int error, ErrorInfo* err);
  // Forgets the upload here and in CloudStorage.
  void DropUpload();

  std::string key_;
  std::map<uint64_t, Part> parts_;
  uint64_t partSize_ = 0;
  uint64_t desiredSize_ = 0;
  std::shared_ptr<Connection> connection_;
  ByteVector uploadId_;
  uint64_t position_ = 0;
};
