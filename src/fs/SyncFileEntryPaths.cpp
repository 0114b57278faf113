// Where an entry is: its relative, full and on-disk paths, its path hash, the
// places downloads are written to, and its name on disk. Paths are built from
// the tree's current state on every call and never cached.

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/TransferSettings.h"
#include "crypto/Sha1.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncTreeRoot.h"
#include "fs/util/FileUtil.h"
#include "logging/Log.h"
#include "util/posix/PosixUtil.h"
#include "util/string/HexText.h"

namespace {

// directory, one '/' unless it already ends with one, and name; name alone
// for an empty directory. A backslash is a name byte here: "x\" holding "y"
// is "x\/y", never the sibling "x\y".
std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(name);
  return path;
}

// Puts the separator between names without looking at what they hold, so "a/" and "b" joined with
// '/' give "a//b", unlike JoinPath. An empty list gives an empty string.
std::string JoinComponents(const std::vector<std::string_view>& names, char separator) {
  std::string path;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) path += separator;
    path.append(names[i]);
  }
  return path;
}

}  // namespace

// Fills names from the topmost entry down to this one, leaving out the tree root's own name.
// Returns false and adds nothing for a detached entry or the tree root. The views point at the
// entries' names, so use them before the chain is renamed or taken apart. The vector must come in
// empty, because the final reverse turns round everything in it.
bool SyncFileEntry::CollectChainNames(std::vector<std::string_view>& names) const {
  if (!IsInTree() || IsTreeRoot()) return false;
  for (const SyncFileEntry* entry = this; !entry->IsTreeRoot(); entry = entry->GetParentRaw()) {
    names.push_back(entry->GetNameView());
  }
  std::reverse(names.begin(), names.end());
  return true;
}

std::string SyncFileEntry::GetPath(char separator) const {
  if (!IsInTree()) {
    const SyncFileEntryRootDescriptor* descriptor = GetRootDescriptor();
    return descriptor != nullptr ? descriptor->path.ToString(separator) : std::string();
  }
  std::vector<std::string_view> names;
  // The chain is empty just for the tree root here, which answers with its own name.
  if (!CollectChainNames(names)) return GetName();
  return JoinComponents(names, separator);
}

// Writes the same text as the other overload, but straight into the caller's string, so its
// capacity can be used again. One walk up the tree measures, a second fills from the back, which
// needs no list of names.
void SyncFileEntry::GetPath(char separator, std::string& out) const {
  if (!IsInTree() || IsTreeRoot()) {
    out = GetPath(separator);
    return;
  }
  size_t size = 0;
  for (const SyncFileEntry* entry = this; !entry->IsTreeRoot(); entry = entry->GetParentRaw()) {
    size += entry->GetNameView().size() + 1;
  }
  // Each name was counted with one separator, which is one too many. The tree root was handled
  // above, so at least one name was counted and the subtraction can't wrap.
  out.resize(size - 1);
  size_t end = out.size();
  for (const SyncFileEntry* entry = this; !entry->IsTreeRoot(); entry = entry->GetParentRaw()) {
    const std::string_view name = entry->GetNameView();
    end -= name.size();
    std::memcpy(out.data() + end, name.data(), name.size());
    // For "bc" inside "a" the size is 4: "bc" goes to 2, the separator to 1 and "a" to 0. At 0 the
    // text is complete and gets no leading separator.
    if (end != 0) out[--end] = separator;
  }
}

std::string SyncFileEntry::GetRelativePath() const {
  if (!IsInTree()) {
    const SyncFileEntryRootDescriptor* descriptor = GetRootDescriptor();
    return descriptor != nullptr ? descriptor->path.GetText() : std::string();
  }
  return GetPath(GetTreeRoot()->GetSeparator());
}

// Differs from GetFullPathVector for the tree root alone: that one gives no components, this one
// gives the root's name. The path hash is built on this form, so a root's hash covers its name.
PathVector SyncFileEntry::GetPathVector() const {
  if (IsTreeRoot()) {
    return PathVector::FromComponents({GetNameView()}, SyncTreeRoot::Of(*this).GetSeparator());
  }
  return GetFullPathVector();
}

PathVector SyncFileEntry::GetFullPathVector() const {
  if (!IsInTree()) {
    const SyncFileEntryRootDescriptor* descriptor = GetRootDescriptor();
    return descriptor != nullptr ? descriptor->path : PathVector();
  }
  std::vector<std::string_view> names;
  // The result needs no check: for the tree root the list stays empty, and so does the path.
  CollectChainNames(names);
  return PathVector::FromComponents(names, GetTreeRoot()->GetSeparator());
}

