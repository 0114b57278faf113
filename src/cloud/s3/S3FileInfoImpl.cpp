/*
 * Finds out whether a path in a bucket is a file, a link, a folder or nothing. Refresh clears
 * every field, then runs ProbeObject and ProbeFolder in an order set by the caller's flag; the
 * second runs only if the first could not decide. The probes write their findings straight into
 * the shared fields and return just whether the question is decided and whether something was
 * found. The constructor taking a listing entry fills the same fields from the entry and sends no
 * request of its own.
 */
#include "cloud/s3/S3FileInfoImpl.h"

#include <memory>

#include "cloud/s3/S3ConnectionTraits.h"
#include "cloud/s3/S3DirectoryEnumImpl.h"
#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/requests/S3GetObjectRequest.h"
#include "cloud/s3/requests/S3HeadBucketRequest.h"
#include "cloud/s3/requests/S3HeadObjectRequest.h"
#include "cloud/util/CloudConnection.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudResponse.h"
#include "logging/Log.h"
#include "net/http/HttpOutgoingMessage.h"

namespace {

// The link type lives only in the "mode" pair, as S3 has no links; an object without a usable mode
// number is an ordinary one.
bool IsLinkMeta(const S3FSMetaImpl& meta) {
  const std::optional<uint64_t> mode = meta.GetNumber("mode");
  return mode && FSMeta::EntryTypeFromMode(static_cast<uint32_t>(*mode)) == 3;
}

}  // namespace

S3FileInfoImpl::S3FileInfoImpl(const std::string& path, uint32_t flags) : FileInfoImplBase(path) {
  Refresh(flags);
}

S3FileInfoImpl::S3FileInfoImpl(const std::string& parentPath, const S3DirectoryEntry& entry) {
  CloudPath path(parentPath, false);
  path.SetKey(entry.key);
  path_ = path.ToString();
  finalPath_ = path_;
  etag_ = entry.etag;
  // Listing entries for folders carry no ETag, and that alone tells them from files here.
  folder_ = entry.etag.empty();
  size_ = entry.size;
  mtime_ = entry.last_modified;
  // 1 means an object stands for the folder, 2 that none does. When the listing doesn't know, the
  // field is left as it was.
  if (entry.folder_object_exists) folderKind_ = *entry.folder_object_exists ? 1 : 2;
  if (entry.metadata != nullptr) {
    auto meta = std::make_shared<S3FSMetaImpl>(*entry.metadata);
    if (IsLinkMeta(*meta)) {
      // The enumeration reads every link it can; one without its content is
      // over the size a link may have, or its read failed.
      if (entry.link_target) {
        linkTarget_ = *entry.link_target;
      } else {
        error_ = ErrorInfo(SE_FS_INVALID_SYMLINK, "Link too long");
      }
    }
    meta_ = FSMeta(std::move(meta));
  }
}

bool S3FileInfoImpl::Refresh(uint32_t flags) {
  // A probe sets only the fields its outcome needs, so values from an earlier Refresh would
  // otherwise survive, such as the ETag of a file that is now a folder.
  linkTarget_.clear();
  finalPath_.clear();
  etag_.clear();
  meta_ = FSMeta();
  size_ = 0;
  mtime_ = -1;
  folder_ = false;
  folderKind_ = 2;
  error_ = ErrorInfo();

  const CloudPath path(path_, false);
  const std::string key = path.GetKey();
  auto connection = std::make_shared<Connection>(path);
  Probe probe;
  if ((flags & kFlagExpectFolder) != 0) {
    probe = ProbeFolder(*connection, key);
    if (!probe.decided) probe = ProbeObject(*connection, key);
  } else {
    probe = ProbeObject(*connection, key);
    if (!probe.decided) probe = ProbeFolder(*connection, key);
  }
  // A decided probe that found nothing has already set error_. Two undecided ones mean that
  // neither an object nor a folder is there, which is reported as a 404.
  if (probe.decided) return probe.found;
  error_ = MakeErrorInfoFromHttpStatus(404);
  return false;
}

