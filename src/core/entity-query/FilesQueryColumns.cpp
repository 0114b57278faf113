#include "core/entity-query/FilesQueryColumns.h"

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/FileEntryError.h"
#include "core/PeerID.h"
#include "core/TransferWarning.h"
#include "core/TransferWarningInvalidatedFiles.h"
#include "core/entity-query/QueryColumnValues.h"
#include "core/entity-query/files/FilesQueryComparator.h"
#include "core/entity-query/files/FilesQueryPath.h"
#include "fs/AclMap.h"
#include "fs/SyncFileEntry.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"

const char* const kInfoNotSelectedInTss = "File is in TSS folder, is not selected for download";
const char* const kInfoDeletionNotPropagated = "File deletion is not propagated to other Agents";
const char* const kInfoIgnored = "Ignored by IgnoreList";
const char* const kInfoNoSource = "No source to download the file";
const char* const kInfoIgnoredModified = "File was changed";

namespace {

using Result = FilesQueryComparatorResult;
using Operation = FilesQueryColumn::Operation;
using Validator = std::function<bool(const BencEntity&)>;
using Getter = std::function<int64_t(const FilesQueryComparator&, const SyncFileEntry&)>;

using namespace QueryColumnValues;

// ---- Validators

// An object whose keys are all among keys and pass their validators; empty
// only when allowEmpty.
Validator IsDict(std::map<std::string, Validator> keys, bool allowEmpty) {
  return [keys = std::move(keys), allowEmpty](const BencEntity& value) {
    if (!value.IsDict()) return false;
    if (value.GetMapUnchecked().empty()) return allowEmpty;
    for (const auto& [key, item] : value.GetMapUnchecked()) {
      const auto found = keys.find(key);
      if (found == keys.end() || !found->second(item)) return false;
    }
    return true;
  };
}

bool IsFsErrorName(const BencEntity& value) {
  return value.IsString() && SyncFileEntry::FileErrorCodeFromName(value.GetStringView());
}

bool IsFeErrorName(const BencEntity& value) {
  if (!value.IsString()) return false;
  const std::string_view name = value.GetStringView();
  return name == FileEntryErrorKindName(FileEntryErrorKindFromName(name));
}

bool IsOwnerText(const BencEntity& value) {
  static const boost::regex kOwner = [] {
    std::string pattern;
    FormatString(pattern, "^[a-fA-F0-9]{%d}$", 40);
    return boost::regex(pattern);
  }();
  if (!value.IsString()) return false;
  const std::string_view text = value.GetStringView();
  return boost::regex_match(text.begin(), text.end(), kOwner);
}

// ---- Comparisons

Result WithInfo(bool matched, std::string info) {
  Result result(matched);
  if (matched && !info.empty()) result.Info().AsList().AppendString(info.c_str(), info.size());
  return result;
}

auto CreateInt64Comparator(Getter getter) {
  return [getter = std::move(getter)](const FilesQueryComparator& comparator,
                                      const SyncFileEntry& entry, const BencEntity& value,
                                      const Operation& operation) {
    return Result(operation.Check(Sign(getter(comparator, entry), ToInt64(value))));
  };
}

// A flag compared as 0 or 1 that, when the predicate holds and the flag is
// set, carries info(entry).
auto CreateFlagWithInfo(Getter getter, std::function<std::string(const SyncFileEntry&)> info) {
  return [getter = std::move(getter), info = std::move(info)](
             const FilesQueryComparator& comparator, const SyncFileEntry& entry,
             const BencEntity& value, const Operation& operation) {
    const int64_t flag = getter(comparator, entry);
    if (!operation.Check(Sign(flag, ToInt64(value)))) return Result();
    return WithInfo(true, flag != 0 ? info(entry) : std::string());
  };
}

// The entry's ACL of that kind against the query's fields, in key order:
// the first field that differs decides. An entry without one is greater.
auto CreateAclComparator(int32_t kind) {
  return [kind](const FilesQueryComparator& comparator, const SyncFileEntry& entry,
                const BencEntity& value, const Operation& operation) {
    const ShareContext* share = comparator.GetContext().share;
    if (share == nullptr || !value.IsDict()) return Result();
    const AclMap acls = SyncFileEntry::GetAclMap(entry.GetAclIds(), *share);
    const auto found = acls.find(kind);
    if (found == acls.end() || found->second == nullptr) {
      return Result(operation.Check(value.GetMapUnchecked().empty() ? 0 : 1));
    }
    const BencEntity acl = found->second->GetDict();
    for (const auto& [key, wanted] : value.GetMapUnchecked()) {
      const BencEntity* have = acl.IsDict() ? acl.FindKey(key) : nullptr;
      int c = 0;
      if (wanted.IsString()) {
        const std::string_view text =
            have != nullptr && have->IsString() ? have->GetStringView() : std::string_view();
        const int order = text.compare(wanted.GetStringView());
        c = order < 0 ? -1 : (order > 0 ? 1 : 0);
      } else if (wanted.IsInteger()) {
        const int64_t number = have != nullptr && have->IsInteger() ? have->GetInt64(0) : 0;
        c = Sign(number, wanted.GetInt64(0));
      } else {
        continue;
      }
      if (c != 0) return Result(operation.Check(c));
    }
    return Result(operation.Check(0));
  };
}

Getter Flag(size_t byte, uint8_t bit) {
  return [byte, bit](const FilesQueryComparator&, const SyncFileEntry& entry) -> int64_t {
    return entry.HasFlag(byte, bit) ? 1 : 0;
  };
}

template <class Fn>
Getter Plain(Fn fn) {
  return [fn](const FilesQueryComparator&, const SyncFileEntry& entry) -> int64_t {
    return static_cast<int64_t>(fn(entry));
  };
}

// The context's share, for the columns that need it; null without one.
const ShareContext* ShareOf(const FilesQueryComparator& comparator) {
  return comparator.GetContext().share;
}

std::string RelativePath(const SyncFileEntry& entry) {
  return entry.GetPath('/');
}

bool IsCreatedAndNotIgnored(const SyncFileEntry& entry) {
  return entry.IsCreated(false) && !entry.IsIgnored();
}

// ---- Special columns

Result SelectedForDownload(const FilesQueryComparator&, const SyncFileEntry& entry,
                           const BencEntity& value, const Operation& operation) {
  const bool selected = entry.IsSelectedForDownload();
  if (!operation.Check(Sign(selected ? 1 : 0, ToInt64(value)))) return Result();
  if (selected) return Result(true);
  if (!IsCreatedAndNotIgnored(entry)) return Result();
  return WithInfo(true, kInfoNotSelectedInTss);
}

Result IsNonDeleting(const FilesQueryComparator& comparator, const SyncFileEntry& entry,
                     const BencEntity& value, const Operation& operation) {
  const int64_t side =
      !comparator.GetContext().selectiveSync && !entry.IsSelectedForDownload() ? 1 : 0;
  if (!operation.Check(Sign(side, ToInt64(value)))) return Result();
  if (side == 0) return Result(true);
  if (!IsCreatedAndNotIgnored(entry)) return Result();
  return WithInfo(true, kInfoDeletionNotPropagated);
}

Result IsParentAvailable(const FilesQueryComparator&, const SyncFileEntry& entry,
                         const BencEntity& value, const Operation& operation) {
  const SyncFileEntry* top = nullptr;
  if (!entry.IsFolder() && entry.IsSelectedForDownload() && entry.IsInTree()) {
    for (const SyncFileEntry* found = entry.FindUnavailableAncestor(true, true); found != nullptr;
         found = found->IsInTree() ? found->FindUnavailableAncestor(true, true) : nullptr) {
      top = found;
    }
  }
  if (top == nullptr) return Result(operation.Check(Sign(1, ToInt64(value))));
  if (!operation.Check(Sign(0, ToInt64(value)))) return Result();
  std::string info;
  const std::string path = RelativePath(*top);
  FormatString(info, "Parent directory `%s` has a problem syncing", path.c_str());
  return WithInfo(true, info);
}

Result LastSeen(const FilesQueryComparator& comparator, const SyncFileEntry& entry,
                const BencEntity& value, const Operation& operation) {
  const int64_t seen = entry.GetExtraTime(INT64_MAX);
  const int64_t timeout = comparator.GetContext().waveAndGoTimeout;
  const int64_t reference = timeout != 0 ? CachedWallClockSeconds() - timeout * 60 : ToInt64(value);
  const int c = Sign(seen, reference);
  if (!operation.Check(c)) return Result();
  return WithInfo(true, c == -1 ? kInfoNoSource : "");
}

Result FsError(const FilesQueryComparator&, const SyncFileEntry& entry, const BencEntity& value,
               const Operation& operation) {
  const auto kind = static_cast<uint32_t>(value.GetInt64(0));
  const bool has = kind == 0 ? entry.HasFSError() : entry.HasFSErrorOfKind(kind);
  const int c = (has && kind != 0) || (!has && kind == 0) ? 0 : 1;
  if (!operation.Check(c)) return Result();
  Result result(true);
  if (!has) return result;
  std::set<uint32_t> seen;
  for (const FileEntryFSError& record : entry.GetFSErrorsVector()) {
    if ((kind != 0 && record.kind != kind) || !seen.insert(record.kind).second) continue;
    const std::string text = GetFSErrorText(entry, record.kind);
    if (!text.empty()) result.Info().AsList().AppendString(text.c_str(), text.size());
  }
  return result;
}

// The folder's recorded download errors are not looked up yet: no entry
// matches.
Result FeError(const FilesQueryComparator&, const SyncFileEntry&, const BencEntity&,
               const Operation&) {
  return Result();
}

Result Owner(const FilesQueryComparator& comparator, const SyncFileEntry& entry,
             const BencEntity& value, const Operation& operation) {
  const ShareContext* share = ShareOf(comparator);
  const PeerID* owner = share != nullptr ? entry.GetOwnerPeerID(*share) : nullptr;
  const std::string text = owner != nullptr ? owner->ToString() : std::string();
  const std::string_view wanted = value.GetStringView();
  int c = 0;
  for (size_t i = 0; i < text.size() || i < wanted.size(); ++i) {
    if (i >= text.size() || i >= wanted.size()) {
      c = i >= text.size() ? -1 : 1;
      break;
    }
    const int a = std::tolower(static_cast<unsigned char>(text[i]));
    const int b = std::tolower(static_cast<unsigned char>(wanted[i]));
    if (a != b) {
      c = a < b ? -1 : 1;
      break;
    }
  }
  return Result(operation.Check(c));
}

void PrepareFsError(const FilesQueryComparator&, std::string_view, BencEntity& value) {
  value.SetInt64(SyncFileEntry::FileErrorCodeFromName(value.GetStringView()).value_or(0));
}

void PrepareFeError(const FilesQueryComparator&, std::string_view, BencEntity& value) {
  value.SetInt64(FileEntryErrorKindFromName(value.GetStringView()));
}

FilesQueryColumn Int64Column(Validator validator, Getter getter) {
  return {std::move(validator), CreateInt64Comparator(std::move(getter)), nullptr, nullptr};
}

FilesQueryColumn BoolColumn(Getter getter) {
  return Int64Column(IsBool, std::move(getter));
}

using SFE = SyncFileEntry;

std::unordered_map<std::string_view, FilesQueryColumn> MakeFilesColumns() {
  const Validator aclKeysWindows =
      IsDict({{"usid", IsStr}, {"gsid", IsStr}, {"sddl", IsStr}}, false);
  const Validator aclKeysPosix = IsDict(
      {{"uid", IsUInt}, {"gid", IsUInt}, {"perm", IsUInt}, {"un", IsStr}, {"gn", IsStr}}, false);
  std::unordered_map<std::string_view, FilesQueryColumn> columns;
  const auto add = [&columns](std::string_view name, FilesQueryColumn column) {
    columns.emplace(name, std::move(column));
  };
  add("totalPieces", Int64Column(IsUInt, Plain([](const SFE& e) { return e.GetTotalPieces(); })));
  add("havePieces", Int64Column(IsUInt, Plain([](const SFE& e) {
                                  return e.IsNonEmptyFile() ? e.GetHavePieces() : 0u;
                                })));
  add("size", Int64Column(IsUInt, Plain([](const SFE& e) { return e.GetSize(); })));
  add("perm", Int64Column(IsUInt, Plain([](const SFE& e) { return e.GetPerm(); })));
  add("time", Int64Column(IsInt, Plain([](const SFE& e) { return e.GetTime(); })));
  add("mtime", Int64Column(IsInt, Plain([](const SFE& e) { return e.GetMTime(); })));
  add("ctime", Int64Column(IsInt, Plain([](const SFE& e) { return e.GetCTime(); })));
  add("otime", Int64Column(IsInt, Plain([](const SFE& e) { return e.GetOTime(); })));
  add("rmtime", Int64Column(IsInt, Plain([](const SFE& e) { return e.GetRemoteMTime(); })));
  add("rctime", Int64Column(IsInt, Plain([](const SFE& e) { return e.GetRemoteCTime(); })));
  add("type", Int64Column(IsUInt, Plain([](const SFE& e) { return e.GetType(); })));
  add("state", Int64Column(IsUInt, Plain([](const SFE& e) { return e.GetEffectiveState(true); })));
  add("inode", Int64Column(IsUInt, Plain([](const SFE& e) { return e.GetInode(); })));
  add("ownerId", Int64Column(IsUInt, Plain([](const SFE& e) { return e.GetOwner(); })));
  add("forceIndex", BoolColumn(Flag(0, SFE::kForceIndex)));
  add("modified", BoolColumn(Flag(0, SFE::kModified)));
  add("alwaysSelectedForDownload", BoolColumn(Flag(0, SFE::kAlwaysSelectedForDownload)));
  add("pendingDiskOperation", BoolColumn(Flag(0, SFE::kPendingDiskOperation)));
  add("forceUpdate", BoolColumn(Flag(0, SFE::kForceUpdate)));
  add("streamInFile", BoolColumn(Flag(1, SFE::kStreamInFile)));
  add("triedToDownload", BoolColumn(Flag(1, SFE::kTriedToDownload)));
  add("hasRemoteCopy", BoolColumn(Flag(1, SFE::kHasRemoteCopy)));
  add("existsOnDisk", BoolColumn(Plain([](const SFE& e) { return e.ExistsOnDisk(true); })));
  add("folderScanCompleted",
      BoolColumn(Plain([](const SFE& e) { return e.IsFolderScanCompleted(); })));
  add("isSystemPlaceholder", BoolColumn(Flag(2, SFE::kSystemPlaceholder)));
  add("pendingFSEvent", BoolColumn(Flag(2, SFE::kPendingFSEvent)));
  add("torrentRecheckCompleted", BoolColumn(Flag(2, SFE::kTorrentRecheckCompleted)));
  add("needToRecalcTreeHash", BoolColumn(Flag(2, SFE::kNeedToRecalcTreeHash)));
  add("needToRecalcChildrenTreeHash", BoolColumn(Flag(2, SFE::kNeedToRecalcChildrenTreeHash)));
  add("needToRecalcPiecesHash", BoolColumn(Flag(2, SFE::kNeedToRecalcPiecesHash)));
  add("isSystemPlaceholderPopulated", BoolColumn(Flag(2, SFE::kSystemPlaceholderPopulated)));
  add("remoteEntryNotInserted",
      BoolColumn(Plain([](const SFE& e) { return !e.HasFlag(3, SFE::kRemoteEntryInserted); })));
  add("childrenModified", BoolColumn(Flag(3, SFE::kChildrenModified)));
  add("directTorrentDownloadAttemptFailed",
      BoolColumn(Flag(3, SFE::kDirectTorrentDownloadAttemptFailed)));
  add("childrenHavePieces", BoolColumn(Flag(3, SFE::kChildrenHavePieces)));
  add("pendingFolderScan", BoolColumn(Flag(3, SFE::kPendingFolderScan)));
  add("canWriteFileTimesState",
      BoolColumn(Plain([](const SFE& e) { return e.CanWriteFileTimes(); })));
  add("isNonDeleting", {IsBool, IsNonDeleting, nullptr, nullptr});
  add("shouldDownload",
      BoolColumn([](const FilesQueryComparator& comparator, const SFE& e) -> int64_t {
        const ShareContext* share = ShareOf(comparator);
        return share != nullptr && e.ShouldDownload(*share) ? 1 : 0;
      }));
  add("isParentAvailable", {IsBool, IsParentAvailable, nullptr, nullptr});
  add("ignoredModified",
      {IsBool,
       CreateFlagWithInfo(Flag(1, SFE::kIgnoredModified),
                          [](const SFE&) { return std::string(kInfoIgnoredModified); }),
       nullptr, nullptr});
  add("lastSeen", {IsUInt, LastSeen, nullptr, nullptr});
  add("selectedForDownload", {IsBool, SelectedForDownload, nullptr, nullptr});
  add("invalidated",
      {IsBool,
       [](const FilesQueryComparator& comparator, const SFE& e, const BencEntity& value,
          const Operation& operation) {
         const int64_t flag = e.HasFlag(0, SFE::kInvalidated) ? 1 : 0;
         if (!operation.Check(Sign(flag, ToInt64(value)))) return Result();
         if (flag == 0) return WithInfo(true, std::string());
         const auto& keptKind = comparator.GetContext().keptKind;
         const InvalidatedKind kind = keptKind ? keptKind(e) : InvalidatedKind::kChanged;
         const std::string path = RelativePath(e);
         const std::string_view view(path);
         std::string text;
         FormatString(text, TransferWarningInvalidatedFiles::SingleText(kind), &view);
         return WithInfo(true, text);
       },
       nullptr, nullptr});
  add("hasConflictName", {IsBool,
                          CreateFlagWithInfo(Plain([](const SFE& e) { return e.HasNameOnDisk(); }),
                                             [](const SFE& e) {
                                               std::string text;
                                               const std::string name = e.GetNameOnDisk();
                                               FormatString(text, "Conflict file: %s",
                                                            name.c_str());
                                               return text;
                                             }),
                          nullptr, nullptr});
  add("ignored", {IsBool,
                  CreateFlagWithInfo(Flag(0, SFE::kIgnored),
                                     [](const SFE&) { return std::string(kInfoIgnored); }),
                  nullptr, nullptr});
  add("fsError", {IsFsErrorName, FsError, nullptr, PrepareFsError});
  add("waitingFullIndexFromRemote",
      BoolColumn([](const FilesQueryComparator& comparator, const SFE& e) -> int64_t {
        const ShareContext* share = ShareOf(comparator);
        return share != nullptr && e.IsWaitingFullIndexFromRemote(*share) ? 1 : 0;
      }));
  add("owner", {IsOwnerText, Owner, nullptr, nullptr});
  add("path", {IsStr, ComparePath, MatchPath, PreparePath});
  add("windowsAcl", {aclKeysWindows, CreateAclComparator(FSAclBase::kWindows), nullptr, nullptr});
  add("posixAcl", {aclKeysPosix, CreateAclComparator(FSAclBase::kPosix), nullptr, nullptr});
  add("feError", {IsFeErrorName, FeError, nullptr, PrepareFeError});
  return columns;
}

const std::unordered_map<std::string_view, FilesQueryColumn> kFilesColumns = MakeFilesColumns();

}  // namespace

const FilesQueryColumn* FindFilesQueryColumn(std::string_view name) {
  const auto found = kFilesColumns.find(name);
  return found != kFilesColumns.end() ? &found->second : nullptr;
}
