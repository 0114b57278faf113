// The full merge's walk of differing nodes: the master asks for the hashes of
// a node and its children ("get_nodes"), the slave answers ("nodes"), and the
// master descends where a child's hash differs and queues file requests and
// sends where one side lacks a child.

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/PeerVersion.h"
#include "core/SyncFolderMergeController.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"

namespace {

// The path of a parent's child, then suffix ("", "//" or "*"); the root's
// children do not get a doubled "/".
std::string JoinChildPath(std::string_view parent, std::string_view name, std::string_view suffix) {
  std::string path(parent);
  // "/" and "a" with "//" give "/a//"; "/a" and "b" with "*" give "/a/b*".
  if (parent != "/") path += '/';
  path.append(name);
  path.append(suffix);
  return path;
}

// What a child adds to its parent's children hash: its leaf hash without
// children, else its tree hash.
ByteVector NodeWalkChildHash(const SyncFileEntry& child, const HashProvider& provider) {
  // OnGetNodes sends this hash and OnNodes compares it with its own, so both sides of a merge have
  // to derive it in the same way.
  if (child.GetChildren().IsEmpty()) {
    const auto [bytes, length] = child.GetLeafTreeHash(provider);
    return ByteVector(bytes, length);
  }
  return child.GetTreeHash(provider);
}

}  // namespace

// Gathers a node that arrives in several parts. The first part is kept whole, with the "file" hash
// that OnNodes compares; later parts add only their children. If 500 children come with "more" 200
// and then the other 200 without "more", received ends at 700 and more at 0. received doubles as
// the "from" of the next request, so it has to count what was taken.
bool SyncFolderMergeController::PendingNode::AddPart(const BencodedDict& part) {
  const BencEntity* children = part.Find("children");
  if (children == nullptr || !children->IsDict()) return false;
  more = part.GetInt("more", 0);
  const BencMap& childMap = children->GetMapUnchecked();
  if (received == 0) {
    answer = part.AsEntity();
    received = static_cast<int32_t>(childMap.size());
    return true;
  }
  BencEntity* gathered = answer.AsDict().Find("children");
  if (gathered == nullptr || !gathered->IsDict()) gathered = answer.AsDict().InsertDict("children");
  for (const auto& [name, hash] : childMap) {
    gathered->AsDict().InsertCopy(name, hash);
    ++received;
  }
  return true;
}

// Starts the walk at the root. The fell-back mark keeps OnFiles from asking for yet another full
// merge when it meets older files. The root's record must be in place before WriteGetNodes, which
// writes what pendingNodes_ holds.
void SyncFolderMergeController::RequestRootNodes(BencodedDict& out) {
  peer_->SetFellBackToFullMerge(true);
  fullAvailability_ = false;
  LogDebug(LogCategory::kMergeController, "%srequesting nodes for root", logPrefix_.c_str());
  pendingNodes_.emplace("/", PendingNode{});
  WriteGetNodes(out);
}

// Leaves the records in pendingNodes_: OnNodes removes one when its answer is complete, so a node
// that got no answer, or only a part, is asked for again.
void SyncFolderMergeController::WriteGetNodes(BencodedDict& out) {
  LogDebug(LogCategory::kMergeController, "%ssending get_nodes message", logPrefix_.c_str());
  out.InsertString("m", "get_nodes");
  BencEntity* paths = out.InsertList("paths");
  const int32_t limit = GetIntSetting(TransferSettings::kMergeMaxMessageRequests);
  if (pendingNodes_.empty()) return;

  std::vector<std::pair<const std::string*, const PendingNode*>> records;
  records.reserve(pendingNodes_.size());
  for (const auto& [path, node] : pendingNodes_) records.emplace_back(&path, &node);
  // Deepest nodes come first, so the walk finishes a branch before it widens: depths 1, 3, 2 are
  // asked as 3, 2, 1. The sort is stable, and the pointers hold because the map does not change in
  // this method.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.second->depth > b.second->depth; });
  const bool withFrom = PeerVersion::SupportsNodePaths(remoteVersion_);
  size_t count = records.size();
  // A limit of zero or less asks for all pending nodes at once.
  if (limit > 0) count = std::min(count, static_cast<size_t>(limit));
  for (size_t i = 0; i < count; ++i) {
    const auto& [path, node] = records[i];
    if (!withFrom) {
      BencEntity element;
      element.SetString(path->c_str(), path->size());
      paths->AsList().Append(std::move(element));
      continue;
    }
    BencEntity element(BENC_DICT);
    element.AsDict().InsertString("path", *path);
    // Left out while nothing was received; OnGetNodes then reads it as 0 and starts at the first
    // child.
    if (node->received != 0) element.AsDict().InsertInt("from", node->received);
    paths->AsList().Append(std::move(element));
  }
}

