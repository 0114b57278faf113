// A reader's merge messages at a reader's folder: every message of the merge
// a party holding the read-only secret may send, sent to a folder that holds
// the same secret and the writer's public key with file signing off (as by
// default), over the folder's merge connection, its entries taken as far as
// the agent takes them: the signature check on the worker pool, then the
// folder's own entry jobs on its disk and archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerMessageConnection.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/FileEntryIterators.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/PathVector.h"
#include "logging/LogCategory.h"
#include "net/DataPipeMessageThread.h"
#include "net/InProcPool.h"
#include "support/ControllerOnPools.h"
#include "support/InProcPeerTunnel.h"
#include "support/LogCapture.h"
#include "support/PeerMessageRecorder.h"
#include "support/TempFolder.h"
#include "support/TestTransfer.h"
#include "support/WaitFor.h"
#include "util/BencodedDict.h"
#include "util/SenderRights.h"
#include "util/posix/PosixUtil.h"

namespace {

PeerID ReaderMergePeerId(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x52, 0x4D};
  bytes[18] = 0xD0;
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// The pairs of the folder's tunnel, whose sockets run on the core thread
// that runs by itself; the far end of the last pair waits for the test.
class ReaderMergeTunnel : public InProcPeerTunnel {
 public:
  ReaderMergeTunnel(const PeerID& local, const PeerID& remote) : InProcPeerTunnel(local, remote) {
    threadConfig_ = &DataPipeMessageThreadConfig::Default();
  }
  // Core thread.
  PeerMessageConnection::SocketPtr TakeFarEnd() { return std::move(incomingSocket_); }
  bool WaitPipesGone() {
    return WaitFor([&] { return pool_->PipeCount() == 0; });
  }
};

class ReaderMergeTransfer : public TestTransfer {
 public:
  explicit ReaderMergeTransfer(ReaderMergeTunnel* tunnel)
      : TestTransfer(kSyncFolder, 1, 0), tunnel_(tunnel) {}
  bool ConnectTunnelForPeer(SyncPeer*, TunnelSocketFactory factory, TunnelCommand) override {
    return tunnel_->BuildPair(factory);
  }