// In a tree the topmost entry's name decides for the whole tree. A detached entry relies on the
// flag kept in its descriptor.
bool SyncFileEntry::IsOnCloudStorage() const {
  if (IsInTree()) return IsCloudPath(GetTopmost()->GetNameView());
  const SyncFileEntryRootDescriptor* descriptor = GetRootDescriptor();
  return descriptor != nullptr && descriptor->onCloudStorage;
}

// A name that looks like a cloud path counts as absolute just when the entry itself is on cloud
// storage. On a local share it is an ordinary file name and gets joined to its folder.
bool SyncFileEntry::HasAbsoluteDiskPath() const {
  const std::string_view name = GetNameOnDiskView();
  if (name.empty()) return false;
  return name[0] == '/' || (IsCloudPath(name) && IsOnCloudStorage());
}

// A detached entry takes its descriptor's disk path, or its plain path without one, behind the
// base. In a tree the nearest absolute name on disk replaces all that is above it. With root
// "/data", a folder "a" whose name on disk is "/mnt/x" and a child "b", the child's path is
// "/mnt/x/b".
std::string SyncFileEntry::GetFullPath() const {
  if (!IsInTree()) {
    const SyncFileEntryRootDescriptor* descriptor = GetRootDescriptor();
    if (descriptor == nullptr) return std::string();
    const std::string path =
        descriptor->diskPath != nullptr ? descriptor->diskPath->GetText() : descriptor->path.Join();
    // An absolute name on disk is the whole path, here as in a tree.
    if (descriptor->base == nullptr || HasAbsoluteDiskPath()) return path;
    return JoinPath(*descriptor->base, path);
  }
  // Disk names from the entry up to the first absolute one or the tree root.
  std::vector<std::string_view> names;
  const SyncFileEntry* entry = this;
  for (; !entry->IsTreeRoot(); entry = entry->GetParentRaw()) {
    if (entry->HasAbsoluteDiskPath()) break;
    names.push_back(entry->GetDiskNameView());
  }
  std::string path(entry->IsTreeRoot() ? entry->GetNameView() : entry->GetNameOnDiskView());
  // The names were gathered from the bottom up, so they are joined from the last to the first. The
  // test comes before the decrement because the index is unsigned.
  for (size_t i = names.size(); i-- > 0;) path = JoinPath(path, names[i]);
  return path;
}

std::string SyncFileEntry::GetRootFullPath() const {
  if (IsInTree()) return std::string(GetTopmost()->GetNameView());
  const SyncFileEntryRootDescriptor* descriptor = GetRootDescriptor();
  return descriptor != nullptr && descriptor->base != nullptr ? *descriptor->base : std::string();
}

// Cuts off the root path by its length, without comparing the text. An entry with an absolute name
// on disk returns earlier, since its path need not begin with the root. Root "/data" and path
// "/data/docs/a" skip 5 characters, then the '/', leaving "docs/a".
std::string SyncFileEntry::GetRelativeDiskPath() const {
  if (IsTreeRoot()) return std::string();
  const std::string full = GetFullPath();
  if (HasAbsoluteDiskPath()) return full;
  // The limit keeps substr within the string; it throws when the start lies past the end.
  size_t skip = std::min(GetRootFullPath().size(), full.size());
  if (skip < full.size() && full[skip] == '/') ++skip;
  return full.substr(skip);
}

std::string SyncFileEntry::GetSlashPath() const {
  std::string path(1, '/');
  path += JoinComponents(GetPathNames(), '/');
  return path;
}

ByteVector SyncFileEntry::GetPathHash() const {
  return MakePathHash(GetPathVector());
}

// The zero byte after each component keeps the borders in the hash: "ab","c" and "a","bc" would
// otherwise feed the same bytes. The separator is not hashed, so equal components give equal
// hashes whichever separator the path has. An empty result means the digest failed.
ByteVector SyncFileEntry::MakePathHash(const PathVector& path) {
  Sha1 sha1;
  static constexpr char kZero = 0;
  for (size_t i = 0; i < path.Size(); ++i) {
    sha1.Update(path[i].data(), path[i].size());
    sha1.Update(&kZero, 1);
  }
  unsigned char digest[Sha1::kDigestSize];
  if (!sha1.Final(digest, sizeof(digest))) return ByteVector();
  return ByteVector(digest, sizeof(digest));
}

// In a tree this follows the entry's names, not its names on disk, so it changes when the entry or
// a folder above it is renamed, but not through SetNameOnDisk.
std::string SyncFileEntry::GetPathHashName() const {
  return MakePathHashName(GetPathVector());
}

std::string SyncFileEntry::MakePathHashName(const PathVector& path) {
  const ByteVector hash = MakePathHash(path);
  return UpperHex(hash.data(), hash.size());
}

