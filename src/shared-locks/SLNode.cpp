/*
 * Keeps a folder's locks as a tree of path components, with running sums of what each peer holds
 * and a hash over the tree. A change to a node's opens, lock owner or flag marks the node and its
 * ancestors; GetTreeHash later follows the marks down and leaves the stored hashes of unmarked
 * nodes alone. Opens and lock owners are also booked in the one SLHoldings that the tree's nodes
 * share, and a destroyed node takes its share out again. Path costs are fixed at construction, so
 * what is removed matches what was added.
 */
#include "shared-locks/SLNode.h"

#include <algorithm>

#include "core/HashProvider.h"
#include "core/PeerID.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

bool NameBefore(const std::unique_ptr<SLNode>& node, std::string_view name) {
  return std::string_view(node->GetName()) < name;
}

ByteVector Digest(BaseHash& hash) {
  ByteVector out;
  out.resize(hash.GetDigestSize());
  if (!hash.Final(out.data(), out.size())) ASSERT_FATAL();
  return out;
}

// What a node keeps besides its name: itself and its two hashes.
constexpr size_t kNodeCost = sizeof(SLNode) + 2 * 32;

// The cast to 64 bits comes before the shift, which keeps the high half: access 1 and share 3 give
// 0x100000003.
int64_t MaskPair(const SLOpenRecord& record) {
  return static_cast<int64_t>(static_cast<uint64_t>(record.access) << 32 | record.share);
}

}  // namespace

// Byte 19 is shifted in first and ends up as the top byte, byte 12 as the lowest: with byte 12 set
// to 1 and bytes 13 to 19 zero the key is 1. OwnerShortId relies on this order to find bytes 18
// and 19.
uint64_t OwnerKeyFromPeerID(const PeerID& id) {
  uint64_t key = 0;
  for (int i = 19; i >= 12; --i) key = key << 8 | id.data()[i];
  return key;
}

SLHeld SLHoldings::HeldBy(uint64_t owner) const {
  const auto it = perOwner.find(owner);
  return it != perOwner.end() ? it->second : SLHeld();
}

SLHeld SLHoldings::HeldAt(const std::string& address) const {
  const auto it = perAddress.find(address);
  return it != perAddress.end() ? it->second : SLHeld();
}

const std::string& SLHoldings::AddressOf(uint64_t owner) const {
  static const std::string kNone;
  const auto it = addressOf.find(owner);
  return it != addressOf.end() ? it->second : kNone;
}

bool SLHoldings::IsUserInUse(uint64_t owner, const std::string& userId) const {
  return userUses.count({owner, userId}) != 0;
}

namespace {

void AddTo(SLHeld& held, size_t items, size_t bytes) {
  held.items += items;
  held.bytes += bytes;
}

// True when nothing is left.
bool TakeFrom(SLHeld& held, size_t items, size_t bytes) {
  // Clamped, since an unsigned count taken below zero would wrap to a huge one.
  held.items -= std::min(held.items, items);
  held.bytes -= std::min(held.bytes, bytes);
  return held.items == 0 && held.bytes == 0;
}

}  // namespace

void SLHoldings::Add(uint64_t owner, size_t items, size_t bytes) {
  // Owner 0 gets no entry, so Remove finds none for it either and callers may pass 0 to both.
  if (owner == 0) return;
  AddTo(perOwner[owner], items, bytes);
  AddTo(perAddress[AddressOf(owner)], items, bytes);
  AddTo(total, items, bytes);
}

void SLHoldings::Remove(uint64_t owner, size_t items, size_t bytes) {
  const auto it = perOwner.find(owner);
  if (it == perOwner.end()) return;
  // Cut to what the owner has, so that the address and the total lose no more than the owner does:
  // removing 5 items from an owner with 2 takes 2 from each sum.
  items = std::min(items, it->second.items);
  bytes = std::min(bytes, it->second.bytes);
  if (TakeFrom(it->second, items, bytes)) perOwner.erase(it);
  const auto at = perAddress.find(AddressOf(owner));
  if (at != perAddress.end() && TakeFrom(at->second, items, bytes)) perAddress.erase(at);
  TakeFrom(total, items, bytes);
}

void SLHoldings::SetAddress(uint64_t owner, const std::string& address) {
  if (owner == 0 || AddressOf(owner) == address) return;
  const SLHeld held = HeldBy(owner);
  // Remove and Add look the address up themselves, so the old share must go before addressOf
  // changes. With 2 items and 300 bytes held at A, A loses them and B gains them; the total ends
  // the same.
  Remove(owner, held.items, held.bytes);
  addressOf[owner] = address;
  if (held.items != 0 || held.bytes != 0) Add(owner, held.items, held.bytes);
}