 private:
  ReaderMergeTunnel* tunnel_;
};

// Who sends the entries of a "files" message, and what.
enum class ReaderMergeSender {
  kReader,                    // a reader's own change: nobody signed it
  kReaderChangingTheWriters,  // the writer's entry, changed after the writer signed it
  kWriter,                    // the writer's entry as it signed it, passed on by the reader
};

// What a reader's entries do, in a "files" message of their own (one refused
// entry drops its whole batch).
enum class ReaderMergeChange {
  kNone,
  kNewFile,
  kNewFolder,
  kChanged,
  kDeleted,
  kRenamed,
  kDeletedFolder,
  // The writer's signed change and a reader's of the same path, in either
  // order.
  kTwiceWritersFirst,
  kTwiceReadersFirst,
  // A rename whose one half the writer signed.
  kRenamedOnlyNewSigned,
  kRenamedOnlyOldSigned,
  // The writer's signature over another path, another owner.
  kWritersSignatureOnOtherPath,
  kWritersSignatureOtherOwner,
  // The writer's signed deletion beside a reader's change.
  kWritersBesideReaders
};

// Which side opened the merge: the reader (this folder answers as the
// merge's slave) or this folder (the reader answers its master).
enum class ReaderMergeOpener { kReader, kFolder };

struct ReaderMessage {
  std::string what;
  std::string row;
  ReaderMergeOpener opener = ReaderMergeOpener::kReader;
  ReaderMergeChange change = ReaderMergeChange::kNone;
  ReaderMergeSender sender = ReaderMergeSender::kReader;
  // Sent without the merge's opening: the folder may refuse it as out of
  // turn, but takes nothing.
  bool outOfTurn = false;
  // The path a "bad_signature" report names, and whether the folder holds
  // its entry unsigned (as taken before it had the writer's public key).
  std::string reported = {};
  bool heldUnsigned = false;
};

void PrintTo(const ReaderMessage& message, std::ostream* out) {
  *out << message.what;
}

// A message per merge row of the sender-rights table, each as a reader
// sends it; the entry-carrying row once per kind of change, from both sides
// of the merge, and with the writer's entry passed on and changed.
std::vector<ReaderMessage> ReaderMessages() {
  std::vector<ReaderMessage> messages;
  for (const SenderRights::Row& row : SenderRights::kRows) {
    if (row.protocol == SenderRights::Protocol::kPeerMessage && row.name == "bad_signature") {
      for (const bool unsigned_ : {false, true}) {
        ReaderMessage report{
            unsigned_ ? "bad_signature_HeldUnsigned" : "bad_signature_WritersEntry",
            std::string(row.name)};
        report.reported = unsigned_ ? "held.txt" : "one.txt";
        report.heldUnsigned = unsigned_;
        messages.push_back(std::move(report));
      }
      continue;
    }
    if (row.protocol != SenderRights::Protocol::kPeerMessage ||
        row.checkedBy != "BaseTransfer::OnMergeMessage") {
      continue;
    }
    const std::string name(row.name);
    const bool masterOnly = name == "root" || name == "start_full_merge" || name == "nodes";
    if (name != "files") {
      messages.push_back(
          {name, name, masterOnly ? ReaderMergeOpener::kFolder : ReaderMergeOpener::kReader});
      continue;
    }
    const std::pair<const char*, ReaderMergeChange> changes[] = {
        {"NewFile", ReaderMergeChange::kNewFile},
        {"NewFolder", ReaderMergeChange::kNewFolder},
        {"Changed", ReaderMergeChange::kChanged},
        {"Deleted", ReaderMergeChange::kDeleted},
        {"Renamed", ReaderMergeChange::kRenamed},
        {"DeletedFolder", ReaderMergeChange::kDeletedFolder},
    };
    for (const ReaderMergeOpener opener :
         {ReaderMergeOpener::kReader, ReaderMergeOpener::kFolder}) {
      const std::string side = opener == ReaderMergeOpener::kReader ? "_pushed_" : "_answered_";
      for (const auto& [label, change] : changes) {
        messages.push_back({name + side + label, name, opener, change, ReaderMergeSender::kReader});
      }
      messages.push_back({name + side + "WritersDeletionChanged", name, opener,
                          ReaderMergeChange::kDeleted,
                          ReaderMergeSender::kReaderChangingTheWriters});
      messages.push_back({name + side + "WritersDeletion", name, opener,
                          ReaderMergeChange::kDeleted, ReaderMergeSender::kWriter});
      const std::pair<const char*, ReaderMergeChange> mixed[] = {
          {"TwiceWritersFirst", ReaderMergeChange::kTwiceWritersFirst},
          {"TwiceReadersFirst", ReaderMergeChange::kTwiceReadersFirst},
          {"RenamedOnlyNewSigned", ReaderMergeChange::kRenamedOnlyNewSigned},
          {"RenamedOnlyOldSigned", ReaderMergeChange::kRenamedOnlyOldSigned},
          {"WritersSignatureOnOtherPath", ReaderMergeChange::kWritersSignatureOnOtherPath},
          {"WritersSignatureOtherOwner", ReaderMergeChange::kWritersSignatureOtherOwner},
          {"WritersBesideReaders", ReaderMergeChange::kWritersBesideReaders},
      };
      for (const auto& [label, change] : mixed) {
        messages.push_back({name + side + label, name, opener, change,
                            ReaderMergeSender::kReaderChangingTheWriters});
      }
      for (const auto& [label, change] : changes) {
        messages.push_back({name + side + "OutOfTurn" + label, name, opener, change,
                            ReaderMergeSender::kReader, true});
      }
    }
  }
  return messages;
}

// The folder's answer to a row's message in the exchange the test plays: the
// merge's next step; empty where the merge ends there.
std::string FolderAnswer(const std::string& row) {
  if (row == "get_root") return "root";
  if (row == "root") return "conv_table";
  if (row == "conv_table") return "start_full_merge";
  if (row == "start_full_merge") return "get_files2";
  if (row == "get_nodes") return "nodes";
  if (row == "nodes") return "get_files";
  if (row == "get_files" || row == "get_files2") return "files";
  if (row == "get_have_pieces") return "have_pieces";
  return "";
}

// What a folder holds, as text: its disk beneath the root (its archive
// included), and its tree's entries, root hash and owner times.
struct ReaderMergeState {
  std::string disk;
  std::string tree;
};

std::string ReaderMergeDiskText(const std::string& root) {
  std::vector<std::string> lines;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    struct stat status {};
    if (lstat(item.path().c_str(), &status) != 0) continue;
    std::string line = item.path().string().substr(root.size()) + " " +
                       std::to_string(status.st_mode) + " " +
                       std::to_string(static_cast<int64_t>(status.st_mtime));
    if (S_ISREG(status.st_mode)) {
      std::ifstream in(item.path());
      line += " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class SyncFolderReaderMergeTest : public ::testing::TestWithParam<ReaderMessage> {
 protected:
  void SetUp() override {
    UpdateCachedClocks();
    SyncMessageThread::Instance().SetStopFlag(false);
    pools_ = std::make_unique<ControllerOnPools>();
    ASSERT_EQ(chmod(folder_.Path().c_str(), 0755), 0);
    root_ = RealPath(folder_.Path().c_str(), false);
    ASSERT_NE(writer_, nullptr);
    ASSERT_TRUE(readerKey_ != nullptr && ownKey_ != nullptr);
    for (const std::shared_ptr<FolderKey>& key : {readerKey_, ownKey_}) {
      ASSERT_TRUE(key->GetSecret()->SetPublicKey(writer_->GetSecret()->GetPublicKey()));
      ASSERT_FALSE(key->GetSecret()->HasSigningKey());
    }
    writer_->SetPeerID(kWriterId);
    readerKey_->SetPeerID(kReaderId);
    ownKey_->SetPeerID(kOwnId);
    ASSERT_EQ(mkdir((root_ + "/.sync").c_str(), 0755), 0);
    for (const char* path : {"one.txt", "two.txt", "dir/three.txt", "dir/four.txt"}) {
      std::filesystem::create_directories(std::filesystem::path(root_ + "/" + path).parent_path());
      std::ofstream(root_ + "/" + path) << "bytes of " << path;
    }
    OnCore([&] { SetUpFolder(); });
  }
  void TearDown() override {
    EXPECT_TRUE(WaitIdle());
    OnCore([&] {
      CloseConnections();
      if (transfer_ != nullptr) transfer_->Shutdown();
      transfer_.reset();
    });
    EXPECT_TRUE(tunnel_.WaitPipesGone());
    OnCore([&] { pools_->Controller().strategy.reset(); });
    pools_.reset();
  }

  SyncFilesController& Folder() { return pools_->Controller(); }
  ShareContext& Share() { return Folder().GetShare(); }
  void OnCore(const std::function<void()>& fn) { ASSERT_TRUE(pools_->OnCore(fn)); }

  // The folder as a reader's agent makes it: the read-only secret with the
  // writer's public key, file signing off, the strategy its secret chooses
  // with its archive, and the files the writer made, on disk and signed.
  void SetUpFolder() {
    // The reader's own table of owners: itself first, then the writer.
    readerShare_.SetFolderKey(readerKey_, nullptr);
    readerShare_.peerIds->Add(kWriterId);
    transfer_ = std::make_unique<ReaderMergeTransfer>(&tunnel_);
    SyncFilesController& c = Folder();
    c.SetRootPath(root_);
    ShareContext& share = c.GetShare();
    share.bridge = std::make_shared<FSBridgeImpl>(root_);
    share.SetFolderKey(ownKey_, c.settings);
    share.signFiles = 0;
    share.serviceFolderPath = root_ + "/.sync";
    ASSERT_TRUE(
        c.settings->SetValueFromText(TransferSettings::kPrioritizeInitialIndexing, "false"));
    c.InitEntryTrees(c.GetSharePtr(), '/');
    c.InstallFirstStrategy();
    ASSERT_NE(c.trashFolder, nullptr);
    c.initialized = true;
    c.InitTasks();
    for (const char* path : {"dir", "one.txt", "two.txt", "dir/three.txt", "dir/four.txt"}) {
      AddLocal(path);
    }
    ReaderMergeTransfer& transfer = *transfer_;
    transfer.settings = c.settings;
    transfer.folderKey = ownKey_;
    transfer.filesController = pools_->Shared();
    bool announce = false;
    peer_ = transfer.AddOrUpdatePeer(kReaderId, std::nullopt, SockAddr::FromIPv4(0x7F000001, 4000),
                                     TRANSPORT::TCP, PeerVersion(4, 1, 0), ByteVector(),
                                     SyncPeer::kStoredPeer, announce);
    ASSERT_NE(peer_, nullptr);
  }
  // The writer's entry for what the disk holds at path, as a scan of the
  // writer's change left it here. Core thread.
  void AddLocal(const std::string& path, bool sign = true) {
    ShareContext& share = Share();
    const SyncFileInfo info = share.bridge->CreateFileInfo(root_ + "/" + path);
    const bool folder = info.GetEntryType() == SyncFileInfo::kTypeFolder;
    const uint64_t size = folder ? 0 : info.GetSize();
    SyncFileEntry detached =
        folder ? SyncFileEntry(share, PathVector::FromString(path, '/'), SyncFileEntry::kTypeFolder)
               : SyncFileEntry(share, PathVector::FromString(path, '/'), Hash('l'), 1, size,
                               SyncFileEntry::kTypeFile);
    detached.SetMTime(info.GetMTime());
    detached.SetTime(CachedWallClockSeconds() - 1000);
    detached.SetOTime(5);
    detached.SetOwnerPeerID(kWriterId, share);
    detached.SetSelectedForDownload(true);
    detached.SetFlag(1, SyncFileEntry::kExists, true);
    detached.SetHavePieces(folder ? 0 : 1);
    detached.SetPVInfo(PVInfo::FromFileInfo(info, share), share);
    if (sign) {
      ASSERT_TRUE(writer_->SignEntry(detached, share, share.GetHashingMode(), false));
    }
    SyncFileEntry* added = Folder().GetTree().InsertEntryCopy(detached);
    ASSERT_NE(added, nullptr) << path;
    Folder().GetTree().UpdateOwnerTime(added);
  }
  static ByteVector Hash(char fill) { return ByteVector(std::string(32, fill).data(), 32); }

  // Without the entry at skip, and then without the root hash either.
  ReaderMergeState State(const std::string& skip = "") {
    ReaderMergeState state;
    state.disk = ReaderMergeDiskText(root_);
    OnCore([&] {
      SyncFileEntryTree& tree = Folder().GetTree();
      std::ostringstream text;
      const ByteVector& hash = tree.CalcEntryTreeHash(true);
      if (skip.empty()) text << "root " << std::string(hash.begin(), hash.end()) << "\n";
      text << "owner times";
      for (const uint64_t otime : tree.GetOwnerOtimes()) text << " " << otime;
      text << "\n";
      for (SyncFileEntry::d_iterator it(&tree.GetRoot()); it.Current() != nullptr; it.Next()) {
        if (!skip.empty() && it.Current()->GetPath('/') == skip) continue;
        BencEntity dict(BENC_DICT);
        it.Current()->SerializeToBencode(dict, Share());
        const ByteVector bytes = dict.AsDict().Serialize();
        text << it.Current()->GetPath('/') << " " << std::string(bytes.begin(), bytes.end())
             << "\n";
      }
      state.tree = text.str();
    });
    return state;
  }
  bool Idle() {
    bool idle = false;
    OnCore([&] {
      SyncFilesController& c = Folder();
      idle = transfer_->GetMergeController().IsIdle() && c.IsIdle() &&
             c.GetRemoteFilesQueueLength() == 0 && c.liveEntryJobs == 0;
    });
    return idle;
  }
  bool WaitIdle() {
    return WaitFor([&] { return Idle(); });
  }
  void CloseConnections() {
    for (const std::shared_ptr<PeerMessageConnection>& connection : connections_) {
      connection->Close();
    }
    connections_.clear();
    if (peer_ != nullptr) peer_->StateSyncConnection().reset();
  }

  // The reader's table of owners, as its messages carry it.
  void WithReaderTable(BencodedDict& out) {
    out.InsertInt64("first_peer_id", 0);
    out.InsertByteVector("my_peers_hash", readerShare_.peerIds->GetTableInfo().second);
    BencodedList& ids = out.InsertList("peer_ids")->AsList();
    for (const PeerID* id : readerShare_.peerIds->GetIdsFrom(0)) {
      ids.AppendBytes(ByteVector(id->data(), PeerID::kSize));
    }
  }
  // The reader's entry at path: newer than this folder's, owned by who
  // made it; a deletion keeps the content it deletes.
  SyncFileEntry ReaderEntry(const std::string& path, uint32_t type, char content,
                            const PeerID& owner, uint32_t state = SyncFileEntry::kStateCreated) {
    const PathVector components = PathVector::FromString(path, '/');
    SyncFileEntry entry = type == SyncFileEntry::kTypeFolder
                              ? SyncFileEntry(readerShare_, components, SyncFileEntry::kTypeFolder)
                              : SyncFileEntry(readerShare_, components, Hash(content), 1, 12, type);
    entry.SetMTime(1700000000);
    entry.SetTime(CachedWallClockSeconds() + 1000);
    entry.SetOTime(90);
    entry.SetOwnerPeerID(owner, readerShare_);
    entry.SetState(state);
    return entry;
  }
  // The entries of a "files" message for change, signed as sender says.
  SyncFileEntry WritersEntry(SyncFileEntry entry) {
    EXPECT_TRUE(writer_->SignEntry(entry, readerShare_, 2, false));
    return entry;
  }
  // A batch of the writer's signed entries and a reader's, or the writer's
  // signature on what it did not sign; empty for the other changes.
  std::vector<SyncFileEntry> MixedEntries(ReaderMergeChange change) {
    const uint32_t file = SyncFileEntry::kTypeFile;
    const uint32_t deleted = SyncFileEntry::kStateDeleted;
    std::vector<SyncFileEntry> entries;
    switch (change) {
      case ReaderMergeChange::kTwiceWritersFirst:
      case ReaderMergeChange::kTwiceReadersFirst:
        entries.push_back(WritersEntry(ReaderEntry("one.txt", file, 'w', kWriterId)));
        entries.push_back(ReaderEntry("one.txt", file, 'c', kReaderId));
        if (change == ReaderMergeChange::kTwiceReadersFirst) std::swap(entries[0], entries[1]);
        break;
      case ReaderMergeChange::kRenamedOnlyNewSigned:
      case ReaderMergeChange::kRenamedOnlyOldSigned: {
        const bool newSigned = change == ReaderMergeChange::kRenamedOnlyNewSigned;
        const PeerID& oldOwner = newSigned ? kReaderId : kWriterId;
        const PeerID& newOwner = newSigned ? kWriterId : kReaderId;
        SyncFileEntry old = ReaderEntry("dir/three.txt", file, 'l', oldOwner, deleted);
        SyncFileEntry moved = ReaderEntry("dir/renamed.txt", file, 'l', newOwner);
        moved.SetRenameInfo(PeerIDStorage::ShortIdOf(newOwner), 90);
        entries.push_back(newSigned ? std::move(old) : WritersEntry(std::move(old)));
        entries.push_back(newSigned ? WritersEntry(std::move(moved)) : std::move(moved));
        break;
      }
      case ReaderMergeChange::kWritersSignatureOnOtherPath: {
        const SyncFileEntry signedOne = WritersEntry(ReaderEntry("one.txt", file, 'p', kWriterId));
        SyncFileEntry planted = ReaderEntry("planted.sh", file, 'p', kWriterId);
        EXPECT_TRUE(planted.SetSignature(signedOne.GetSignature()));
        entries.push_back(std::move(planted));
        break;
      }
      case ReaderMergeChange::kWritersSignatureOtherOwner: {
        SyncFileEntry changed = WritersEntry(ReaderEntry("one.txt", file, 'c', kWriterId));
        changed.SetOwnerPeerID(kReaderId, readerShare_);
        entries.push_back(std::move(changed));
        break;
      }
      case ReaderMergeChange::kWritersBesideReaders:
        entries.push_back(WritersEntry(ReaderEntry("two.txt", file, 'l', kWriterId, deleted)));
        entries.push_back(ReaderEntry("one.txt", file, 'c', kReaderId));
        break;
      default:
        break;
    }
    return entries;
  }
  std::vector<SyncFileEntry> Entries(ReaderMergeChange change, ReaderMergeSender sender) {
    const PeerID& owner = sender == ReaderMergeSender::kReader ? kReaderId : kWriterId;
    std::vector<SyncFileEntry> entries = MixedEntries(change);
    if (!entries.empty()) return entries;
    switch (change) {
      case ReaderMergeChange::kNone:
        break;
      case ReaderMergeChange::kNewFile:
        entries.push_back(ReaderEntry("planted.sh", SyncFileEntry::kTypeFile, 'p', owner));
        break;
      case ReaderMergeChange::kNewFolder:
        entries.push_back(ReaderEntry("planted", SyncFileEntry::kTypeFolder, 0, owner));
        break;
      case ReaderMergeChange::kChanged:
        entries.push_back(ReaderEntry("one.txt", SyncFileEntry::kTypeFile, 'c', owner));
        break;
      case ReaderMergeChange::kDeleted:
        entries.push_back(ReaderEntry("two.txt", SyncFileEntry::kTypeFile, 'l', owner,
                                      SyncFileEntry::kStateDeleted));
        break;
      case ReaderMergeChange::kRenamed: {
        entries.push_back(ReaderEntry("dir/three.txt", SyncFileEntry::kTypeFile, 'l', owner,
                                      SyncFileEntry::kStateDeleted));
        SyncFileEntry moved = ReaderEntry("dir/renamed.txt", SyncFileEntry::kTypeFile, 'l', owner);
        moved.SetRenameInfo(PeerIDStorage::ShortIdOf(owner), 90);
        entries.push_back(std::move(moved));
        break;
      }
      case ReaderMergeChange::kDeletedFolder:
        for (const char* path : {"dir/three.txt", "dir/four.txt"}) {
          entries.push_back(ReaderEntry(path, SyncFileEntry::kTypeFile, 'l', owner,
                                        SyncFileEntry::kStateDeleted));
        }
        entries.push_back(
            ReaderEntry("dir", SyncFileEntry::kTypeFolder, 0, owner, SyncFileEntry::kStateDeleted));
        break;
      default:
        break;
    }
    for (SyncFileEntry& entry : entries) {
      if (sender == ReaderMergeSender::kReader) {
        EXPECT_FALSE(readerKey_->SignEntry(entry, readerShare_, 2, false)) << "a reader signs";
        continue;
      }
      EXPECT_TRUE(writer_->SignEntry(entry, readerShare_, 2, false));
      if (sender == ReaderMergeSender::kReaderChangingTheWriters)
        entry.SetTime(entry.GetTime() + 1);
    }
    return entries;
  }
  BencEntity Files(ReaderMergeChange change, ReaderMergeSender sender) {
    BencEntity message(BENC_DICT);
    message.AsDict().InsertString("m", "files");
    WithReaderTable(message.AsDict());
    BencodedList& list = message.AsDict().InsertList("files")->AsList();
    for (const SyncFileEntry& entry : Entries(change, sender)) {
      ByteVector bytes;
      entry.SerializeToNet(bytes);
      list.AppendBytes(bytes);
    }
    return message;
  }
  // The reader's root: its tree is not this folder's.
  BencEntity Root(int64_t yourTime) {
    BencEntity message(BENC_DICT);
    message.AsDict().InsertString("m", "root");
    message.AsDict().InsertByteVector("hash", Hash('r'));
    message.AsDict().InsertInt64("time", CachedWallClockSeconds());
    message.AsDict().InsertInt64("your_time", yourTime);
    WithReaderTable(message.AsDict());
    return message;
  }
  BencEntity GetRoot() {
    BencEntity message(BENC_DICT);
    message.AsDict().InsertString("m", "get_root");
    message.AsDict().InsertByteVector("hash", Hash('r'));
    message.AsDict().InsertInt64("time", CachedWallClockSeconds());
    message.AsDict().InsertInt("force_full_merge", 0);
    return message;
  }
  // The reader's owner times (its own index first): newer than this
  // folder's for the writer and the reader.
  static void WithOwnerTimes(BencodedDict& out) {
    BencodedList& list = out.InsertList("owner_times")->AsList();
    list.AppendInt64(90);
    list.AppendInt64(90);
  }
  static BencEntity Named(const char* name) {
    BencEntity message(BENC_DICT);
    message.AsDict().InsertString("m", name);
    return message;
  }

  // The messages the reader sends for the case, the case's own last: the
  // opening a real merge has before it, then the message.
  std::optional<std::vector<BencEntity>> Script(const ReaderMessage& c) {
    std::vector<BencEntity> script;
    const std::string& row = c.row;
    if (row == "bad_signature") {
      BencEntity report = Named("bad_signature");
      report.AsDict().InsertString("f", c.reported);
      script.push_back(std::move(report));
      return script;
    }
    if (c.opener == ReaderMergeOpener::kReader && row != "get_root" && !c.outOfTurn)
      script.push_back(GetRoot());
    if (c.opener == ReaderMergeOpener::kFolder) {
      // The folder's get_root came first; its conv_table follows the root.
      script.push_back(Root(0));
      if (row == "root") return script;
      if (c.outOfTurn) {
        script.push_back(Files(c.change, c.sender));
        return script;
      }
      BencEntity start = Named("start_full_merge");
      start.AsDict().InsertByteVector("hash", Hash('r'));
      // With owner times the folder asks for the newer entries, without
      // them it walks the nodes.
      if (row != "nodes") WithOwnerTimes(start.AsDict());
      script.push_back(std::move(start));
      if (row == "start_full_merge") return script;
    }
    if (row == "get_root") {
      script.push_back(GetRoot());
    } else if (row == "conv_table") {
      BencEntity table = Named("conv_table");
      WithReaderTable(table.AsDict());
      script.push_back(std::move(table));
    } else if (row == "get_nodes") {
      BencEntity get = Named("get_nodes");
      BencEntity path(BENC_DICT);
      path.AsDict().InsertString("path", "/");
      get.AsDict().InsertList("paths")->AsList().Append(std::move(path));
      script.push_back(std::move(get));
    } else if (row == "nodes") {
      // The reader's root node: a child this folder lacks, one that differs.
      BencEntity nodes = Named("nodes");
      BencodedDict& node = nodes.AsDict().InsertDict("nodes")->AsDict().InsertDict("/")->AsDict();
      node.InsertByteVector("file", Hash('n'));
      BencodedDict& children = node.InsertDict("children")->AsDict();
      children.InsertByteVector("planted.sh", Hash('p'));
      children.InsertByteVector("one.txt", Hash('c'));
      node.InsertInt64("offset", 0);
      script.push_back(std::move(nodes));
    } else if (row == "get_files") {
      BencEntity get = Named("get_files");
      get.AsDict().InsertList("paths")->AsList().AppendString("one.txt", 7);
      script.push_back(std::move(get));
    } else if (row == "files") {
      script.push_back(Files(c.change, c.sender));
    } else if (row == "get_have_pieces") {
      BencEntity get = Named("get_have_pieces");
      get.AsDict().InsertByteVector("prev_hash", Hash('h'));
      script.push_back(std::move(get));
    } else if (row == "have_pieces") {
      BencEntity have = Named("have_pieces");
      have.AsDict().InsertByteVector("hash", Hash('h'));
      have.AsDict().InsertByteVector("bitlist", ByteVector(std::string(6, '\x02').data(), 6));
      script.push_back(std::move(have));
    } else if (row == "get_files_next") {
      script.push_back(Named("get_files_next"));
    } else if (row == "get_files2") {
      WithReaderTable(script.back().AsDict());
      BencEntity get = Named("get_files2");
      WithOwnerTimes(get.AsDict());
      script.push_back(std::move(get));
    } else {
      return std::nullopt;
    }
    return script;
  }

  // Opens the merge as c says and sends the script, each message once the
  // folder answered the one before; true when the folder took every
  // message before the last and the exchange ended.
  bool Exchange(const ReaderMessage& c, const std::vector<BencEntity>& script) {
    std::shared_ptr<PeerMessageConnection> own;
    std::shared_ptr<PeerMessageConnection> reader;
    OnCore([&] {
      if (c.opener == ReaderMergeOpener::kReader) {
        reader = std::make_shared<PeerMessageConnection>(peer_, &recorder_, "reader");
        EXPECT_TRUE(reader->Connect());
      } else {
        own = std::make_shared<PeerMessageConnection>(peer_, transfer_.get(), "state sync");
        peer_->StateSyncConnection() = own;
        EXPECT_TRUE(own->Connect());
      }
    });
    PeerMessageConnection::SocketPtr farEnd;
    if (!WaitFor([&] {
          OnCore([&] { farEnd = tunnel_.TakeFarEnd(); });
          return farEnd != nullptr;
        })) {
      return false;
    }
    OnCore([&] {
      if (c.opener == ReaderMergeOpener::kReader) {
        own = std::make_shared<PeerMessageConnection>(peer_, transfer_.get(), "incoming merge");
        own->AttachIncoming(std::move(farEnd));
      } else {
        reader = std::make_shared<PeerMessageConnection>(nullptr, &recorder_, "reader");
        reader->AttachIncoming(std::move(farEnd));
      }
      connections_ = {own, reader};
    });
    const auto heard = [&] {
      size_t count = 0;
      OnCore([&] { count = recorder_.messages.size(); });
      return count;
    };
    const auto closed = [&] {
      int closes = 0;
      OnCore([&] { closes = recorder_.closes; });
      return closes > 0;
    };
    const auto ended = [&] {
      bool gone = false;
      OnCore([&] { gone = transfer_->FindMerge(own.get()) == nullptr; });
      return gone;
    };
    if (c.opener == ReaderMergeOpener::kReader) {
      const bool up = WaitFor([&] {
        bool connected = false;
        OnCore([&] { connected = recorder_.connected; });
        return connected;
      });
      if (!up) return false;
    }
    // The folder opens its merge with who it is and its root.
    if (c.opener == ReaderMergeOpener::kFolder && !WaitFor([&] { return heard() >= 2; }))
      return false;
    bool kept = true;
    for (size_t i = 0; i < script.size(); ++i) {
      const size_t before = heard();
      OnCore([&] { reader->Send(script[i].AsDict()); });
      EXPECT_TRUE(WaitFor([&] { return heard() > before || closed(); }));
      if (i + 1 < script.size() && heard() == before) kept = false;
    }
    // The reader hangs up; the folder ends its merge.
    OnCore([&] { reader->Close(); });
    const bool over = WaitFor([&] { return ended(); });
    OnCore([&] { CloseConnections(); });
    return over && WaitIdle() && kept;
  }
  std::vector<std::string> HeardNames() {
    std::vector<std::string> names;
    OnCore([&] {
      for (const BencEntity& message : recorder_.messages) {
        names.push_back(message.AsDict().GetString("m"));
      }
    });
    return names;
  }

  const PeerID kOwnId = ReaderMergePeerId(1);
  const PeerID kReaderId = ReaderMergePeerId(2);
  const PeerID kWriterId = ReaderMergePeerId(3);
  LogCapture log_{LogCategory::kMergeController | LogCategory::kFiles | 0x80000000u};
  TempFolder folder_;
  std::string root_;
  std::shared_ptr<FolderKey> writer_ = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
  Secrets::String readOnly_ = writer_->GetSecret()->DeriveReadOnly();
  std::shared_ptr<FolderKey> readerKey_ = FolderKey::FromSecretString(readOnly_, 2);
  std::shared_ptr<FolderKey> ownKey_ = FolderKey::FromSecretString(readOnly_, 2);
  ShareContext readerShare_;
  ReaderMergeTunnel tunnel_{kOwnId, kReaderId};
  std::unique_ptr<ControllerOnPools> pools_;
  std::unique_ptr<ReaderMergeTransfer> transfer_;
  std::shared_ptr<SyncPeer> peer_;
  PeerMessageRecorder recorder_;
  std::vector<std::shared_ptr<PeerMessageConnection>> connections_;
};

// Whatever the reader sends, the folder, its tree and its archive stay as
// the writer left them; the writer's own entry, passed on by the reader, is
// taken.
TEST_P(SyncFolderReaderMergeTest, ChangesNothingButWhatTheWriterSigned) {
  const ReaderMessage& c = GetParam();
  const std::optional<std::vector<BencEntity>> script = Script(c);
  ASSERT_TRUE(script.has_value()) << c.row
                                  << ": no reader's message is made for this row; make one";
  if (c.heldUnsigned) {
    std::ofstream(root_ + "/held.txt") << "bytes of held.txt";
    OnCore([&] { AddLocal("held.txt", false); });
  }
  const ReaderMergeState before = State();
  const ReaderMergeState writersBefore = State(c.reported);
  ASSERT_TRUE(Exchange(c, *script))
      << ::testing::PrintToString(HeardNames()) << ::testing::PrintToString(log_.Lines());
  // Each message reached its handler: the folder answered it with the
  // merge's next step (the merge's last steps have none), and refused none
  // as malformed or out of turn.
  const std::vector<std::string> heard = HeardNames();
  const std::string answer = c.outOfTurn ? "" : FolderAnswer(c.row);
  if (!answer.empty()) {
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), answer) << ::testing::PrintToString(heard);
  }
  EXPECT_EQ(log_.CountContaining("assert failed"), 0u) << ::testing::PrintToString(log_.Lines());
  EXPECT_FALSE(log_.Contains("bad '")) << ::testing::PrintToString(log_.Lines());
  if (!c.outOfTurn) {
    EXPECT_FALSE(log_.Contains("must be merge")) << ::testing::PrintToString(log_.Lines());
  }
  EXPECT_FALSE(log_.Contains("unknown message")) << ::testing::PrintToString(log_.Lines());
  if (!c.reported.empty()) {
    EXPECT_TRUE(log_.Contains("got bad signature for file"))
        << ::testing::PrintToString(log_.Lines());
  }
  const ReaderMergeState after = State();
  if (c.heldUnsigned) {
    // The folder's own entry that fails the writer's signature may leave its
    // tree (its own check, not the report, decides); its disk and every
    // entry the writer signed stay.
    EXPECT_EQ(after.disk, before.disk);
    EXPECT_EQ(State(c.reported).tree, writersBefore.tree);
    return;
  }
  if (c.sender != ReaderMergeSender::kWriter) {
    EXPECT_EQ(after.disk, before.disk);
    EXPECT_EQ(after.tree, before.tree);
    if (c.row == "files" && !c.outOfTurn) {
      EXPECT_TRUE(log_.Contains("refused changes not signed with the folder's read-write key"))
          << ::testing::PrintToString(log_.Lines());
    }
    return;
  }
  // The writer's deletion: the file went to the archive.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/two.txt")) << after.disk;
  EXPECT_TRUE(std::filesystem::exists(root_ + "/.sync/Archive/two.txt")) << after.disk;
  EXPECT_NE(after.tree, before.tree);
}

INSTANTIATE_TEST_SUITE_P(Rows, SyncFolderReaderMergeTest, ::testing::ValuesIn(ReaderMessages()),
                         [](const ::testing::TestParamInfo<ReaderMessage>& info) {
                           std::string name;
                           for (const char c : info.param.what) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

}  // namespace
