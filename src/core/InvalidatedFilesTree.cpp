/*
 * Holds a tree of folders and file names, each file with a kind, and can save, page, merge, prune
 * and split it. A node keeps live containers plus name vectors and totals derived from them: edits
 * raise change flags, and Recount rebuilds the vectors and totals and clears the flags, which must
 * happen before Write. Adding and removing an entry adjust the totals of the node they are called
 * on alone. Once the limit is reached, new files are only counted, with one kind or a mixed mark
 * to describe them.
 */
#include "core/InvalidatedFilesTree.h"

#include <algorithm>
#include <limits>

#include "fs/SyncFileEntry.h"
#include "logging/Log.h"
#include "util/BencEntity.h"

namespace {

std::string JoinPath(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

PathVector ToPathVector(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text = JoinPath(text, name);
  return PathVector::FromString(text, '/');
}

}  // namespace

const char* InvalidatedFilesTree::KindName(Kind kind) {
  return InvalidatedKindName(kind);
}

// Only kinds other than changed are stored, so a missing name means changed, even for a file that
// isn't listed.
InvalidatedFilesTree::Kind InvalidatedFilesTree::KindOf(const std::string& file) const {
  const auto found = kinds_.find(file);
  return found != kinds_.end() ? found->second : Kind::kChanged;
}

// Raises no change flag: a caller that alters a listed file has to set filesChanged_ itself, or
// the node would still look unchanged.
void InvalidatedFilesTree::SetKind(const std::string& file, Kind kind) {
  if (kind == Kind::kChanged) {
    kinds_.erase(file);
  } else {
    kinds_[file] = kind;
  }
}

InvalidatedFilesTree::Ptr InvalidatedFilesTree::Clone() const {
  auto copy = std::make_shared<InvalidatedFilesTree>(*this);
  // The copy constructor copied only the pointers; without this loop both trees would share, and
  // edit, the same child nodes.
  for (auto& [name, child] : copy->children_) child = child->Clone();
  return copy;
}

// Skips malformed parts instead of failing. The totals aren't touched, so they are right only
// after a Recount.
void InvalidatedFilesTree::Parse(const BencodedDict& saved) {
  if (!IsEmpty()) ASSERT_FAILED();
  const BencEntity* folders = saved.Find("folders");
  if (folders != nullptr && folders->IsList()) {
    for (size_t i = 0; i < folders->AsList().GetCount(); ++i) {
      const BencEntity* folder = folders->AsList().ElementAt(i);
      if (!folder->IsDict()) continue;
      const std::string name = folder->AsDict().GetString("name");
      const BencEntity* tree = folder->AsDict().Find("tree");
      if (name.empty() || tree == nullptr || !tree->IsDict()) continue;
      Ptr child = GetOrCreateChild(name);
      child->Parse(tree->AsDict());
      // A saved folder that lists nothing would break the invariant that
      // every node holds something.
      if (child->IsEmpty()) children_.erase(name);
    }
  }
  const BencEntity* files = saved.Find("files");
  if (files != nullptr && files->IsList()) {
    for (size_t i = 0; i < files->AsList().GetCount(); ++i) {
      const BencEntity* file = files->AsList().ElementAt(i);
      if (!file->IsString() || file->GetStringView().empty()) continue;
      if (files_.insert(file->GetString()).second) filesChanged_ = true;
    }
  }
  const BencEntity* kinds = saved.Find("kinds");
  if (kinds == nullptr || !kinds->IsDict()) return;
  for (const std::string& name : files_) {
    const std::string kind = kinds->AsDict().GetString(name);
    for (const Kind known : {Kind::kDeleted, Kind::kAdded}) {
      if (kind == KindName(known)) SetKind(name, known);
    }
  }
}

// Pages over one sequence, folders first and then files; count 0 means no end. With 5 folders,
// start 3 and count 4 give folders 3 and 4 and files 0 and 1, while start 7 gives files from 2 on.
// Only the recursive form can be read back by Parse, which skips folders given as bare names.
void InvalidatedFilesTree::Write(BencodedDict& out, bool recursive, uint64_t start,
                                 uint64_t count) const {
  // Each folder's own Write checks its own names.
  if (NodeChanged()) ASSERT_FATAL();
  BencEntity* folders = out.InsertList("folders");
  uint64_t written = 0;
  for (uint64_t i = start; i < childNames_.size(); ++i) {
    if (count != 0 && written >= count) break;
    const auto found = children_.find(childNames_[i]);
    if (found == children_.end() || found->second->IsEmpty()) ASSERT_FATAL();
    if (recursive) {
      BencodedDict* folder = folders->AsList().AppendDict();
      folder->InsertString("name", childNames_[i]);
      found->second->Write(*folder->InsertDict("tree"), true, 0, 0);
    } else {
      folders->AsList().AppendString(childNames_[i].c_str(), childNames_[i].size());
    }
    ++written;
  }
  if (count != 0 && written >= count) return;
  BencEntity* files = out.InsertList("files");
  BencEntity* kinds = nullptr;
  const uint64_t fileStart = start >= childNames_.size() ? start - childNames_.size() : 0;
  for (uint64_t i = fileStart; i < fileNames_.size(); ++i) {
    if (count != 0 && written >= count) break;
    files->AsList().AppendString(fileNames_[i].c_str(), fileNames_[i].size());
    const Kind kind = KindOf(fileNames_[i]);
    if (kind != Kind::kChanged) {
      if (kinds == nullptr) kinds = out.InsertDict("kinds");
      kinds->AsDict().InsertString(fileNames_[i], KindName(kind));
    }
    ++written;
  }
}

void InvalidatedFilesTree::WritePaths(BencodedList& out, uint64_t limit,
                                      const std::string& prefix) const {
  for (const auto& [name, child] : children_) {
    // The limit is on the length of out, so paths already in it on entry count too.
    if (limit != 0 && out.GetCount() >= limit) return;
    child->WritePaths(out, limit, JoinPath(prefix, name));
  }
  for (const std::string& name : files_) {
    if (limit != 0 && out.GetCount() >= limit) return;
    const std::string path = JoinPath(prefix, name);
    out.AppendString(path.c_str(), path.size());
  }
}

bool InvalidatedFilesTree::HasChanges() const {
  if (NodeChanged()) return true;
  for (const auto& [name, child] : children_) {
    if (child->HasChanges()) return true;
  }
  return false;
}

// Returns the files and folders below this node, without the node itself: one file and a folder of
// two files give {3, 1}. The change flags are cleared all the way down, so HasChanges has to be
// asked before this call.
std::pair<uint64_t, uint64_t> InvalidatedFilesTree::Recount() {
  totalFiles_ = 0;
  totalFolders_ = 0;
  if (childrenChanged_) {
    childNames_.clear();
    for (const auto& [name, child] : children_) childNames_.push_back(name);
  }
  // Children are visited even when this node is unchanged, since a change deeper down raises no
  // flag here.
  for (const auto& [name, child] : children_) {
    const auto [files, folders] = child->Recount();
    totalFiles_ += files;
    totalFolders_ += folders;
  }
  childrenChanged_ = false;
  if (filesChanged_) {
    fileNames_.assign(files_.begin(), files_.end());
    filesChanged_ = false;
  }
  totalFiles_ += files_.size();
  totalFolders_ += children_.size();
  return {totalFiles_, totalFolders_};
}

// Asks remove about files only; a folder goes when nothing is left in it. Totals stay as they were
// until the next Recount.
bool InvalidatedFilesTree::Prune(const std::function<bool(const PathVector&)>& remove) {
  std::vector<std::string> path;
  return PruneAt(remove, path);
}

bool InvalidatedFilesTree::PruneAt(const std::function<bool(const PathVector&)>& remove,
                                   std::vector<std::string>& path) {
  bool removed = false;
  for (auto file = files_.begin(); file != files_.end();) {
    path.push_back(*file);
    const bool drop = remove(ToPathVector(path));
    path.pop_back();
    if (drop) {
      kinds_.erase(*file);
      file = files_.erase(file);
      filesChanged_ = removed = true;
    } else {
      ++file;
    }
  }
  for (auto child = children_.begin(); child != children_.end();) {
    // The whole recursion shares path, so each push needs its pop, or later siblings would be
    // tested under a wrong path.
    path.push_back(child->first);
    if (child->second->PruneAt(remove, path)) removed = true;
    path.pop_back();
    if (child->second->IsEmpty()) {
      child = children_.erase(child);
      childrenChanged_ = removed = true;
    } else {
      ++child;
    }
  }
  return removed;
}

// Collects the folder names between the tree root and the entry, leaving out both: a/b/f gives {a,
// b}, and a file at the top gives an empty list with true. names must arrive empty, because the
// whole vector is reversed.
bool InvalidatedFilesTree::AncestorNames(const SyncFileEntry* entry,
                                         std::vector<std::string>& names) {
  if (entry == nullptr || entry->GetParentRaw() == nullptr) {
    ASSERT_FAILED();
    return false;
  }
  for (const SyncFileEntry* parent = entry->GetParentRaw(); !parent->IsTreeRoot();
       parent = parent->GetParentRaw()) {
    names.push_back(parent->GetName());
  }
  std::reverse(names.begin(), names.end());
  return true;
}

// Looks among listed file names only, so a file that was merely counted as unlisted isn't found.
bool InvalidatedFilesTree::Contains(const SyncFileEntry* entry) const {
  std::vector<std::string> names;
  if (!AncestorNames(entry, names)) return false;
  const InvalidatedFilesTree* node = this;
  for (const std::string& name : names) {
    const auto found = node->children_.find(name);
    if (found == node->children_.end()) return false;
    node = found->second.get();
  }
  return node->files_.count(entry->GetName()) != 0;
}

// Reads this node's totals, so it is as current as they are. They may lie above the limit: at 9 of
// 10, adding a/b/f with both folders new gives 12.
bool InvalidatedFilesTree::IsFull() const {
  return limit_ != 0 && totalFiles_ + totalFolders_ >= limit_;
}

void InvalidatedFilesTree::AddEntry(const SyncFileEntry* entry, Kind kind) {
  std::vector<std::string> names;
  if (!AncestorNames(entry, names)) return;
  if (IsFull()) {
    // A listed file still takes its new kind; another one is counted.
    InvalidatedFilesTree* node = this;
    for (const std::string& name : names) {
      const auto found = node->children_.find(name);
      node = found != node->children_.end() ? found->second.get() : nullptr;
      if (node == nullptr) break;
    }
    const std::string name = entry->GetName();
    if (node == nullptr || node->files_.count(name) == 0) {
      CountUnlisted(kind, 1);
    } else if (node->KindOf(name) != kind) {
      node->SetKind(name, kind);
      node->filesChanged_ = true;
    }
    return;
  }
  InvalidatedFilesTree* node = this;
  for (const std::string& name : names) {
    bool created = false;
    node = node->GetOrCreateChild(name, &created).get();
    // Only the node the call began on keeps its totals current, as IsFull needs them; those of the
    // folders in between wait for Recount.
    if (created) ++totalFolders_;
  }
  const std::string name = entry->GetName();
  if (node->files_.insert(name).second) {
    node->filesChanged_ = true;
    ++totalFiles_;
  }
  if (node->KindOf(name) != kind) {
    node->SetKind(name, kind);
    node->filesChanged_ = true;
  }
}

bool InvalidatedFilesTree::RemoveEntry(const SyncFileEntry* entry) {
  std::vector<std::string> names;
  if (!AncestorNames(entry, names)) return false;
  std::vector<InvalidatedFilesTree*> chain{this};
  for (const std::string& name : names) {
    const auto found = chain.back()->children_.find(name);
    if (found == chain.back()->children_.end()) return false;
    chain.push_back(found->second.get());
  }
  if (chain.back()->files_.erase(entry->GetName()) == 0) return false;
  chain.back()->kinds_.erase(entry->GetName());
  chain.back()->filesChanged_ = true;
  // After a Parse without a Recount the totals are still 0, and the check keeps them from
  // wrapping.
  if (totalFiles_ != 0) --totalFiles_;
  // Here chain[depth] is the folder names[depth - 1]. Emptied folders go from the deepest up,
  // stopping at the first that still holds something, so that no empty folder stays listed.
  for (size_t depth = names.size(); depth > 0 && chain[depth]->IsEmpty(); --depth) {
    chain[depth - 1]->children_.erase(names[depth - 1]);
    chain[depth - 1]->childrenChanged_ = true;
    if (totalFolders_ != 0) --totalFolders_;
  }
  return true;
}

void InvalidatedFilesTree::CountUnlisted(Kind kind, uint64_t count) {
  if (count == 0) return;
  if (unlistedKind_.has_value() && *unlistedKind_ != kind) unlistedMixed_ = true;
  unlistedKind_ = kind;
  unlisted_ += count;
  filesChanged_ = true;
}

// No kind stands for a mixture: 3 files without a kind come back as 3 changed ones with the mixed
// mark set.
void InvalidatedFilesTree::RestoreUnlisted(uint64_t count, std::optional<Kind> kind) {
  if (count == 0) return;
  CountUnlisted(kind.value_or(Kind::kChanged), count);
  if (!kind.has_value()) unlistedMixed_ = true;
}

void InvalidatedFilesTree::ForgetUnlisted() {
  if (unlisted_ == 0) return;
  if (--unlisted_ == 0) {
    unlistedKind_.reset();
    unlistedMixed_ = false;
  }
  filesChanged_ = true;
}

// Both trees need current totals, since taken is worked out from them. With limit 10, 8 used here
// and 5 new top-level files in other, room is 2; after the Recount the tree is full, taken is 2
// and 3 files are counted as unlisted.
void InvalidatedFilesTree::MergeFrom(const InvalidatedFilesTree& other) {
  if (other.unlistedMixed_) unlistedMixed_ = true;
  if (other.unlistedKind_.has_value()) CountUnlisted(*other.unlistedKind_, other.unlisted_);
  const uint64_t before = totalFiles_;
  // This also keeps the subtraction below from wrapping when the totals exceed the limit.
  if (!IsFull()) {
    uint64_t room =
        limit_ == 0 ? std::numeric_limits<uint64_t>::max() : limit_ - (totalFiles_ + totalFolders_);
    MergeWithRoom(other, room);
    Recount();
  }
  // What found no room is counted; with room left, a file of other not
  // taken was listed here already.
  const uint64_t taken = totalFiles_ - before;
  if (IsFull() && other.totalFiles_ > taken) {
    CountUnlisted(other.GetCommonKind(), other.totalFiles_ - taken);
    std::optional<Kind> common;
    if (!other.CollectKind(common)) unlistedMixed_ = true;
  }
}

// The recursion draws on a single room. Folders and files already here cost nothing, and such a
// file keeps the kind it has here.
void InvalidatedFilesTree::MergeWithRoom(const InvalidatedFilesTree& other, uint64_t& room) {
  for (const auto& [name, child] : other.children_) {
    if (room == 0) return;
    const auto found = children_.find(name);
    if (found != children_.end()) {
      found->second->MergeWithRoom(*child, room);
      continue;
    }
    // A folder new to this tree comes in whole for one unit of room, so the totals can end above
    // the limit. Cloning keeps the two trees from sharing nodes.
    children_.emplace(name, child->Clone());
    childrenChanged_ = true;
    --room;
  }
  for (const std::string& name : other.files_) {
    if (room == 0) return;
    if (!files_.insert(name).second) continue;
    SetKind(name, other.KindOf(name));
    filesChanged_ = true;
    --room;
  }
}

// Moves the file or folder at path out of this tree and returns it under new nodes for its
// ancestors: a/b/f comes back as a holding b holding f. The depth already walked is first. A
// folder missing on the way gives null quietly; a missing last name also logs an assertion.
InvalidatedFilesTree::Ptr InvalidatedFilesTree::ExtractPath(const PathVector& path, size_t first) {
  if (path.Size() <= first) return nullptr;
  const std::string name(path[first]);
  auto extracted = std::make_shared<InvalidatedFilesTree>();
  if (path.Size() - first == 1) {
    const auto child = children_.find(name);
    if (files_.erase(name) != 0) {
      filesChanged_ = true;
      // KindOf reads kinds_ and not files_, so the kind must be taken before the next line erases
      // it.
      extracted->SetKind(name, KindOf(name));
      kinds_.erase(name);
      extracted->files_.insert(name);
      extracted->filesChanged_ = true;
    } else if (child != children_.end()) {
      extracted->children_.emplace(name, child->second);
      extracted->childrenChanged_ = true;
      children_.erase(child);
      childrenChanged_ = true;
    } else {
      ASSERT_FAILED();
      return nullptr;
    }
  } else {
    const Ptr child = FindChild(name);
    if (child == nullptr) return nullptr;
    Ptr below = child->ExtractPath(path, first + 1);
    if (below == nullptr || below->GetTotalFiles() == 0) return nullptr;
    if (child->IsEmpty()) {
      children_.erase(name);
      childrenChanged_ = true;
    }
    extracted->children_.emplace(name, std::move(below));
    extracted->childrenChanged_ = true;
  }
  Recount();
  extracted->Recount();
  return extracted;
}

// A fresh child is empty, so the caller must put something in it or erase it again, as Parse does.
InvalidatedFilesTree::Ptr InvalidatedFilesTree::GetOrCreateChild(const std::string& name,
                                                                 bool* created) {
  auto [found, inserted] = children_.try_emplace(name);
  if (inserted) {
    found->second = std::make_shared<InvalidatedFilesTree>();
    childrenChanged_ = true;
  }
  if (created != nullptr) *created = inserted;
  return found->second;
}

InvalidatedFilesTree::Ptr InvalidatedFilesTree::FindChild(const std::string& name) const {
  const auto found = children_.find(name);
  return found != children_.end() ? found->second : nullptr;
}

// Gives the bare name without its folders, trying this node's own files first. An empty result
// means no file was found, and kind is then left as it was.
std::string InvalidatedFilesTree::GetFirstFileName(Kind* kind) const {
  if (!files_.empty()) {
    if (kind != nullptr) *kind = KindOf(*files_.begin());
    return *files_.begin();
  }
  for (const auto& [name, child] : children_) {
    std::string first = child->GetFirstFileName(kind);
    if (!first.empty()) return first;
  }
  return std::string();
}

InvalidatedFilesTree::Kind InvalidatedFilesTree::GetCommonKind() const {
  if (unlistedMixed_) return Kind::kChanged;
  // Starting from the unlisted kind lets counted files weigh in: if they are deleted, one listed
  // file of kind added turns the answer into changed.
  std::optional<Kind> common = unlistedKind_;
  return CollectKind(common) && common.has_value() ? *common : Kind::kChanged;
}

// The first kind met travels in common from folder to folder. After false it holds only a partial
// result.
bool InvalidatedFilesTree::CollectKind(std::optional<Kind>& common) const {
  for (const std::string& name : files_) {
    const Kind kind = KindOf(name);
    if (common.has_value() && *common != kind) return false;
    common = kind;
  }
  for (const auto& [name, child] : children_) {
    if (!child->CollectKind(common)) return false;
  }
  return true;
}