// ---- Names on disk

void SyncFileEntry::UpdateDiskNameIndex(std::string_view oldName, std::string_view newName) {
  // In a tree the parent's children are indexed by name on disk. An empty old name means there is
  // nothing to take out, an empty new one nothing to put in. The tree root has no parent and so no
  // index to update.
  if (IsInTree()) {
    SyncFileEntry* parent = GetParentRaw();
    if (parent == nullptr) return;
    BaseAllocator& allocator = *parent->GetTreeAllocator();
    FileEntryArray& children = parent->GetOrCreateChildren();
    if (!oldName.empty()) children.RemoveByDiskName(this, oldName, allocator);
    if (!newName.empty()) {
      children.InsertByDiskName(this, newName, allocator);
      parent->GetTreeRoot()->SetHasNamesOnDisk();
    }
    return;
  }
  // A detached entry has no siblings to index; its disk path in the descriptor is kept in step
  // instead.
  SyncFileEntryRootDescriptor* descriptor = GetRootDescriptor();
  if (descriptor == nullptr) return;
  if (!newName.empty()) {
    if (newName[0] == '/' || (IsCloudPath(newName) && descriptor->onCloudStorage)) {
      descriptor->diskPath = std::make_shared<PathVector>(PathVector::FromString(newName, '/'));
      return;
    }
    // Works on a copy, since the vector is shared and other holders must not see it change.
    // Starting from the present disk path keeps the folders' names on disk: "docs/a" with the new
    // name "a~1" becomes "docs/a~1".
    auto diskPath = std::make_shared<PathVector>(
        descriptor->diskPath != nullptr ? *descriptor->diskPath : descriptor->path);
    diskPath->SetLastComponent(newName);
    descriptor->diskPath = std::move(diskPath);
    return;
  }
  // Relies on the old name still being stored: ClearNameOnDisk removes it after this call. An
  // absolute disk path has no folder part worth keeping, so it goes as a whole.
  if (HasAbsoluteDiskPath()) {
    descriptor->diskPath.reset();
    return;
  }
  if (descriptor->diskPath == nullptr || descriptor->path.IsEmpty()) return;
  const std::string_view last = descriptor->path[descriptor->path.Size() - 1];
  auto diskPath = std::make_shared<PathVector>(*descriptor->diskPath);
  if (!diskPath->IsEmpty() && (*diskPath)[diskPath->Size() - 1] != last)
    diskPath->SetLastComponent(last);
  // Null stands for "same as the path". "docs/a~1" goes back to "docs/a" and is dropped, while
  // "docs~1/a~1" becomes "docs~1/a" and stays, because the folder still differs.
  if (*diskPath == descriptor->path) {
    descriptor->diskPath.reset();
  } else {
    descriptor->diskPath = std::move(diskPath);
  }
}

void SyncFileEntry::SetNameOnDisk(std::string_view name) {
  if (name.empty()) {
    ClearNameOnDisk();
    return;
  }
  // The index is keyed by the stored name, so it is copied before it changes.
  const std::string current(GetNameOnDiskView());
  UpdateDiskNameIndex(current, name);
  // The index was refreshed above even for an unchanged name; a real change alone rewrites the
  // text and marks the entry modified.
  if (HasNameOnDisk() && current == name) return;
  FileEntryExtra(this).SetText(ExtraPart::NameOnDisk, name);
  SetModified(true);
}

void SyncFileEntry::ClearNameOnDisk() {
  if (!HasNameOnDisk()) return;
  // Must come before the removal: the index is looked up by the old name, and the view points into
  // the part about to go.
  UpdateDiskNameIndex(GetNameOnDiskView(), {});
  FileEntryExtra(this).Remove(ExtraPart::NameOnDisk);
  SetModified(true);
}

void SyncFileEntry::SetRootPath(std::string_view path) {
  SyncFileEntryRootDescriptor* descriptor = GetRootDescriptor();
  if (descriptor == nullptr) {
    ASSERT_FAILED();
    return;
  }
  PathVector newPath = PathVector::FromString(path, descriptor->path.GetSeparator());
  // An entry with its own name on disk keeps it under the new path: old disk path "a/c~1" and new
  // path "b/c" give "b/c~1". The old folders' names on disk do not carry over.
  if (HasNameOnDisk()) {
    auto diskPath = std::make_shared<PathVector>(newPath);
    if (descriptor->diskPath != nullptr && !descriptor->diskPath->IsEmpty()) {
      diskPath->SetLastComponent((*descriptor->diskPath)[descriptor->diskPath->Size() - 1]);
    } else {
      diskPath->SetLastComponent(GetNameOnDiskView());
    }
    descriptor->diskPath = std::move(diskPath);
  } else {
    descriptor->diskPath.reset();
  }
  descriptor->path = std::move(newPath);
  const std::string_view last = descriptor->path.IsEmpty()
                                    ? std::string_view()
                                    : descriptor->path[descriptor->path.Size() - 1];
  // An empty path has no last component to serve as a name, so the stored name is removed.
  if (last.empty()) {
    FileEntryExtra(this).Remove(ExtraPart::Name);
  } else {
    SetName(last);
  }
  flags_[0] |= kModified;
  flags_[2] |= kNeedToRecalcTreeHash | kNeedToRecalcPiecesHash;
}

