#pragma once

#include <string>

#include "fs/FSBridgeImplBase.h"

// The storage bridge answers every cloud back-end shares: a cloud storage
// with "/" paths, canonical paths without trailing "/", no parent folders
// to create, folders made through the back-end's folder handle and tested
// for emptiness through its listing. Moving files and finding a path by file
// id are not cloud operations: a call that reaches here is a programming
// error (fatal). The back-ends' bridges derive from it; the shared answers
// are constant and the two operations with a body use only what they make.
class CloudFSBridge : public FSBridgeImplBase {
 public:
  bool IsCloud() const override { return true; }
  bool SupportsPathByFileId() const override { return false; }
  bool SupportsRename() const override { return false; }
  char GetPathSeparator() const override { return '/'; }
  std::string GetCanonicalPath(const std::string& path, bool keepAsIs) const override;
  bool CreateParentDirectories(const std::string& path, ErrorInfo* error) const override;
  bool CreateDirectory(const std::string& path, ErrorInfo* error) const override;
  bool IsDirectoryEmpty(const std::string& path, ErrorInfo* error) const override;
  std::string GetPathByFileId(const std::string& path, const SyncFileId& id) const override;
  bool MoveFile(const std::string& from, const std::string& to, ErrorInfo* error) const override;
};