void SLHoldings::ForgetAddress(uint64_t owner) {
  // While something is held the address has to stay: a later Remove would look under the empty
  // address and leave the old address's sum too high.
  if (perOwner.count(owner) == 0) addressOf.erase(owner);
}

void SLHoldings::AddUse(const SLOpenRecord& record) {
  if (!record.user_id.empty()) ++userUses[{record.owner, record.user_id}];
}

void SLHoldings::RemoveUse(const SLOpenRecord& record) {
  const auto it = userUses.find({record.owner, record.user_id});
  if (it == userUses.end()) return;
  if (--it->second == 0) {
    // Copied out before the erase. AddUse does not withdraw a pair from this list, so one found
    // here may be in use again; IsUserInUse tells.
    releasedUsers.push_back(it->first);
    userUses.erase(it);
  }
}

SLNode::SLNode(SLNode* parent, std::string name, SLHoldings* holdings)
    : parent_(parent),
      holdings_(parent != nullptr ? parent->holdings_ : holdings),
      name_(std::move(name)),
      pathCost_(parent != nullptr ? parent->pathCost_ + name_.size() + kNodeCost : 0) {
  // A new node starts with both flags set, so MarkChanged would return at once; the ancestors are
  // marked directly instead.
  MarkAncestors();
}

// Children go after this body, when children_ is destroyed, and each returns its own share, so
// dropping a node returns the whole subtree's.
SLNode::~SLNode() {
  if (holdings_ == nullptr) return;
  for (const SLOpenRecord& record : opens_) {
    holdings_->Remove(record.owner, 1, RecordCost(record));
    holdings_->RemoveUse(record);
  }
  holdings_->Remove(lockOwner_, 1, pathCost_);
}

// Must give the same sum as pathCost_ in the constructor; it prices a path without needing its
// nodes: docs/a.txt costs 4 + 5 name bytes and twice kNodeCost.
size_t SLNode::CostOfPath(const std::vector<std::string>& components) {
  size_t cost = 0;
  for (const std::string& name : components) cost += name.size() + kNodeCost;
  return cost;
}

size_t SLNode::RecordCost(const SLOpenRecord& record) const {
  // Each record is charged the whole path, even when several records share its nodes.
  return pathCost_ + sizeof(SLOpenRecord) + record.process_name.size() + record.user_id.size();
}

size_t SLNode::ChildIndex(const SLNode* child) const {
  const auto it = std::lower_bound(children_.begin(), children_.end(),
                                   std::string_view(child->GetName()), NameBefore);
  if (it == children_.end() || it->get() != child) ASSERT_FATAL();
  return static_cast<size_t>(it - children_.begin());
}

SLNode* SLNode::FindChild(std::string_view name) const {
  const auto it = std::lower_bound(children_.begin(), children_.end(), name, NameBefore);
  return it != children_.end() && (*it)->GetName() == name ? it->get() : nullptr;
}

SLNode* SLNode::FindOrAddChild(std::string_view name) {
  const auto it = std::lower_bound(children_.begin(), children_.end(), name, NameBefore);
  if (it != children_.end() && (*it)->GetName() == name) return it->get();
  return children_.insert(it, std::make_unique<SLNode>(this, std::string(name)))->get();
}

void SLNode::RemoveChild(SLNode* child) {
  children_.erase(children_.begin() + static_cast<ptrdiff_t>(ChildIndex(child)));
}

const SLOpenRecord* SLNode::FindOpen(uint64_t owner) const {
  for (const SLOpenRecord& record : opens_) {
    // Points into opens_, so it is valid only until a record is added or removed.
    if (record.owner == owner) return &record;
  }
  return nullptr;
}

void SLNode::AddOrUpdateOpen(const SLOpenRecord& record) {
  for (SLOpenRecord& stored : opens_) {
    if (stored.owner != record.owner) continue;
    const bool sameMasks = stored.access == record.access && stored.share == record.share;
    const int64_t created = stored.local_creation_time;
    if (!sameMasks) MarkChanged();
    if (holdings_ != nullptr) {
      holdings_->Add(record.owner, 0, RecordCost(record));
      holdings_->Remove(record.owner, 0, RecordCost(stored));
      // The new use is counted before the old one goes: with one use of the same user id the count
      // runs 1, 2, 1 and never reaches 0, which would put the id in releasedUsers.
      holdings_->AddUse(record);
      holdings_->RemoveUse(stored);
    }
    stored = record;
    if (sameMasks) stored.local_creation_time = created;
    return;
  }
  opens_.push_back(record);
  if (holdings_ != nullptr) {
    holdings_->Add(record.owner, 1, RecordCost(record));
    holdings_->AddUse(record);
  }
  MarkChanged();
}

