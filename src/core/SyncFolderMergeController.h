#pragma once

#include <coroutine>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "core/PeerVersion.h"
#include "core/SyncError.h"
#include "fs/FileEntryWeakPtr.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"

class ActivityScope;
class BencodedDict;
class BencodedList;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncFilesController;
class SyncPeer;
class TransferSettings;
struct ShareContext;

// One folder merge with one peer, on the peer message connection that
// carries it: its role (the master opened the connection and asks; the slave
// answers), what it knows of the remote tree and agent, the entries it has
// received, and its outcome, which the transfer reads when the merge ends.
// Every merge message received is answered by at most one message: the
// transfer wraps it in a Request, runs ProcessRequest (a coroutine that may
// suspend for a pass of the core loop) and, once it has finished, sends the
// response when it holds "m" and ends the merge unless keepGoing is set.
//
// The handlers live one file per group of messages: the root exchange and the
// availability check, the conversion tables, the node walk, the file exchange
// and the fast merge.
//
// Core thread only. Made and destroyed by the transfer.
class SyncFolderMergeController {
 public:
  using Task = CoTask::BaseTask<std::suspend_never>;
  static constexpr uint32_t kNoId = 0xFFFFFFFF;
  // A handler yields the thread once each time the request's step counter,
  // ANDed with this, is 0.
  static constexpr uint64_t kStepMask = 8191;

  // One received merge message, its answer and whether the merge goes on.
  // Made with std::make_shared by the transfer and shared with the handler
  // coroutine, which outlives no request it holds.
  struct Request {
    bool keepGoing = false;
    uint64_t stepCounter = 0;
    uint64_t stepMask = kStepMask;
    BencEntity message{BENC_DICT};
    BencEntity response{BENC_DICT};
  };
  using RequestPtr = std::shared_ptr<Request>;

  // A node the master still needs from the slave, gathered from one or more
  // "nodes" parts.
  struct PendingNode {
    BencEntity answer{BENC_DICT};
    // Children the slave still has to send; 0: complete.
    int32_t more = 0;
    // Children received so far, asked back as "from".
    int32_t received = 0;
    int64_t depth = 0;

    // False for a part without a "children" dictionary, which changes
    // nothing.
    bool AddPart(const BencodedDict& part);
    bool IsComplete() const { return more == 0; }
  };

  // What the entry sources of the "files" stream yield: an entry to send, or
  // null for a pause (the writer suspends for a pass and asks again).
  using FilesGenerator = CoUtil::Generator<SyncFileEntry*>;

  // Copies the peer's version and id, enters the id into the folder's
  // PeerIDStorage (its index is the column of the peer's conversion tables),
  // takes the root's tree hash and the hash lengths, clears the peer's
  // full_merge_started, and opens the activity scope when the files
  // controller's job activity monitor is active.
  SyncFolderMergeController(std::shared_ptr<TransferSettings> settings,
                            std::weak_ptr<SyncFilesController> filesController,
                            SyncFileEntryTree* tree, bool isMaster,
                            std::shared_ptr<ShareContext> share, std::string folderPath,
                            bool fullAvailability, ByteVector previousHavePiecesHash,
                            std::shared_ptr<SyncPeer> peer);
  ~SyncFolderMergeController();
  SyncFolderMergeController(const SyncFolderMergeController&) = delete;
  SyncFolderMergeController& operator=(const SyncFolderMergeController&) = delete;

  // Whether the transfer hands a message of this "m" to a merge.
  static bool IsMergeMessage(const std::string& name);
  // The "m" of every message the dispatch has a handler for.
  static std::vector<std::string> MergeMessageNames();

  // The master's first message ("get_root"), right after construction.
  void MakeInitialRequest(BencodedDict& out);
  // The dispatch: finds the handler of the message's "m" and awaits it.
  // Starts at once and may have finished when it returns.
  Task ProcessRequest(RequestPtr request);

  // ---- Results, read by the transfer when the merge ends
  SYNC_ERROR GetErrorCode() const { return errorCode_; }
  const std::string& GetErrorText() const { return errorText_; }
  const ByteVector& GetStartHash() const { return startHash_; }
  const ByteVector& GetRemoteHash() const { return remoteHash_; }
  int32_t GetAcceptedCount() const { return acceptedCount_; }
  const ByteVector& GetRemoteBitlist() const { return remoteBitlist_; }
  bool AreTreesEqual() const { return treesEqual_; }
  bool GotHavePieces() const { return gotHavePieces_; }
  bool IsMaster() const { return isMaster_; }
  bool HasActivityScope() const { return activityScope_ != nullptr; }
  // The remote entries the request that just ended received; the transfer
  // moves them out when the request has finished.
  std::vector<std::unique_ptr<SyncFileEntry>>& ReceivedEntries() { return receivedEntries_; }

