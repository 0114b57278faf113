#include "core/PartialFilesAvailability.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/util/PathVector.h"
#include "logging/Log.h"
#include "util/BencodedDict.h"
#include "util/BencodingReader.h"

namespace {

constexpr std::string_view kFolderItemKey = "..";
constexpr size_t kWideStampSize = 8;
// Codes are written a kilobyte (4096 entries) beyond the highest index at
// once, so that a tree's entries do not grow the vector one by one.
constexpr size_t kCodesGrowth = 1024;

// A peer's request tree is as deep as its folders; a tree deeper than any
// bencoded document may nest is nobody's folder and is not walked further.
constexpr unsigned kMaxRequestTreeDepth = BencodingTokens::kMaxNestingDepth;

// Local have as the counts read it: only a non-empty file or stream has one.
uint32_t PartialLocalHave(const SyncFileEntry& entry) {
  return entry.IsNonEmptyFile() ? entry.GetHavePieces() : 0;
}

// What a peer holding all of the entry can give.
uint32_t PartialRemaining(const SyncFileEntry& entry) {
  const uint32_t total = entry.GetTotalPieces();
  if (!entry.IsNonEmptyFile()) return total;
  const uint32_t have = entry.GetHavePieces();
  return total > have ? total - have : 0;
}

const SyncFileEntry* PartialChildOf(const SyncFileEntry* entry, std::string_view name) {
  if (entry == nullptr || entry->GetChildrenArray() == nullptr) return nullptr;
  return entry->GetChildren().Find(name);
}

}  // namespace

PartialFilesAvailability::PartialFilesAvailability(SyncFilesController& controller,
                                                   const PeerID& peer)
    : FilesAvailability(controller.GetSharePtr()),
      controller_(controller.weak_from_this()),
      peer_(peer) {}

PartialFilesAvailability::PartialFilesAvailability(std::shared_ptr<ShareContext> share,
                                                   const PeerID& peer)
    : FilesAvailability(std::move(share)), peer_(peer) {}

PartialFilesAvailability::~PartialFilesAvailability() = default;

// ---- Stamps

bool PartialFilesAvailability::IsWideCapable() const {
  return PeerVersion::SupportsWideAvailabilityStamp(peerVersion_);
}

uint64_t PartialFilesAvailability::WideStamp(const SyncFileEntry& entry) const {
  const PeerID* owner = entry.GetOwnerPeerID(*share_);
  uint64_t tail = 0;
  if (owner != nullptr) {
    for (int i = 19; i >= 12; --i) tail = tail << 8 | owner->data()[i];
  }
  return tail ^ entry.GetOTime();
}

uint32_t PartialFilesAvailability::NarrowStamp(const SyncFileEntry& entry) const {
  const PeerID* owner = entry.GetOwnerPeerID(*share_);
  const uint32_t ownerByte = owner != nullptr ? owner->data()[19] : 0;
  return (ownerByte << 24) + static_cast<uint32_t>(entry.GetOTime() & 0xFFFFFF);
}

BencEntity PartialFilesAvailability::MakeStamp(const SyncFileEntry& entry) const {
  BencEntity stamp;
  if (IsWideCapable()) {
    uint64_t value = WideStamp(entry);
    char bytes[kWideStampSize];
    for (char& byte : bytes) {
      byte = static_cast<char>(value & 0xFF);
      value >>= 8;
    }
    stamp.SetString(bytes, sizeof bytes);
  } else {
    stamp.SetInt(static_cast<int32_t>(NarrowStamp(entry)));
  }
  return stamp;
}

bool PartialFilesAvailability::StampMatches(const BencEntity& value,
                                            const SyncFileEntry& entry) const {
  if (value.IsString()) {
    const std::string_view bytes = value.GetStringView();
    // A peer's stamp of another size stands for any version, as 0 does.
    if (bytes.size() != kWideStampSize) return true;
    if (!IsWideCapable()) return false;
    uint64_t stamp = 0;
    for (size_t i = kWideStampSize; i-- > 0;) {
      stamp = stamp << 8 | static_cast<uint8_t>(bytes[i]);
    }
    return stamp == WideStamp(entry);
  }
  if (!value.IsInteger()) return false;
  const int64_t number = value.GetInt64(0);
  if (number == 0) return true;
  if (IsWideCapable()) return false;
  return static_cast<uint32_t>(number) == NarrowStamp(entry);
}

bool PartialFilesAvailability::IsOwnedByPeer(const SyncFileEntry& entry) const {
  const PeerID* owner = entry.GetOwnerPeerID(*share_);
  return owner != nullptr && *owner == peer_;
}

