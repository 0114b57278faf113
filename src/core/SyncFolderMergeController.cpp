/*
 * Sets up one folder merge with a peer and routes each merge message received to the handler for
 * its "m". A static table pairs message names with a role rule and a member coroutine, and the
 * same table answers which names belong to a merge. Construction captures the peer's identity and
 * the root hash at the start. After that, ProcessRequest checks the files controller, the name,
 * the sender rights and the role, in that order, before it awaits a handler. Refusals clear
 * keepGoing on the shared request, which ends the merge.
 */
#include "core/SyncFolderMergeController.h"

#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/HashProvider.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/ActivityScope.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs-monitor/JobActivityInfo.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencodedDict.h"
#include "util/PeerBytesDump.h"
#include "util/SenderRights.h"

namespace {

// Role rules of the dispatch table.
constexpr uint32_t kMasterOnly = 1;
constexpr uint32_t kSlaveOnly = 2;

// roleRule is tested bit by bit against the receiver's own role, and 0 lets both roles through.
// "get_root" carries kSlaveOnly, so an agent with isMaster_ set refuses it, while "files" carries
// 0 and is taken by either.
struct MergeHandlerEntry {
  uint32_t roleRule;
  SyncFolderMergeController::Task (SyncFolderMergeController::*handler)(
      SyncFolderMergeController::RequestPtr);
};

using MergeDispatchTable = std::unordered_map<std::string, MergeHandlerEntry>;

// Made on first use and kept for the process's lifetime; read on the core
// thread only.
const MergeDispatchTable& MergeDispatch() {
  using C = SyncFolderMergeController;
  // Keys are messages as received, so a request such as "get_nodes" is bound to the slave and its
  // answer "nodes" to the master. A new row also changes what IsMergeMessage and MergeMessageNames
  // report.
  static const MergeDispatchTable table = {
      {"get_root", {kSlaveOnly, &C::OnGetRoot}},
      {"root", {kMasterOnly, &C::OnRoot}},
      {"conv_table", {kSlaveOnly, &C::OnConvTable}},
      {"start_full_merge", {kMasterOnly, &C::OnStartFullMerge}},
      {"get_nodes", {kSlaveOnly, &C::OnGetNodes}},
      {"nodes", {kMasterOnly, &C::OnNodes}},
      {"get_files", {kSlaveOnly, &C::OnGetFiles}},
      {"files", {0, &C::OnFiles}},
      {"get_have_pieces", {kSlaveOnly, &C::OnGetHavePieces}},
      {"have_pieces", {0, &C::OnHavePieces}},
      {"get_files_next", {0, &C::OnGetFilesNext}},
      {"get_files2", {kSlaveOnly, &C::OnGetFiles2}},
  };
  return table;
}

std::string MergeLogPrefixOf(const ShareContext& share, const PeerID& remote) {
  char shortTag[8];
  snprintf(shortTag, sizeof(shortTag), "%04X", remote.ShortTag());
  // logTag is copied by pointer and length, so it needs no terminating zero.
  return "MC[" +
         std::string(reinterpret_cast<const char*>(share.logTag.data()), share.logTag.size()) +
         "] [" + shortTag + "]: ";
}

}  // namespace

// A true result promises only a table row; role and sender rights are tested later, in
// ProcessRequest.
bool SyncFolderMergeController::IsMergeMessage(const std::string& name) {
  return MergeDispatch().count(name) != 0;
}

// The order is that of an unordered map, so callers can't rely on it.
std::vector<std::string> SyncFolderMergeController::MergeMessageNames() {
  std::vector<std::string> names;
  for (const auto& [name, entry] : MergeDispatch()) names.push_back(name);
  return names;
}

// Members are initialized in the order the header declares them, not in the order listed here, so
// an initializer that reads another member must respect the header's order.
SyncFolderMergeController::SyncFolderMergeController(
    std::shared_ptr<TransferSettings> settings, std::weak_ptr<SyncFilesController> filesController,
    SyncFileEntryTree* tree, bool isMaster, std::shared_ptr<ShareContext> share,
    std::string folderPath, bool fullAvailability, ByteVector previousHavePiecesHash,
    std::shared_ptr<SyncPeer> peer)
    : settings_(std::move(settings)),
      isMaster_(isMaster),
      tree_(tree),
      filesController_(std::move(filesController)),
      peer_(std::move(peer)),
      folderPath_(std::move(folderPath)),
      previousHavePiecesHash_(std::move(previousHavePiecesHash)),
      fullAvailability_(fullAvailability),
      share_(std::move(share)) {
  // Reads go through peer_ because the peer parameter has already been moved from; the same holds
  // for share_ below.
  remoteVersion_ = peer_->GetPeerVersion();
  remotePeerId_ = peer_->GetPeerID();
  // Without a peer id storage the index stays 0.
  if (share_->peerIds != nullptr) remoteOwnerIndex_ = share_->peerIds->Add(remotePeerId_).first;
  // Stored as a copy, so it keeps the starting value for later comparison while the tree's own
  // hash may move on.
  startHash_ = OwnRootHash();
  treeHashLength_ = share_->treeHashLength;
  piecesHashLength_ = share_->GetHashProvider().GetDigestSize();
  peer_->SetFellBackToFullMerge(false);
  logPrefix_ = MergeLogPrefixOf(*share_, remotePeerId_);
  // The activity scope is optional, and both early returns leave it null. Setup that every merge
  // needs must therefore come before this point.
  const std::shared_ptr<SyncFilesController> controller = filesController_.lock();
  if (controller == nullptr) return;
  const std::shared_ptr<JobActivityMonitor> monitor = controller->jobActivityMonitor.lock();
  if (monitor == nullptr || !monitor->HasActivity()) return;
  activityScope_ = std::make_unique<ActivityScope>(JobActivityInfo::kMergingTree,
                                                   controller->jobActivityMonitor, folderPath_);
}