// Answers each asked path with the entry's own hash and a run of its children's hashes. An unknown
// path or an element of another type refuses the message; a path left out because the answer grew
// too long does not, since the master still has it pending.
QM_COROUTINE SyncFolderMergeController::Task SyncFolderMergeController::OnGetNodes(
    RequestPtr request) {
  // A table that breaks a rule was refused with its line.
  if (!ReceiveConvTable(*request)) {
    request->keepGoing = false;
    co_return;
  }
  peer_->SetFellBackToFullMerge(true);
  BencodedDict& response = request->response.AsDict();
  response.InsertString("m", "nodes");
  BencEntity* nodes = response.InsertDict("nodes");
  const BencEntity* paths = request->message.AsDict().Find("paths");
  if (paths == nullptr || !paths->IsList()) {
    RejectBadMessage(*request);
    co_return;
  }

  const int32_t maxNodes = GetIntSetting(TransferSettings::kMergeMaxMessageNodes);
  const bool withFrom = PeerVersion::SupportsNodePaths(remoteVersion_);
  const HashProvider& provider = share_->GetHashProvider();
  int64_t nodeCount = 0;
  for (const BencEntity& element : paths->GetVectorUnchecked()) {
    // A peer that cannot send "from" has no way to ask for the rest of a node, so it gets all the
    // children in one part.
    int64_t budget = withFrom ? maxNodes : INT32_MAX;
    std::string path;
    int64_t from = 0;
    if (element.IsString()) {
      path = element.GetString();
    } else if (element.IsDict()) {
      path = element.AsDict().GetString("path");
      from = element.AsDict().GetInt64("from", 0);
    } else {
      RejectBadMessage(*request);
      co_return;
    }
    // A negative start would index before the children.
    if (from < 0) {
      RejectBadMessage(*request);
      co_return;
    }
    SyncFileEntry* entry = tree_->FindEntryByPath(&tree_->GetRoot(), path);
    LogDebug(LogCategory::kMergeController, "%sprocessing get_nodes message for %s (from: %d)",
             logPrefix_.c_str(), path.c_str(),
             static_cast<int32_t>(std::min<int64_t>(from, INT32_MAX)));
    if (entry == nullptr) {
      LogMessage(LogCategory::kMergeController, "%sUnable to find entry for path \"%s\"",
                 logPrefix_.c_str(), path.c_str());
      RejectBadMessage(*request);
      co_return;
    }

    // A path asked twice in one message is answered once.
    if (nodes->AsDict().Find(path) != nullptr) continue;
    BencEntity* node = nodes->AsDict().InsertDict(path);
    SyncFileEntryTree::WriteHash(node->AsDict(), "file", entry->GetOwnTreeHashVector(),
                                 treeHashLength_);
    BencEntity* children = node->AsDict().InsertDict("children");
    const FileEntryArray& array = entry->GetChildren();
    const int64_t size = array.Size();
    int64_t index = from;
    // With 1200 children and a limit of 500, from 0 sends children 0 to 499 and "more" 700, from
    // 500 the next 500 and "more" 200, and from 1000 the last 200 without "more". A from past the
    // end sends no children and no "more".
    for (; index < size && budget >= 1; ++index, --budget, ++nodeCount) {
      const SyncFileEntry& child = *array.At(static_cast<uint32_t>(index));
      SyncFileEntryTree::WriteHash(children->AsDict(), child.GetNameCStr(),
                                   NodeWalkChildHash(child, provider), treeHashLength_);
    }
    node->AsDict().InsertInt64("offset", from);
    if (index < size) node->AsDict().InsertInt64("more", size - index);
    // This count runs over the whole message, while budget starts anew for each node, and it is
    // tested only after a node is written. With a limit of 500, a node of 500 children lets
    // another one follow; if that brings 500 more, the sum of 1000 ends the answer.
    if (nodeCount > maxNodes) {
      LogDebug(LogCategory::kMergeController, "%stoo many nodes to send %d, stopping at %s",
               logPrefix_.c_str(), static_cast<int32_t>(std::min<int64_t>(nodeCount, INT32_MAX)),
               path.c_str());
      break;
    }
  }
  request->keepGoing = true;
}

