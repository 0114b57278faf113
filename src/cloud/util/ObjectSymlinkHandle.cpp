/*
 * Stores a symbolic link as one object, with the target as its body and a link mode in its
 * metadata. The short CreateItem forwards to the long one, which checks the target, settles the
 * metadata and sends a single PutObject. The stream operations end in a fatal assertion.
 */
#include "cloud/util/ObjectSymlinkHandle.h"

#include "cloud/util/CloudFSMetaImpl.h"
#include "fs/FSMeta.h"
#include "logging/Log.h"
#include "util/ByteVector.h"

// A link is never opened, read or written: its target travels whole in
// CreateItem, and readers take it from the file information.

bool ObjectSymlinkHandle::Open(int32_t, bool, int32_t, uint32_t, bool) {
  ASSERT_FATAL();
  return false;
}

uint32_t ObjectSymlinkHandle::Read(void*, uint32_t) {
  ASSERT_FATAL();
  return 0;
}

uint32_t ObjectSymlinkHandle::ReadAsync(void*, uint32_t, uint64_t, IOResult*) {
  ASSERT_FATAL();
  return 0;
}

uint32_t ObjectSymlinkHandle::Write(const void*, uint32_t) {
  ASSERT_FATAL();
  return 0;
}

uint32_t ObjectSymlinkHandle::WriteAsync(const void*, uint32_t, uint64_t, IOResult*) {
  ASSERT_FATAL();
  return 0;
}

bool ObjectSymlinkHandle::SetSize(uint64_t, ErrorInfo*) {
  ASSERT_FATAL();
  return false;
}

bool ObjectSymlinkHandle::Seek(uint64_t) {
  ASSERT_FATAL();
  return false;
}

bool ObjectSymlinkHandle::CopyFrom(const std::string&, int32_t, uint32_t) {
  ASSERT_FATAL();
  return false;
}

bool ObjectSymlinkHandle::CreateItem(bool executable, const std::string* linkTarget) {
  return CreateItem(executable, nullptr, linkTarget);
}

bool ObjectSymlinkHandle::CreateItem(bool /*executable*/, const void* extra,
                                 const std::string* linkTarget) {
  const std::string target = linkTarget != nullptr ? *linkTarget : std::string();
  // Counted in bytes, before any request is made: 1024 pass, 1025 are refused.
  if (target.size() > kMaxTargetLength) {
    lastError_.message = "Link too long";
    lastError_.sync_error = SE_FS_INVALID_SYMLINK;
    return false;
  }
  // extra is untyped and has to point to an FSMeta. Its values are copied, so the caller's stay
  // unchanged.
  const auto* meta = static_cast<const FSMeta*>(extra);
  MetadataMap metadata;
  if (meta != nullptr && !meta->IsEmpty()) metadata = meta->GetImpl()->GetValues();
  // The type bits are what makes a reader take the object for a link.
  auto mode = metadata.find("mode");
  if (mode == metadata.end()) {
    metadata["mode"] = std::to_string(kDefaultMode);
  } else {
    const std::optional<uint64_t> given =
        kind_.read_meta(ObjectStore::MetadataList(metadata.begin(), metadata.end()))
            ->GetNumber("mode");
    // A mode that cannot be read counts as not given.
    const uint32_t bits = given ? static_cast<uint32_t>(*given) : kDefaultMode;
    // The low twelve bits are kept and the type is replaced: 33188 (0100644) becomes 0120644,
    // written in decimal as "41380".
    mode->second = std::to_string((bits & 07777) | 0120000);
  }
  return !SetErrorFromResponse(
      MakeStore()->PutObject(key_, ByteVector(target.data(), target.size()), &metadata), nullptr);
}