std::optional<SLOpenRecord> SLNode::RemoveOpen(uint64_t owner) {
  for (auto it = opens_.begin(); it != opens_.end(); ++it) {
    if (it->owner != owner) continue;
    SLOpenRecord removed = std::move(*it);
    opens_.erase(it);
    if (holdings_ != nullptr) {
      holdings_->Remove(owner, 1, RecordCost(removed));
      holdings_->RemoveUse(removed);
    }
    MarkChanged();
    return removed;
  }
  return std::nullopt;
}

void SLNode::SetLockOwner(uint64_t owner) {
  if (lockOwner_ == owner) return;
  if (holdings_ != nullptr) {
    // A lock counts as one item plus its path. Either call does nothing for owner 0, so taking,
    // passing on and releasing a lock all work through these two lines.
    holdings_->Remove(lockOwner_, 1, pathCost_);
    holdings_->Add(owner, 1, pathCost_);
  }
  lockOwner_ = owner;
  MarkChanged();
}

void SLNode::SetIgnoreVersionCheck(bool value) {
  if (ignoreVersionCheck_ == value) return;
  ignoreVersionCheck_ = value;
  MarkChanged();
}

SLEntry& SLNode::EnsurePayload() {
  if (payload_ == nullptr) payload_ = std::make_unique<SLEntry>();
  return *payload_;
}

void SLNode::MarkChanged() {
  // An own mark implies marked ancestors, because UpdateHashes clears a parent's child mark only
  // after updating its children; nothing is left to do then.
  if ((changeFlags_ & kOwnChanged) != 0) return;
  changeFlags_ |= kOwnChanged;
  MarkAncestors();
}

void SLNode::MarkAncestors() {
  for (SLNode* node = parent_; node != nullptr; node = node->parent_) {
    node->changeFlags_ |= kChildChanged;
  }
}

std::string SLNode::GetPath() const {
  if (parent_ == nullptr) return std::string();
  if (parent_->parent_ == nullptr) return name_;
  std::string path = parent_->GetPath();
  path += kSeparator;
  path += name_;
  return path;
}

std::vector<std::string_view> SLNode::GetPathComponents() const {
  std::vector<std::string_view> components;
  for (const SLNode* node = this; node->parent_ != nullptr; node = node->parent_) {
    components.push_back(node->name_);
  }
  std::reverse(components.begin(), components.end());
  return components;
}

PathVector SLNode::GetPathVector() const {
  return PathVector::FromComponents(GetPathComponents(), kSeparator);
}

void SLNode::WriteOpenList(BencodedDict& target, int64_t now, bool withTimes,
                           bool withDetails) const {
  BencodedList& list = target.InsertList("l")->AsList();
  for (const SLOpenRecord& record : opens_) {
    BencEntity item(BENC_DICT);
    BencodedDict& dict = item.AsDict();
    dict.InsertInt64("o", static_cast<int64_t>(record.owner));
    dict.InsertInt64("a", MaskPair(record));
    if (withTimes) {
      dict.InsertInt64("d", now - record.refresh_time);
      dict.InsertInt64("openedAgo", now - record.open_time);
    }
    if (withDetails) {
      dict.InsertString("pn", record.process_name);
      dict.InsertString("un", record.user_id);
      dict.InsertInt64("localCreationAgo", now - record.local_creation_time);
    }
    list.Append(std::move(item));
  }
}

void SLNode::UpdateHashes(const HashProvider& provider) {
  if (changeFlags_ == 0) return;
  if ((changeFlags_ & kChildChanged) != 0) {
    std::unique_ptr<BaseHash> hash = provider.CreateTreeHash();
    for (const std::unique_ptr<SLNode>& child : children_) {
      // A child is updated before its hash is read; an unmarked one returns at once. Children come
      // in name order, so the order in which they were added does not show in the hash.
      child->UpdateHashes(provider);
      hash->Update(child->GetCombinedHash(provider));
    }
    childrenHash_ = Digest(*hash);
    changeFlags_ &= static_cast<uint8_t>(~kChildChanged);
  }
  if ((changeFlags_ & kOwnChanged) != 0) {
    std::unique_ptr<BaseHash> hash = provider.CreateTreeHash();
    // Only the masks and owners: refresh times stay out, so refreshing
    // opens leaves the hash tree alone.
    if (HasLockData()) {
      BencEntity own(BENC_DICT);
      BencodedDict& dict = own.AsDict();
      WriteOpenList(dict, 0, false, false);
      if (lockOwner_ != 0) dict.InsertInt64("o", static_cast<int64_t>(lockOwner_));
      if (ignoreVersionCheck_) dict.InsertBool("ignoreVersionCheck", true);
      hash->Update(dict.Serialize());
    }
    hash->Update(name_.data(), name_.size());
    ownHash_ = Digest(*hash);
    changeFlags_ &= static_cast<uint8_t>(~kOwnChanged);
  }
}