// ---- Requests

void PartialFilesAvailability::AddToRequestTree(BencodedDict& tree, const SyncFileEntry& entry,
                                                bool withFolderItems) const {
  const PathVector path = entry.GetFullPathVector();
  if (path.Size() == 0) return;  // the root is never named
  BencodedDict* level = &tree;
  for (size_t i = 0; i + 1 < path.Size(); ++i) {
    const std::string name(path[i]);
    BencEntity* value = level->Find(name);
    if (value == nullptr) {
      value = level->InsertDict(name);
      if (withFolderItems) value->AsDict().InsertInt(std::string(kFolderItemKey), 0);
    } else if (!value->IsDict()) {
      // An entry named earlier turns out to be a folder on this path: its
      // stamp moves inside, under "..".
      BencEntity remembered;
      if (value->IsString() && value->GetStringView().size() == kWideStampSize) {
        remembered = *value;
        remembered.MakeOwned();
      } else if (value->IsInteger()) {
        remembered = *value;
      } else {
        ASSERT_FAILED();
        remembered.SetInt(0);
      }
      level->Delete(name);
      value = level->InsertDict(name);
      value->AsDict().Insert(std::string(kFolderItemKey), std::move(remembered));
    }
    level = &value->AsDict();
  }
  const std::string last(path[path.Size() - 1]);
  BencEntity* existing = level->Find(last);
  if (existing != nullptr && existing->IsDict()) {
    existing->AsDict().Emplace(std::string(kFolderItemKey), MakeStamp(entry));
  } else {
    level->Emplace(last, MakeStamp(entry));
  }
}

int32_t PartialFilesAvailability::SettingInt(uint64_t index) const {
  const std::shared_ptr<SyncFilesController> controller = controller_.lock();
  return controller != nullptr ? controller->GetSettings().GetInt(index) : 0;
}

uint32_t PartialFilesAvailability::TakeRequestId() {
  pendingRequestId_ = ++lastRequestId_;
  return pendingRequestId_;
}

bool PartialFilesAvailability::MakeResolveRequest(BencodedDict& message,
                                                  EntryQueue::const_iterator& position,
                                                  EntryQueue::const_iterator end) {
  BencodedDict& tree = message.InsertDict("tree")->AsDict();
  const int32_t limit = SettingInt(TransferSettings::kPartialAvailabilityRequestSize);
  if (limit < 1) return false;
  int32_t added = 0;
  while (position != end && added < limit) {
    const SyncFileEntry* entry = position->Get();
    ++position;
    if (entry == nullptr || entry->GetFullPathVector().Size() == 0 || IsInNoPiecesFolder(*entry)) {
      continue;
    }
    AddToRequestTree(tree, *entry, true);
    ++added;
  }
  if (added == 0) return false;
  message.InsertString("m", "get_availability");
  message.InsertInt64("id", TakeRequestId());
  savedRequestTree_ = std::make_unique<BencEntity>(tree.AsEntity());
  savedRequestTree_->MakeOwned();
  return true;
}

bool PartialFilesAvailability::MakeNotifyRequest(BencodedDict& message,
                                                 EntryQueue::const_iterator& position,
                                                 EntryQueue::const_iterator end) {
  BencodedDict& tree = message.InsertDict("tree")->AsDict();
  const std::shared_ptr<SyncFilesController> controller = controller_.lock();
  if (controller == nullptr) return false;
  const int32_t limit =
      controller->GetSettings().GetInt(TransferSettings::kPartialAvailabilityRequestSize);
  if (limit < 1) return false;
  int32_t added = 0;
  while (position != end && added < limit) {
    const SyncFileEntry* entry = position->Get();
    ++position;
    if (entry == nullptr || entry->GetFullPathVector().Size() == 0) continue;
    AddToRequestTree(tree, *entry, false);
    ++added;
  }
  if (added == 0) return false;
  message.InsertByteVector("bitlist", AnswerTree(tree, *controller));
  message.InsertString("m", "notify_availability");
  message.InsertInt64("id", TakeRequestId());
  return true;
}

bool PartialFilesAvailability::IsRequestComplete() {
  return pendingRequestId_ == 0;
}

void PartialFilesAvailability::AbortRequest() {
  pendingRequestId_ = 0;
  savedRequestTree_.reset();
}

// ---- Answers