// Defined here because the header only forward-declares ActivityScope and SyncFileEntry, and
// destroying a unique_ptr needs the complete type.
SyncFolderMergeController::~SyncFolderMergeController() = default;

const ByteVector& SyncFolderMergeController::OwnRootHash() const {
  return tree_->CalcEntryTreeHash(false);
}

// Falls back to the global settings when the transfer supplied none.
int32_t SyncFolderMergeController::GetIntSetting(uint64_t index) const {
  return (settings_ != nullptr ? *settings_ : TransferSettings::Global()).GetInt(index);
}

void SyncFolderMergeController::MakeInitialRequest(BencodedDict& out) {
  WriteGetRoot(out);
  LogDebug(LogCategory::kMergeController, "%sgenerating initial request with root %B",
           logPrefix_.c_str(), &OwnRootHash());
}

std::shared_ptr<SyncFilesController> SyncFolderMergeController::LockFilesController(
    Request& request) {
  // The returned pointer keeps the controller alive for as long as the caller holds it. A
  // controller that still exists but has stopped is treated like one that is gone.
  std::shared_ptr<SyncFilesController> controller = filesController_.lock();
  if (controller != nullptr && !controller->IsStopped()) return controller;
  errorCode_ = SE_MC_HASH_CHANGED_DURING_MERGE;
  errorText_ = "Failed process message. Hash was changed during merge";
  request.keepGoing = false;
  return nullptr;
}

void SyncFolderMergeController::RejectBadMessage(Request& request) {
  const std::string name = request.message.AsDict().GetString("m");
  errorCode_ = SE_MC_INVALID_MESSAGE;
  errorText_ = name.empty() ? "Invalid message got from remote."
                            : "Failed to process message '" + name + "'.";
  LogMessage(LogCategory::kMergeController, "%sbad '%s' message", logPrefix_.c_str(), name.c_str());
  request.keepGoing = false;
}

// The request is taken by value so that the coroutine frame shares ownership of it across
// suspensions. Nothing here does the same for the merge object, which must outlive the coroutine.
QM_COROUTINE SyncFolderMergeController::Task SyncFolderMergeController::ProcessRequest(
    RequestPtr request) {
  // Only tests the controller: the lock is released at the end of this condition, so a handler
  // that needs the controller takes its own.
  if (LockFilesController(*request) == nullptr) co_return;
  const std::string name = request->message.AsDict().GetString("m");
  if (name.empty()) {
    RejectBadMessage(*request);
    co_return;
  }
  const MergeDispatchTable& table = MergeDispatch();
  const auto found = table.find(name);
  // A message without its row of who may send it is taken from no one.
  if (found == table.end() ||
      SenderRights::Find(SenderRights::Protocol::kPeerMessage, name) == nullptr) {
    errorCode_ = SE_MC_INVALID_MESSAGE;
    errorText_ = "Invalid message got from remote.";
    // A name of no message is the peer's text, of any length.
    if (name.size() <= PeerBytesDump::kShownBytes) {
      LogMessage(LogCategory::kMergeController, "%sgot unknown message '%s'", logPrefix_.c_str(),
                 name.c_str());
    } else {
      const PeerBytesDump shown(name.data(), name.size(), PeerBytesDump::Form::kText);
      LogMessage(LogCategory::kMergeController, "%sgot unknown message '%O'", logPrefix_.c_str(),
                 Obj(shown));
    }
    request->keepGoing = false;
    co_return;
  }
  // The reference stays valid while the handler is suspended, since the table is static and never
  // modified.
  const MergeHandlerEntry& entry = found->second;
  // A role mismatch ends the merge but leaves the error code and text untouched, unlike the
  // refusals above.
  if ((entry.roleRule & kSlaveOnly) != 0 && isMaster_) {
    LogMessage(LogCategory::kMergeController, "%smust be merge slave for %s", logPrefix_.c_str(),
               name.c_str());
    request->keepGoing = false;
    co_return;
  }
  if ((entry.roleRule & kMasterOnly) != 0 && !isMaster_) {
    LogMessage(LogCategory::kMergeController, "%smust be merge master for %s", logPrefix_.c_str(),
               name.c_str());
    request->keepGoing = false;
    co_return;
  }
  // keepGoing starts out false, so the merge continues only if the handler sets it.
  co_await (this->*entry.handler)(request);
}