// ---- Download paths

std::string SyncFileEntry::GetDownloadPath(const ShareContext& share) const {
  if (HasFlag(1, kStreamInFile)) {
    const std::string content = GetStreamContentPath(share);
    // Empty means there is no place to write to, and it must stay empty: with the suffix added it
    // would look like a file name.
    return content.empty() ? content : content + ".vqza";
  }
  return GetTempDownloadPath(share, ".!sync");
}

std::string SyncFileEntry::GetTempDownloadPath(const ShareContext& share,
                                               std::string_view suffix) const {
  // The service folder takes the download when the entry has no absolute name on disk of its own
  // and a folder is set. Streams go there whatever the setting says; other entries do so when
  // downloads are not to be placed in the target folder.
  if (!HasAbsoluteDiskPath() && !share.serviceFolderPath.empty() &&
      (GetType() == kTypeStream ||
       !share.GetBoolSetting(TransferSettings::kFsPlaceIncompleteDownloadsInTargetDir))) {
    return JoinPath(share.serviceFolderPath, GetPathHashName() + std::string(suffix));
  }
  return GetInPlaceDownloadPath(suffix, share);
}

std::string SyncFileEntry::GetInPlaceDownloadPath(std::string_view suffix,
                                                  const ShareContext& share) const {
  std::string path = GetFullPath();
  if (GetType() == kTypeStream) {
    // "<folder>/<file>/<stream>" is written beside the file as "<file>.<stream>".
    const size_t slash = path.rfind('/');
    // A slash at 0 is the root of an absolute path; replacing it would make "/x" the relative
    // ".x".
    if (slash != std::string::npos && slash != 0) path[slash] = '.';
  }
  path.append(suffix);
  const size_t maxName = share.GetMaxFileNameLength();
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  // When the whole path is no longer than a name may be, its last component fits too. Otherwise
  // that component is measured alone, and it alone is remade below; the folder stays as it is.
  if (path.size() <= share.GetMaxPathLength() &&
      (path.size() <= maxName || last.size() <= maxName)) {
    return path;
  }
  const std::string_view parent =
      slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
  const std::string name = FileUtil::MakeValidFileName(last, maxName, suffix.size());
  // With the slash at 0 the parent is empty, and JoinPath would return the bare name without its
  // leading '/'.
  return slash == 0 ? "/" + name : JoinPath(parent, name);
}

std::string SyncFileEntry::GetStreamContentName(char separator) const {
  if (GetType() != kTypeStream) ASSERT_FAILED();
  const auto [hash, length] = GetHash();
  // The first hash byte becomes a folder name: a hash of AB CD gives "AB", the separator and
  // "ABCD". Without a hash no byte may be read, and just the separator is left.
  std::string name = length != 0 ? UpperHex(hash, 1) : std::string();
  name += separator;
  name += UpperHex(hash, length);
  return name;
}

std::string SyncFileEntry::GetStreamContentPath(const ShareContext& share) const {
  if (GetType() != kTypeStream) ASSERT_FAILED();
  // No service folder, no Streams storage: never one at the machine's root.
  if (share.serviceFolderPath.empty()) return std::string();
  return JoinPath(share.serviceFolderPath, "Streams/" + GetStreamContentName('/'));
}

std::string SyncFileEntry::GetPartText(uint32_t part) const {
  const auto [data, length] = Extra().GetView(part);
  if (data == nullptr) return std::string();
  const bool fixed = FileEntryExtra::GetPartLayout(part).kind == ExtraPartKind::Fixed;
  // Parts that are not fixed are returned without their last byte, so 4 stored bytes give 3
  // characters. Testing for 0 first keeps the subtraction from wrapping.
  const size_t textLength = fixed || length == 0 ? length : length - 1;
  return std::string(reinterpret_cast<const char*>(data), textLength);
}

std::string SyncFileEntry::PathFmt::ToString() const {
  std::string text(1, '"');
  text += full_ ? entry_.GetFullPath() : entry_.GetRelativePath();
  text += '"';
  return text;
}