ByteVector PartialFilesAvailability::AnswerTree(const BencodedDict& tree,
                                                const SyncFilesController& controller) const {
  const HashProvider* provider = share_->key != nullptr ? &share_->key->GetHashProvider() : nullptr;
  std::unique_ptr<AvailabilityInfo> writer =
      AvailabilityInfo::CreateEmpty(4, ByteVector(), provider);
  const bool seedPartial =
      controller.GetSettings().GetBool(TransferSettings::kSeedPartiallyCompletedFiles);
  WriteTreeItems(tree, controller.GetRootEntry(), *writer, seedPartial, 0);
  return writer->GetData();
}

void PartialFilesAvailability::WriteTreeItems(const BencodedDict& dict, const SyncFileEntry* entry,
                                              AvailabilityInfo& writer, bool seedPartial,
                                              unsigned depth) const {
  if (depth >= kMaxRequestTreeDepth) return;
  for (const auto& [key, value] : dict.AsEntity().GetMapUnchecked()) {
    const SyncFileEntry* child = PartialChildOf(entry, key);
    if (value.IsDict()) {
      WriteTreeItems(value.AsDict(), child, writer, seedPartial, depth + 1);
      continue;
    }
    const SyncFileEntry* target = key == kFolderItemKey ? entry : child;
    if (target != nullptr && StampMatches(value, *target)) {
      writer.WriteEntry(*target, seedPartial, *share_);
    } else {
      writer.WriteByte(0x02);  // has none: absent here, or another version
    }
  }
}

std::unique_ptr<AvailabilityInfo> PartialFilesAvailability::MakeReader(
    const BencodedDict& message) const {
  const BencEntity* bitlist = message.Find("bitlist");
  ByteVector bytes;
  if (bitlist != nullptr && bitlist->IsString()) {
    const std::string_view view = bitlist->GetStringView();
    bytes.assign(view.begin(), view.end());
  }
  const HashProvider* provider = share_->key != nullptr ? &share_->key->GetHashProvider() : nullptr;
  return AvailabilityInfo::CreateReader(4, ByteVector(), std::move(bytes), provider);
}

PartialFilesAvailability::AvailabilityUpdate PartialFilesAvailability::ProcessResponse(
    BencodedDict& message, BencodedDict& reply) {
  AvailabilityUpdate update;
  const std::shared_ptr<SyncFilesController> controller = controller_.lock();
  if (controller == nullptr) return update;
  const BencEntity* name = message.Find("m");
  if (name == nullptr || !name->IsString()) return update;
  const std::string_view kind = name->GetStringView();
  const BencEntity* id = message.Find("id");
  const int64_t idValue = id != nullptr && id->IsInteger() ? id->GetInt64(0) : 0;
  const BencEntity* tree = message.Find("tree");
  const bool skipLocked =
      controller->GetSettings().GetBool(TransferSettings::kTransferJobSkipLockedFiles);

  if (kind == "get_availability") {
    update.handled = true;
    reply.InsertString("m", "availability");
    reply.InsertInt64("id", idValue);
    if (tree != nullptr && tree->IsDict()) {
      reply.InsertByteVector("bitlist", AnswerTree(tree->AsDict(), *controller));
    }
  } else if (kind == "availability") {
    update.handled = true;
    // An answer to a request no longer asked (or never) is the peer's:
    // nothing of it is taken.
    if (pendingRequestId_ == 0 || idValue != int64_t{pendingRequestId_}) return update;
    pendingRequestId_ = 0;
    const std::unique_ptr<BencEntity> saved = std::move(savedRequestTree_);
    if (saved != nullptr) {
      std::unique_ptr<AvailabilityInfo> reader = MakeReader(message);
      ApplyTreeItems(saved->AsDict(), controller->GetRootEntry(), *reader, *controller, update,
                     skipLocked, 0);
    }
  } else if (kind == "notify_availability") {
    update.handled = true;
    if (tree != nullptr && tree->IsDict()) {
      std::unique_ptr<AvailabilityInfo> reader = MakeReader(message);
      ApplyTreeItems(tree->AsDict(), controller->GetRootEntry(), *reader, *controller, update,
                     skipLocked, 0);
    }
    reply.InsertString("m", "notify_availability_confirm");
    reply.InsertInt64("id", idValue);
  } else if (kind == "notify_availability_confirm") {
    update.handled = true;
    // A confirmation of another id leaves the pending one waiting.
    if (pendingRequestId_ != 0 && idValue == int64_t{pendingRequestId_}) pendingRequestId_ = 0;
  }
  return update;
}

