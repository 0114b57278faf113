#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/SyncFolderMergeController.h"
#include "core/TransferSettings.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/PathVector.h"
#include "tests/core/SyncFolderMergeFixture.h"
#include "util/BencEntity.h"

// Merges whose entries change the trees: entries are put at paths (their
// folders made on the way), the entries a request received are placed in the
// receiving side's tree as the transfer hands them to its folder, and a whole
// merge can be played with that in between.
class MergeWalkFixture : public SyncFolderMergeFixture {
 public:
  explicit MergeWalkFixture(PeerVersion version = PeerVersion(4, 1, 0))
      : SyncFolderMergeFixture(version) {}

  static SyncFileEntry* FindAt(MergeSide& side, const std::string& path) {
    return side.tree->FindEntryByPath(&side.tree->GetRoot(), path);
  }

  // A created entry of the side's own agent at path, with its folders (also
  // its own); otime is raised above the agent's last one where needed.
  // content gives a file's hash bytes; 0 makes a folder.
  static SyncFileEntry* Put(MergeSide& side, const std::string& path, char content,
                            int64_t time = 100, uint64_t otime = 1,
                            uint32_t state = SyncFileEntry::kStateCreated) {
    const PathVector components = PathVector::FromString(path, '/');
    for (size_t length = 1; length < components.Size(); ++length) {
      const std::string folder = components.Join(length);
      if (FindAt(side, folder) == nullptr) Put(side, folder, 0, time, otime);
    }
    SyncFileEntry detached =
        content == 0 ? SyncFileEntry(*side.share, components, SyncFileEntry::kTypeFolder)
                     : SyncFileEntry(*side.share, components,
                                     ByteVector(std::string(32, content).data(), 32), 1, 100,
                                     SyncFileEntry::kTypeFile);
    detached.SetOwner(0);
    detached.SetState(state);
    detached.SetTime(time);
    detached.SetMTime(time);
    // Every change of an agent's own takes an otime above all before it.
    const std::vector<uint64_t>& owned = side.tree->GetOwnerOtimes();
    detached.SetOTime(std::max(otime, owned.empty() ? 1 : owned[0] + 1));
    return Place(side, detached);
  }

  // Marks the entry changed, as a local change that keeps its otime would.
  static void Touch(SyncFileEntry* entry) {
    entry->SetFlag(2, SyncFileEntry::kNeedToRecalcTreeHash | SyncFileEntry::kNeedToRecalcPiecesHash,
                   false);
    entry->MarkTreeHashStale();
  }

  // The entries the side's last request received, placed in its tree.
  static void Apply(MergeSide& side) {
    for (std::unique_ptr<SyncFileEntry>& entry : side.merge->ReceivedEntries()) {
      Place(side, *entry);
    }
    side.merge->ReceivedEntries().clear();
  }

  void SetBoth(TransferSettings::Key key, const char* text) {
    master_.Set(key, text);
    slave_.Set(key, text);
  }

  // A whole merge from fresh controllers, opened by first (the master), the
  // received entries applied after every message: the names in order, each
  // with its sender ("A:" for master_, "B:" for slave_, whatever their role
  // in this merge). messages_ keeps the messages.
  std::vector<std::string> Merge(bool slaveOpens = false, size_t limit = 100000,
                                 bool hashFirst = true) {
    MergeSide& first = slaveOpens ? slave_ : master_;
    MergeSide& second = slaveOpens ? master_ : slave_;
    if (hashFirst) {
      first.RootHash();
      second.RootHash();
    }
    first.Make(true);
    second.Make(false);
    messages_.clear();
    std::vector<std::string> names;
    BencEntity message(BENC_DICT);
    first.merge->MakeInitialRequest(message.AsDict());
    MergeSide* from = &first;
    auto label = [this](const MergeSide* side) { return side == &master_ ? "A:" : "B:"; };
    while (names.size() < limit) {
      names.push_back(label(from) + Name(message));
      messages_.push_back(message);
      MergeSide* to = from == &first ? &second : &first;
      const SyncFolderMergeController::RequestPtr request = Deliver(*to->merge, message);
      Apply(*to);
      if (request->response.AsDict().Find("m") == nullptr) break;
      message = std::move(request->response);
      from = to;
      if (!request->keepGoing) {
        names.push_back(label(from) + Name(message) + " (last)");
        messages_.push_back(message);
        MergeSide* last = from == &first ? &second : &first;
        Deliver(*last->merge, message);
        Apply(*last);
        break;
      }
    }
    return names;
  }

  // Runs one message through the side's dispatch like Deliver, and calls
  // atPause (when given) at the handler's first pause; passes counts the
  // resumptions the handler needed.
  static SyncFolderMergeController::RequestPtr DeliverPaced(
      MergeSide& side, const BencEntity& message, uint64_t* passes,
      const std::function<void()>& atPause = nullptr) {
    auto request = std::make_shared<SyncFolderMergeController::Request>();
    request->message = message;
    SyncFolderMergeController::Task task = side.merge->ProcessRequest(request);
    uint64_t count = 0;
    for (; !task.IsDone(); ++count) {
      if (count == 0 && atPause) atPause();
      task.ResumeInnermost();
    }
    if (passes != nullptr) *passes = count;
    return request;
  }

  // The paths of the entries a "files" message carries, in order, in either
  // form; side is the one that sent it.
  std::vector<std::string> FilePaths(const BencEntity& message, MergeSide& sender) {
    MergeSide& receiver = &sender == &master_ ? slave_ : master_;
    std::vector<std::string> paths;
    // Owners are read through the sender's column, which a merge makes.
    receiver.share->peerIds->Add(sender.id);
    const BencEntity* files = message.AsDict().Find("files");
    if (files == nullptr || !files->IsList()) return paths;
    for (const BencEntity& element : files->GetVectorUnchecked()) {
      SyncFileEntry entry;
      if (element.IsString()) {
        const std::string_view bytes = element.GetStringView();
        entry =
            SyncFileEntry::FromNet(*receiver.share, reinterpret_cast<const uint8_t*>(bytes.data()),
                                   bytes.size(), sender.id, nullptr);
      } else {
        BencEntity copy = element;
        entry = SyncFileEntry::FromBencode(*receiver.share, copy);
      }
      const SyncFileEntryRootDescriptor* descriptor = entry.GetRootDescriptor();
      paths.push_back(descriptor != nullptr ? descriptor->path.Join(0, '/') : "?");
    }
    return paths;
  }

  std::vector<BencEntity> messages_;

 private:
  static SyncFileEntry* Place(MergeSide& side, const SyncFileEntry& detached) {
    SyncFileEntry* entry = side.tree->InsertEntryCopy(detached);
    EXPECT_NE(entry, nullptr);
    if (entry == nullptr) return nullptr;
    // A copy comes marked stale, which keeps its ancestors from being marked:
    // marked again through them.
    Touch(entry);
    side.tree->UpdateOwnerTime(entry);
    return entry;
  }
};