S3FileInfoImpl::Probe S3FileInfoImpl::ProbeObject(Connection& connection,
                                                  const std::string& key) {
  // An empty key is the bucket itself, which has no object to ask about. Any error here is final,
  // a missing bucket included.
  if (key.empty()) {
    auto request = std::make_shared<S3HeadBucketRequest>();
    connection.Request(request);
    if (request->result.IsError()) {
      error_ = request->result.error;
      return {true, false};
    }
    finalPath_ = path_;
    folder_ = true;
    folderKind_ = 1;
    return {true, true};
  }
  auto request = std::make_shared<S3HeadObjectRequest>(key);
  connection.Request(request);
  const S3HeadObjectResponse& reply = request->result;
  if (reply.IsError()) {
    // Only a 404 leaves the question open for the other probe. Another status, such as 403,
    // doesn't prove that the object is absent, so it ends the search with that error.
    if (reply.error.http_code == 404) return {false, false};
    error_ = reply.error;
    return {true, false};
  }
  auto meta = std::make_shared<S3FSMetaImpl>(reply.metadata);
  // The target is read before any field is set, so a failed read leaves the cleared values in
  // place. A link that is too long still counts as found, with error_ set beside its size and
  // time.
  if (IsLinkMeta(*meta) && !ReadLinkTarget(connection, key, reply.size)) return {true, false};
  finalPath_ = path_;
  etag_ = reply.etag;
  size_ = static_cast<uint64_t>(reply.size);
  mtime_ = reply.last_modified;
  meta_ = FSMeta(std::move(meta));
  // The content type can make a folder of an object whose key has no trailing slash.
  folder_ = reply.content_type == HttpOutgoingMessage::GetContentTypeName(HttpContentType::DIRECTORY);
  folderKind_ = folder_ ? 1 : 2;
  return {true, true};
}

S3FileInfoImpl::Probe S3FileInfoImpl::ProbeFolder(Connection& connection,
                                                  const std::string& key) {
  // For "docs" the marker is "docs/", a different object from a file named "docs".
  const std::string marker = key.empty() ? key : key + "/";
  {
    auto request = std::make_shared<S3HeadObjectRequest>(marker);
    connection.Request(request);
    const S3HeadObjectResponse& reply = request->result;
    if (!reply.IsError()) {
      finalPath_ = path_;
      size_ = static_cast<uint64_t>(reply.size);
      mtime_ = reply.last_modified;
      meta_ = FSMeta(std::make_shared<S3FSMetaImpl>(reply.metadata));
      folder_ = true;
      folderKind_ = 1;
      return {true, true};
    }
    if (reply.error.http_code != 404) {
      error_ = reply.error;
      return {true, false};
    }
  }
  // An implied folder: any key at any depth below it, one key is enough.
  const S3DirectoryEnumImpl listing(path_, S3DirectoryEnumImpl::kFlagFlat |
                                               S3DirectoryEnumImpl::kFlagPageOfOne);
  // No key lies below the path, so it stays undecided and Refresh can go on to the other probe or
  // to its 404.
  if (!listing.IsActive()) return {false, false};
  if (listing.GetError().IsError()) {
    error_ = listing.GetError();
    return {true, false};
  }
  finalPath_ = path_;
  folder_ = true;
  // With no marker there is nothing to take a size, time or metadata from; those fields keep the
  // values Refresh gave them.
  folderKind_ = 2;
  return {true, true};
}

bool S3FileInfoImpl::ReadLinkTarget(Connection& connection, const std::string& key,
                                    int64_t size) {
  if (size > kMaxLinkSize) {
    // It exists, but as no link we could make.
    error_ = ErrorInfo(SE_FS_INVALID_SYMLINK, "Link too long");
    LogDebug(LogCategory::kFiles, "S3FILE_INFO[%s]: %s", path_.c_str(),
             error_.GetMessage().c_str());
    return true;
  }
  auto request = std::make_shared<S3GetObjectRequest>(key, 0, size);
  connection.Request(request);
  if (request->result.IsError()) {
    LogDebug(LogCategory::kFiles, "S3FILE_INFO[%s]: Unable to read link \"%s\" content: %s",
             path_.c_str(), key.c_str(), request->result.error.Format(true).c_str());
    error_ = request->result.error;
    return false;
  }
  // S3SymlinkHandle stores the target as the whole body, so the bytes are taken as they are, by
  // length and not up to a terminator.
  linkTarget_.assign(reinterpret_cast<const char*>(request->result.body.data()),
                     request->result.body.size());
  return true;
}