void PartialFilesAvailability::ApplyTreeItems(const BencodedDict& dict, SyncFileEntry* entry,
                                              AvailabilityInfo& reader,
                                              SyncFilesController& controller,
                                              AvailabilityUpdate& update, bool skipLocked,
                                              unsigned depth) {
  if (depth >= kMaxRequestTreeDepth) return;
  for (const auto& [key, value] : dict.AsEntity().GetMapUnchecked()) {
    SyncFileEntry* child = const_cast<SyncFileEntry*>(PartialChildOf(entry, key));
    if (value.IsDict()) {
      ApplyTreeItems(value.AsDict(), child, reader, controller, update, skipLocked, depth + 1);
      continue;
    }
    // Read before looking at the entry: every value has its item.
    const AvailabilityItem item = reader.ReadItem();
    SyncFileEntry* target = key == kFolderItemKey ? entry : child;
    if (target == nullptr || !item.valid) continue;
    ApplyItem(value, target, item, controller, update, skipLocked);
  }
}

void PartialFilesAvailability::ApplyItem(const BencEntity& stamp, SyncFileEntry* entry,
                                         const AvailabilityItem& item,
                                         SyncFilesController& controller,
                                         AvailabilityUpdate& update, bool skipLocked) {
  if (entry->IsFolder() && !item.childrenHavePieces) {
    AddNoPiecesFolder(*entry);
    return;
  }
  if (!StampMatches(stamp, *entry)) return;
  const uint8_t old = GetCode(*entry);
  const uint32_t total = entry->GetTotalPieces();
  const uint64_t have = item.hasAll ? total : item.have;
  if (item.notAvailable || item.ignoredModified || !item.seedable || (have != 0 && have != total)) {
    FileAvailabilityRecord& record = GetOrCreateRecord(*entry);
    record.SetSeedable(item.seedable);
    if (entry->IsNonEmptyFile() && entry->IsCreated(false)) {
      if (item.notAvailable) {
        record.SetNotAvailable();
      } else {
        record.Set(*entry, static_cast<uint32_t>(have), nullptr,
                   static_cast<uint32_t>(item.piecesDigest));
      }
    }
  } else {
    SetCode(*entry, item.hasAll ? 1 : 2);
  }
  bool listed = false;
  const uint8_t now = GetCode(*entry);
  if (now != old || now == 3) {
    update.changed = true;
    update.entries.push_back(entry);
    listed = true;
  }
  if (item.ApplyMarks(entry, controller, skipLocked) != 0) {
    update.acted = true;
    if (!listed) update.entries.push_back(entry);
  }
}

// ---- Codes and records

uint8_t PartialFilesAvailability::GetCode(const SyncFileEntry& entry) const {
  return GetCodeAt(entry.GetInode());
}

uint8_t PartialFilesAvailability::GetCodeAt(uint64_t index) const {
  if (index / 4 >= codes_.size()) return 0;
  return (codes_[index / 4] >> (2 * (index % 4))) & 3;
}

uint8_t PartialFilesAvailability::SetCodeAt(uint64_t index, uint8_t code) {
  if (index / 4 >= codes_.size()) codes_.resize(index / 4 + kCodesGrowth, 0);
  uint8_t& byte = codes_[index / 4];
  const unsigned shift = 2 * (index % 4);
  const uint8_t old = (byte >> shift) & 3;
  byte = static_cast<uint8_t>((byte & ~(3u << shift)) | (code & 3u) << shift);
  return old;
}

void PartialFilesAvailability::SetCode(const SyncFileEntry& entry, uint8_t code) {
  const uint8_t old = SetCodeAt(entry.GetInode(), code);
  if (old == 3 && code != 3) records_.erase(entry.GetInode());
}

FileAvailabilityRecord& PartialFilesAvailability::GetOrCreateRecord(const SyncFileEntry& entry) {
  SetCodeAt(entry.GetInode(), 3);
  HeldRecord& held = records_[entry.GetInode()];
  held.updated = CachedMonotonicSeconds();
  return held.record;
}

FileAvailabilityRecord* PartialFilesAvailability::FindRecord(const SyncFileEntry& entry) {
  const auto found = records_.find(entry.GetInode());
  return found != records_.end() ? &found->second.record : nullptr;
}

uint32_t PartialFilesAvailability::CountDownloadablePieces(const SyncFileEntry& entry,
                                                           bool requireSeedable, bool strict) {
  switch (GetCode(entry)) {
    case 1:
      return PartialRemaining(entry);
    case 3: {
      const FileAvailabilityRecord* record = FindRecord(entry);
      return record != nullptr ? record->CountDownloadable(entry, *share_, requireSeedable) : 0;
    }
    case 2:
      return 0;
    default:
      return !strict && IsOwnedByPeer(entry) ? PartialRemaining(entry) : 0;
  }
}