  // ---- Set by the transfer
  void SetForceFullMerge(bool value) { forceFullMerge_ = value; }
  bool IsForceFullMerge() const { return forceFullMerge_; }
  bool IsFullAvailability() const { return fullAvailability_; }
  int32_t GetTimeDifference() const { return timeDifference_; }
  uint32_t GetRemoteOwnerIndex() const { return remoteOwnerIndex_; }
  const std::shared_ptr<SyncPeer>& GetPeer() const { return peer_; }
  // "MC[<folder tag>] [<peer short tag>]: ", the start of every line.
  const std::string& LogPrefix() const { return logPrefix_; }

  // ---- Shared by the handlers
  // A malformed message: SE_MC_INVALID_MESSAGE, the warning, keepGoing
  // cleared; the response stays as the handler left it.
  void RejectBadMessage(Request& request);
  // The files controller, locked; null (and the merge ended with
  // SE_MC_HASH_CHANGED_DURING_MERGE) when it is gone or stopped. The dispatch
  // asks before every message, a handler after each pause.
  std::shared_ptr<SyncFilesController> LockFilesController(Request& request);
  // Counts one step of a long handler: true when it should pause now
  // (co_await std::suspend_always{}, then LockFilesController again).
  static bool CountStep(Request& request) {
    return (++request.stepCounter & request.stepMask) == 0;
  }
  // The root's tree hash now (may be the pending marker).
  const ByteVector& OwnRootHash() const;
  // The setting's value in the transfer's settings chain.
  int32_t GetIntSetting(uint64_t index) const;
  // "owner_times": the tree's owner-time table in owner-index order.
  void WriteOwnerTimes(BencodedDict& out) const;

  // ---- Root exchange and availability check (slave: get_root,
  // get_have_pieces; master: root; either: have_pieces)
  void WriteGetRoot(BencodedDict& out);
  void WriteRoot(Request& request);
  void MeasureTimeDifference(const BencodedDict& message);
  bool IsTimeDifferenceExcessive();
  void WriteSettings(BencodedDict& out);
  bool CheckSettings(const BencodedDict& message);
  // The merge rule: true for a fast merge by owner times. Consumes the
  // peer's fallback_to_full_merge.
  bool UseFastMerge();
  Task OnGetRoot(RequestPtr request);
  Task OnRoot(RequestPtr request);
  Task OnGetHavePieces(RequestPtr request);
  Task OnHavePieces(RequestPtr request);

  // ---- Identifier conversion tables (slave: conv_table)
  void WriteIdentifierKeys(BencodedDict& out);
  bool CheckRemoteIdentifierKeys(Request& request);
  // Whether they wrote anything (the table holds ids from first on).
  bool WritePeerIds(BencodedDict& out, uint32_t first);
  bool WriteFsAcls(BencodedDict& out, uint32_t first);
  // The table entries made since the remote last received them; written
  // before the entries of every "files" message.
  void WriteNewIdentifiers(BencodedDict& out);
  bool ReceiveConvTable(Request& request);
  Task OnConvTable(RequestPtr request);

  // ---- Node walk (slave: get_nodes; master: nodes)
  void RequestRootNodes(BencodedDict& out);
  void WriteGetNodes(BencodedDict& out);
  Task OnGetNodes(RequestPtr request);
  Task OnNodes(RequestPtr request);

  // ---- File exchange (slave: get_files; either: files, get_files_next)
  void WriteGetFiles(BencodedDict& out);
  Task WriteFiles(RequestPtr request);
  Task OnGetFiles(RequestPtr request);
  Task OnFiles(RequestPtr request);
  Task OnGetFilesNext(RequestPtr request);
  // The master's next request after an exchange; nothing on the slave.
  Task SendNext(RequestPtr request);
  bool HasMoreWork() const;

