#pragma once

#include <memory>
#include <string>

#include "cloud/util/ObjectStoreFSBridge.h"

// The storage bridge of a folder in a Cloud Storage bucket: the shared
// object-store answers with Cloud Storage's name and handles. Metadata is
// written with the objects, never rewritten on its own; names lose their
// line breaks, which a request header could not carry.
class GSFSBridgeImpl : public ObjectStoreFSBridge {
 public:
  GSFSBridgeImpl();

  int32_t GetType() const override;
  std::string GetFileSystemName(const std::string&) const override { return "GoogleStorage"; }
  bool SupportsFSMetaWrite() const override { return false; }
  // Carriage returns and line feeds become "_"; nothing else changes.
  std::string MakeValidFileName(const std::string& name, size_t maxLength) const override;
  FSMeta CreateFSMeta() const override;
  FSMeta CreateFSMetaForEntry(const FSMetaFields& attributes,
                              const ShareContext& share) const override;

 protected:
  std::shared_ptr<SyncHandle> CreateFileHandle(const std::string& path) const override;
  std::shared_ptr<SyncHandle> CreateSymlinkHandle(const std::string& path) const override;
};