uint32_t PartialFilesAvailability::CountPiecesPeerLacks(const SyncFileEntry& entry) {
  switch (GetCode(entry)) {
    case 1:
      return 0;
    case 3: {
      const FileAvailabilityRecord* record = FindRecord(entry);
      return record != nullptr ? record->CountPeerLacks(entry, *share_) : 0;
    }
    default:
      return PartialLocalHave(entry);
  }
}

void PartialFilesAvailability::SetHavePieces(const SyncFileEntry& entry, uint32_t have,
                                             const uint8_t* bitfield, uint32_t piecesDigest) {
  if (GetCode(entry) != 3 && have == entry.GetTotalPieces()) {
    SetCode(entry, 1);
  } else if (GetCode(entry) != 3 && have == 0) {
    SetCode(entry, 2);
  } else {
    GetOrCreateRecord(entry).Set(entry, have, bitfield, piecesDigest);
  }
}

void PartialFilesAvailability::SetSeedable(const SyncFileEntry& entry, bool seedable) {
  if (GetCode(entry) == 3 || !seedable) GetOrCreateRecord(entry).SetSeedable(seedable);
}

bool PartialFilesAvailability::IsSeedable(const SyncFileEntry& entry) {
  const FileAvailabilityRecord* record = FindRecord(entry);
  return record == nullptr || record->IsSeedable();
}

bool PartialFilesAvailability::HasAllPieces(const SyncFileEntry& entry, bool strict) {
  switch (GetCode(entry)) {
    case 1:
      return true;
    case 0:
      return !strict && IsOwnedByPeer(entry);
    default:
      return false;
  }
}

bool PartialFilesAvailability::IsNotFullyAvailable(const SyncFileEntry& entry) {
  return GetCode(entry) >= 2;
}

void PartialFilesAvailability::SetNotAvailable(const SyncFileEntry& entry, bool force) {
  if (force || GetCode(entry) == 3) GetOrCreateRecord(entry).SetNotAvailable();
}

void PartialFilesAvailability::Reset(const SyncFileEntry& entry) {
  SetCode(entry, 0);
}

bool PartialFilesAvailability::IsResolved(const SyncFileEntry& entry) {
  return GetCode(entry) != 0 || IsInNoPiecesFolder(entry);
}

// ---- The no-pieces cache

void PartialFilesAvailability::AddNoPiecesFolder(const SyncFileEntry& folder) {
  const PathVector path = folder.GetFullPathVector();
  if (path.Size() == 0) return;
  const int64_t now = CachedMonotonicSeconds();
  NoPiecesNode* node = noPieces_.GetRoot();
  for (size_t i = 0; i < path.Size(); ++i) {
    NoPiecesNode* child = node->FindOrAddChild(path[i]);
    if (child == nullptr) return;  // not a name
    if (child->GetInfo() != nullptr) {
      // A folder above is reported already: it covers this one.
      *child->GetInfo() = now;
      return;
    }
    node = child;
  }
  node->EnsureInfo() = now;
}

bool PartialFilesAvailability::IsInNoPiecesFolder(const SyncFileEntry& entry) const {
  const PathVector path = entry.GetFullPathVector();
  const NoPiecesNode* node = noPieces_.GetRoot();
  for (size_t i = 0; i < path.Size(); ++i) {
    node = node->FindChild(path[i]);
    if (node == nullptr) return false;
    if (node->GetInfo() != nullptr) return true;
  }
  return false;
}

bool PartialFilesAvailability::IsNoPiecesCacheEmpty() {
  return noPieces_.GetRoot()->GetChildCount() == 0;
}

// ---- Expiry

bool PartialFilesAvailability::ResetNoPiecesEntries() {
  bool changed = false;
  for (uint8_t& byte : codes_) {
    for (unsigned shift = 0; shift < 8; shift += 2) {
      if (((byte >> shift) & 3) == 2) {
        byte = static_cast<uint8_t>(byte & ~(3u << shift));
        changed = true;
      }
    }
  }
  const int32_t timeout = SettingInt(TransferSettings::kPartialAvailabilityTimeout);
  if (noPieces_.RemoveOlderThan(CachedMonotonicSeconds() - timeout)) changed = true;
  return changed;
}

bool PartialFilesAvailability::ResetExtendedEntries() {
  const int32_t timeout = SettingInt(TransferSettings::kPartialAvailabilityTimeoutExtended);
  const int64_t limit = CachedMonotonicSeconds() - timeout;
  bool erased = false;
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.updated < limit) {
      SetCodeAt(it->first, 0);
      it = records_.erase(it);
      erased = true;
    } else {
      ++it;
    }
  }
  return erased;
}