  // ---- Fast merge by owner times (master: start_full_merge; slave:
  // get_files2)
  Task OnStartFullMerge(RequestPtr request);
  Task OnGetFiles2(RequestPtr request);
  // True when it started the node walk.
  bool DecideFullMerge(BencodedDict& out);
  // The master's last step when nothing else is left: its own newer entries,
  // else the hash decision.
  Task FastMergeStep(RequestPtr request);
  // The message's "owner_times" by local owner index; the first remote index
  // without a local one ends it.
  std::vector<uint64_t> ReadOwnerTimes(const BencodedDict& message) const;
  // Some a[i] is above b[i]; an index b lacks counts as 0.
  static bool HasNewerOwnerTimes(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

  // ---- Entry sources of the files stream
  FilesGenerator PathFilesGenerator(std::vector<std::string> paths);
  FilesGenerator EntryListGenerator(std::vector<FileEntryWeakPtr> entries);
  FilesGenerator SendFilesGenerator(std::vector<uint64_t> remoteOwnerTimes);

  // co_await PauseForTurn(request) gives up the thread for one pass of the
  // core loop; it answers false, the response emptied and the merge ended,
  // when the files controller is gone or stopped by then (the tree may be
  // too).
  struct PauseAwaiter {
    SyncFolderMergeController* controller;
    Request* request;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    bool await_resume() const;
  };
  PauseAwaiter PauseForTurn(Request& request) { return {this, &request}; }

 private:
  friend class SyncFolderMergeControllerTestAccess;

  // The availability check's guard: the tree changed since the merge began
  // (SE_MC_HASH_CHANGED_DURING_MERGE, keepGoing cleared).
  bool IsStartHashChanged(Request& request);
  // "have_pieces" with this agent's record for the remote's version; the
  // bits go only when the remote does not hold this hash already.
  void WriteHavePieces(BencodedDict& out, bool withPreviousHash,
                       const ByteVector& remotePreviousHash);
  // The two halves of ReceiveConvTable; false when the merge ends.
  bool ReceivePeerTable(Request& request);
  bool ReceiveAclTable(Request& request);
  struct TableKeyNames {
    const char* first;
    const char* hash;
    const char* list;
    // The table's name in the log line.
    const char* what;
  };
  // The first id, the digest and the list of a table's keys; null (a bad
  // message) when the list or the digest is missing.
  const BencodedList* ReadTableKeys(Request& request, const TableKeyNames& names, uint32_t& first,
                                    ByteVector& hash);
  // The received table checked against the remote's digest and saved; a
  // mismatch empties it and ends the merge (keepGoing cleared).
  bool VerifyAndSaveTable(Request& request, uint32_t row, const ByteVector& hash);

  std::shared_ptr<TransferSettings> settings_;
  const bool isMaster_;
  SyncFileEntryTree* tree_;
  std::weak_ptr<SyncFilesController> filesController_;
  std::shared_ptr<SyncPeer> peer_;
  ByteVector startHash_;
  ByteVector remoteHash_;
  // Node walk and file exchange state.
  std::vector<std::string> filesToRequest_;
  std::vector<std::string> pathsToSend_;
  int32_t acceptedCount_ = 0;
  std::vector<std::unique_ptr<SyncFileEntry>> receivedEntries_;
  // Held weakly: they wait across turns, and an entry removed meanwhile is
  // skipped.
  std::vector<FileEntryWeakPtr> entriesToSend_;
  FilesGenerator filesGenerator_;
  bool resumeRemoteFiles_ = false;
  // Ordered by byte-wise path comparison.
  std::map<std::string, PendingNode> pendingNodes_;
  // The remote's owner times by local owner index; empty when none held.
  std::vector<uint64_t> remoteOwnerTimes_;
  const std::string folderPath_;
  // Own wall-clock time minus the remote's, saturated to 32 bits.
  int32_t timeDifference_ = -1;
  bool timeDifferenceMeasured_ = false;
  ByteVector previousHavePiecesHash_;
  bool fullAvailability_;
  ByteVector remoteBitlist_;
  std::string errorText_;
  SYNC_ERROR errorCode_ = SE_NO_ERROR;
  std::shared_ptr<ShareContext> share_;
  bool treesEqual_ = false;
  bool forceFullMerge_ = false;
  PeerVersion remoteVersion_;
  PeerID remotePeerId_;
  uint32_t remoteOwnerIndex_ = 0;
  // This agent's highest peer-table and ACL-table ids the remote is known to
  // hold.
  uint32_t knownPeerId_ = kNoId;
  uint32_t knownAclId_ = kNoId;
  uint64_t treeHashLength_ = 0;
  uint64_t piecesHashLength_ = 0;
  bool gotHavePieces_ = false;
  std::unique_ptr<ActivityScope> activityScope_;
  std::string logPrefix_;
};