// Compares each completed node with the local entry and sorts the differences into three queues:
// filesToRequest_ for what is missing or differs here, pendingNodes_ for children to descend into,
// pathsToSend_ for what the remote lacks. Nothing is sent until all nodes of the message are read,
// when SendNext picks one queue.
QM_COROUTINE SyncFolderMergeController::Task SyncFolderMergeController::OnNodes(
    RequestPtr request) {
  const BencEntity* nodes = request->message.AsDict().Find("nodes");
  if (nodes == nullptr || !nodes->IsDict()) {
    RejectBadMessage(*request);
    co_return;
  }
  // The peer's ReadFileExchangePath has to understand this suffix as "entry and subtree", and so
  // does the local one when PathFilesGenerator reads pathsToSend_.
  const std::string_view suffix =
      PeerVersion::UsesDoubleSlashDirectoryRequest(remoteVersion_) ? "//" : "*";
  const HashProvider& provider = share_->GetHashProvider();

  for (const auto& [path, value] : nodes->GetMapUnchecked()) {
    auto pending = pendingNodes_.find(path);
    // Only nodes that were asked for and are still open are taken; any other path ends the merge
    // as a bad message.
    if (path.empty() || !value.IsDict() || pending == pendingNodes_.end()) {
      RejectBadMessage(*request);
      co_return;
    }
    PendingNode& record = pending->second;
    // Every part of a node carries its children: one without breaks the
    // walk's rule and ends the merge like any bad message.
    if (!record.AddPart(value.AsDict())) {
      RejectBadMessage(*request);
      co_return;
    }
    LogDebug(LogCategory::kMergeController, "%sprocessing nodes message for %s (%d/%d)",
             logPrefix_.c_str(), path.c_str(), record.received, record.more);
    if (!record.IsComplete()) continue;

    // The answer is moved out first because erase destroys record. path belongs to the message,
    // not to the erased record, and stays usable.
    const BencEntity answer = std::move(record.answer);
    pendingNodes_.erase(pending);
    SyncFileEntry* entry = tree_->FindEntryByPath(&tree_->GetRoot(), path);
    if (entry == nullptr) {
      RejectBadMessage(*request);
      co_return;
    }

    const ByteVector remoteOwn = answer.AsDict().GetBytes("file");
    if (!remoteOwn.empty() &&
        !SyncFileEntryTree::IsSameHash(remoteOwn, entry->GetOwnTreeHashVector())) {
      LogDebug(LogCategory::kMergeController, "%swill request files for %s", logPrefix_.c_str(),
               path.c_str());
      // For a path such as "/a" this asks for the entry alone, with no suffix to bring in its
      // children, which are compared one by one below.
      filesToRequest_.push_back(path);
    }

    const size_t depth = entry->GetDepth() + 1;
    // Holds views of the names inside answer, which therefore has to live, unchanged, until the
    // local children are checked against this set.
    std::set<std::string_view> seen;
    const BencEntity* remoteChildren = answer.AsDict().Find("children");
    if (remoteChildren != nullptr && remoteChildren->IsDict()) {
      for (const auto& [name, hash] : remoteChildren->GetMapUnchecked()) {
        if (name.empty()) {
          RejectBadMessage(*request);
          co_return;
        }
        seen.insert(name);
        const SyncFileEntry* child = entry->GetChildren().Find(name);
        if (child == nullptr) {
          std::string wanted = JoinChildPath(path, name, suffix);
          LogDebug(LogCategory::kMergeController, "%swill request files for %s", logPrefix_.c_str(),
                   wanted.c_str());
          filesToRequest_.push_back(std::move(wanted));
        } else {
          // A remote hash still being calculated never agrees.
          const std::string_view text = hash.IsString() ? hash.GetStringView() : std::string_view();
          const ByteVector remote(text.data(), text.size());
          const bool agree =
              remote == NodeWalkChildHash(*child, provider) && !tree_->IsOwnHash(remote);
          if (!agree) {
            std::string nodePath = JoinChildPath(path, name, "");
            LogDebug(LogCategory::kMergeController, "%swill request nodes for %s",
                     logPrefix_.c_str(), nodePath.c_str());
            PendingNode fresh;
            fresh.depth = static_cast<int64_t>(depth);
            pendingNodes_.emplace(std::move(nodePath), std::move(fresh));
          }
        }
        if (CountStep(*request)) {
          if (!co_await PauseForTurn(*request)) co_return;
          // The tree may have changed during the pause.
          entry = tree_->FindEntryByPath(&tree_->GetRoot(), path);
          if (entry == nullptr) {
            RejectBadMessage(*request);
            co_return;
          }
        }
      }
    }

    // Collected as strings before the first pause of the next loop: the tree may change while the
    // coroutine waits, and localChildren could then no longer be read.
    std::vector<std::string> unseen;
    const FileEntryArray& localChildren = entry->GetChildren();
    for (uint32_t i = 0; i < localChildren.Size(); ++i) {
      const std::string_view name = localChildren.At(i)->GetNameView();
      if (seen.count(name) == 0) unseen.push_back(JoinChildPath(path, name, suffix));
    }
    for (std::string& sendPath : unseen) {
      LogDebug(LogCategory::kMergeController, "%swill send files for %s", logPrefix_.c_str(),
               sendPath.c_str());
      pathsToSend_.push_back(std::move(sendPath));
      if (CountStep(*request) && !co_await PauseForTurn(*request)) co_return;
    }
  }

  co_await SendNext(request);
  request->keepGoing = true;
}