ByteVector SLNode::GetCombinedHash(const HashProvider& provider) const {
  if (parent_ == nullptr) return childrenHash_;
  if (children_.empty()) return ownHash_;
  std::unique_ptr<BaseHash> hash = provider.CreateTreeHash();
  hash->Update(ownHash_).Update(childrenHash_);
  return Digest(*hash);
}

SLTree::SLTree(const HashProvider& provider)
    : provider_(&provider), root_(std::make_unique<SLNode>(nullptr, std::string(), &holdings_)) {}

SLNode* SLTree::Insert(const std::vector<std::string_view>& components,
                       std::unique_ptr<SLEntry> payload) {
  SLNode* node = root_.get();
  for (std::string_view name : components) node = node->FindOrAddChild(name);
  node->SetPayload(std::move(payload));
  return node;
}

SLNode* SLTree::Find(const std::vector<std::string_view>& components) const {
  SLNode* node = root_.get();
  for (std::string_view name : components) {
    node = node->FindChild(name);
    if (node == nullptr) return nullptr;
  }
  return node;
}

SLNode* SLTree::Find(std::string_view path) const {
  const PathVector components = PathVector::FromString(path, SLNode::kSeparator);
  return Find(std::vector<std::string_view>(components.begin(), components.end()));
}

// Marks nothing itself: unless the node was marked beforehand, GetTreeHash may go on returning the
// hash that still includes it.
void SLTree::RemoveNode(SLNode* node) {
  if (node->GetParent() == nullptr) ASSERT_FATAL();
  node->GetParent()->RemoveChild(node);
}

const ByteVector& SLTree::GetTreeHash() {
  // Only the child mark counts, as the root's own opens, owner and name are not part of its
  // combined hash.
  if ((root_->GetChangeFlags() & SLNode::kChildChanged) != 0 || cachedRootHash_.empty()) {
    root_->UpdateHashes(*provider_);
    cachedRootHash_ = root_->GetCombinedHash(*provider_);
  }
  return cachedRootHash_;
}

void SLTree::Dump(BencodedDict& target, int64_t now) const {
  for (PostOrderIterator it = PostOrderBegin(root_.get()); !it.IsEnd(); ++it) {
    const SLNode* node = *it;
    if (!node->HasLockData()) continue;
    const std::string parentPath = node->GetParent()->GetPath();
    // Nodes with the same parent share one level: docs/a.txt goes to target["docs"]["a.txt"], a
    // first-level node under the empty key.
    BencEntity* level = target.Find(parentPath);
    if (level == nullptr || !level->IsDict())
      level = target.Replace(parentPath, BencEntity(BENC_DICT));
    BencodedDict& dict = level->AsDict().Replace(node->GetName(), BencEntity(BENC_DICT))->AsDict();
    node->WriteOpenList(dict, now, true, true);
    if (node->GetLockOwner() != 0) {
      dict.InsertInt64("o", static_cast<int64_t>(node->GetLockOwner()));
    }
    if (node->GetIgnoreVersionCheck()) dict.InsertBool("ignoreVersionCheck", true);
  }
}

SLTree::PostOrderIterator SLTree::PostOrderBegin(SLNode* start) {
  PostOrderIterator it;
  it.start_ = start;
  if (start != nullptr && !start->GetChildren().empty()) it.Descend(start);
  return it;
}

// Goes down to the first leaf under node, adding index 0 per level; given a leaf, it only makes
// that current.
void SLTree::PostOrderIterator::Descend(SLNode* node) {
  while (!node->GetChildren().empty()) {
    indices_.push_back(0);
    node = node->GetChildren().front().get();
  }
  current_ = node;
}

// The last index is current_'s place among its siblings. For a start with children a and b, where
// a has the child a1, the walk gives a1, a, b: a1 has no next sibling, so its parent follows; from
// a the index becomes 1 and Descend stops at b.
SLTree::PostOrderIterator& SLTree::PostOrderIterator::operator++() {
  if (current_ == nullptr) return *this;
  SLNode* parent = current_->GetParent();
  const size_t next = indices_.back() + 1;
  if (next < parent->GetChildren().size()) {
    indices_.back() = next;
    Descend(parent->GetChildren()[next].get());
    return *this;
  }
  indices_.pop_back();
  // Coming back to the start ends the walk, with indices_ empty again.
  current_ = parent == start_ ? nullptr : parent;
  return *this;
}
