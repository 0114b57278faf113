/*
 * Stores a symbolic link as an ordinary object whose body is the target and whose "mode" pair has
 * the link type. CreateItem does all the work in a single put; the stream operations stop with
 * ASSERT_FATAL. S3FileInfoImpl is the other side: it recognises the link by that mode and reads
 * the body back.
 */
#include "cloud/s3/S3SymlinkHandle.h"

#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/requests/S3PutObjectRequest.h"
#include "fs/FSMeta.h"
#include "logging/Log.h"
#include "util/ByteVector.h"

// A link is never opened, read or written: its target travels whole in
// CreateItem, and readers take it from the file information.

bool S3SymlinkHandle::Open(int32_t, bool, int32_t, uint32_t, bool) {
  ASSERT_FATAL();
  return false;
}

uint32_t S3SymlinkHandle::Read(void*, uint32_t) {
  ASSERT_FATAL();
  return 0;
}

uint32_t S3SymlinkHandle::ReadAsync(void*, uint32_t, uint64_t, IOResult*) {
  ASSERT_FATAL();
  return 0;
}

uint32_t S3SymlinkHandle::Write(const void*, uint32_t) {
  ASSERT_FATAL();
  return 0;
}

uint32_t S3SymlinkHandle::WriteAsync(const void*, uint32_t, uint64_t, IOResult*) {
  ASSERT_FATAL();
  return 0;
}

bool S3SymlinkHandle::SetSize(uint64_t, ErrorInfo*) {
  ASSERT_FATAL();
  return false;
}

bool S3SymlinkHandle::Seek(uint64_t) {
  ASSERT_FATAL();
  return false;
}

bool S3SymlinkHandle::CopyFrom(const std::string&, int32_t, uint32_t) {
  ASSERT_FATAL();
  return false;
}

bool S3SymlinkHandle::CreateItem(bool executable, const std::string* linkTarget) {
  return CreateItem(executable, nullptr, linkTarget);
}

bool S3SymlinkHandle::CreateItem(bool /*executable*/, const void* extra,
                                 const std::string* linkTarget) {
  // A null target is stored as an empty one.
  const std::string target = linkTarget != nullptr ? *linkTarget : std::string();
  // Tested before anything is sent, so a refused link leaves no object behind. A target of exactly
  // kMaxTargetLength bytes still passes.
  if (target.size() > kMaxTargetLength) {
    lastError_.message = "Link too long";
    lastError_.sync_error = SE_FS_INVALID_SYMLINK;
    return false;
  }
  const auto* meta = static_cast<const FSMeta*>(extra);
  S3MetadataMap metadata;
  // The pairs are copied, so the change to the mode below doesn't reach the caller's FSMeta.
  if (meta != nullptr && !meta->IsEmpty()) metadata = meta->GetImpl()->GetValues();
  // The type bits are what makes a reader take the object for a link.
  auto mode = metadata.find("mode");
  if (mode == metadata.end()) {
    metadata["mode"] = std::to_string(kDefaultMode);
  } else {
    // A temporary S3FSMetaImpl parses the text, so the number is read the same way as in
    // S3FileInfoImpl; if it yields none, kDefaultMode steps in.
    const std::optional<uint64_t> given = S3FSMetaImpl(S3MetadataList(metadata.begin(),
                                                                      metadata.end()))
                                              .GetNumber("mode");
    const uint32_t bits = given ? static_cast<uint32_t>(*given) : kDefaultMode;
    // Keeps the permission bits and forces the link type: 0100644 becomes 0120644, written in
    // decimal as "41380".
    mode->second = std::to_string((bits & 07777) | 0120000);
  }
  auto connection = MakeConnection();
  auto request =
      std::make_shared<S3PutObjectRequest>(key_, ByteVector(target.data(), target.size()), metadata);
  connection->Request(request);
  return !SetErrorFromResponse(request->result, nullptr);
}
