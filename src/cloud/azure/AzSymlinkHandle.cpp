#include "cloud/azure/AzSymlinkHandle.h"

#include "cloud/azure/AzFSMetaImpl.h"
#include "cloud/azure/requests/AzPutBlobRequest.h"
#include "fs/FSMeta.h"
#include "logging/Log.h"
#include "util/ByteVector.h"

// A link is never opened, read or written: its target travels whole in
// CreateItem, and readers take it from the file information.

bool AzSymlinkHandle::Open(int32_t, bool, int32_t, uint32_t, bool) {
  ASSERT_FATAL();
  return false;
}

uint32_t AzSymlinkHandle::Read(void*, uint32_t) {
  ASSERT_FATAL();
  return 0;
}

uint32_t AzSymlinkHandle::ReadAsync(void*, uint32_t, uint64_t, IOResult*) {
  ASSERT_FATAL();
  return 0;
}

uint32_t AzSymlinkHandle::Write(const void*, uint32_t) {
  ASSERT_FATAL();
  return 0;
}

uint32_t AzSymlinkHandle::WriteAsync(const void*, uint32_t, uint64_t, IOResult*) {
  ASSERT_FATAL();
  return 0;
}

bool AzSymlinkHandle::SetSize(uint64_t, ErrorInfo*) {
  ASSERT_FATAL();
  return false;
}

bool AzSymlinkHandle::Seek(uint64_t) {
  ASSERT_FATAL();
  return false;
}

bool AzSymlinkHandle::CopyFrom(const std::string&, int32_t, uint32_t) {
  ASSERT_FATAL();
  return false;
}

bool AzSymlinkHandle::CreateItem(bool executable, const std::string* linkTarget) {
  return CreateItem(executable, nullptr, linkTarget);
}

bool AzSymlinkHandle::CreateItem(bool /*executable*/, const void* extra,
                                 const std::string* linkTarget) {
  auto guard = Lock();
  const std::string target = linkTarget != nullptr ? *linkTarget : std::string();
  if (target.size() > kMaxTargetLength) {
    lastError_ = ErrorInfo(SE_FS_INVALID_SYMLINK, "Link too long");
    return false;
  }
  const auto* meta = static_cast<const FSMeta*>(extra);
  AzMetadataMap metadata;
  if (meta != nullptr && !meta->IsEmpty()) {
    const auto& values = meta->GetImpl()->GetValues();
    metadata.insert(values.begin(), values.end());
  }
  // The type bits are what makes a reader take the blob for a link.
  auto mode = metadata.find("mode");
  if (mode == metadata.end()) {
    metadata["mode"] = std::to_string(kDefaultMode);
  } else {
    const std::optional<uint64_t> given =
        AzFSMetaImpl(AzMetadataPairs{{"mode", mode->second}}).GetNumber("mode");
    const uint32_t bits = given ? static_cast<uint32_t>(*given) : kDefaultMode;
    mode->second = std::to_string((bits & 07777) | 0120000);
  }
  auto request = std::make_shared<AzPutBlobRequest>(
      key_, ByteVector(target.data(), target.size()), metadata);
  MakeConnection()->Request(request);
  return !SetErrorFromResponse(request->response, nullptr);
}
