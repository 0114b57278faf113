// Direct torrents of two agents in one process, joined by the in-process
// tunnel's pipe pairs: the downloading side is a torrent of a sync peer whose
// transfer opens the pairs; at the far end the test plays the other agent,
// either with a seeding torrent of its own or with bytes it writes itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/FakeFilesController.h"
#include "../support/InProcPeerTunnel.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/HashProvider.h"
#include "core/PeerVersion.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/TorrentHasher.h"
#include "fs/WorkerPool.h"
#include "fs/tree/OtimeReservation.h"
#include "logging/LogCategory.h"
#include "net/InProcPipe.h"
#include "net/InProcPool.h"
#include "support/LogCapture.h"
#include "support/RawPipeEnd.h"
#include "support/TempFolder.h"
#include "torrent/DirectSendBudget.h"
#include "torrent/DirectTorrent.h"
#include "torrent/DirectTorrent_v3Socket.h"
#include "transfer/TrafficStatListener.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"
#include "util/BigEndian.h"
#include "util/posix/WholeFile.h"

namespace {

PeerID DirectPeer(uint8_t last) {
  uint8_t bytes[20] = {0x31, 0x07};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

std::string DirectContent(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525 + 1013904223;
    bytes[i] = static_cast<char>(seed >> 24);
  }
  return bytes;
}

std::string DirectText(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The other agent's end of version 3 sockets: the logins it hears (parsed),
// and the answers it writes.
class DirectFarListener : public PipeConnection<DirectTorrent_v3Packet>::ConnectionListener {
 public:
  void PipeConnectionOnState(PipeConnection<DirectTorrent_v3Packet>*, DataPipe::State state,
                             const DataPipeError&) override {
    states.push_back(state);
  }
  void PipeConnectionOnPacket(PipeConnection<DirectTorrent_v3Packet>*,
                              DirectTorrent_v3Packet&& packet) override {
    if (packet.is_login) {
      logins.push_back(DirectText(packet.bytes));
      if (onLogin) onLogin(logins.back());
    } else {
      messages.push_back(DirectText(packet.bytes));
    }
  }

  std::vector<std::string> logins;
  std::vector<std::string> messages;
  std::vector<DataPipe::State> states;
  std::function<void(const std::string&)> onLogin;
};

// How a test's torrent is made (DirectTorrentTest::Make); a struct of the
// namespace, since a nested one cannot be a default argument of its own class.
struct DirectTorrentOptions {
  uint64_t pieceSize = 1024;
  bool hashRequired = true;
  // A seeding side whose file is not there.
  bool noFile = false;
  // Bound to this entry of files_ (Init), and without a content hash.
  SyncFileEntry* entry = nullptr;
  bool noHash = false;
  // How the folder's storage writes the received content.
  bool unbuffered = false;
  bool alignedBuffers = false;
  // The folder's upload and download counts, with entry.
  TrafficStatListener* traffic = nullptr;
};

struct CountedTraffic final : TrafficStatListener {
  void AddDownloaded(uint64_t bytes) override { downloaded += bytes; }
  void AddUploaded(uint64_t bytes) override { uploaded += bytes; }
  uint64_t downloaded = 0;
  uint64_t uploaded = 0;
};

class DirectTorrentTest : public ::testing::Test, protected InProcPeerTunnel {
 protected:
  DirectTorrentTest()
      : InProcPeerTunnel(DirectPeer(1), DirectPeer(2)),
        log_(LogCategory::kFiles | LogCategory::kNetwork | 0x80000000u) {
    workerQueue_ = workers_->RegisterQueue([] {});
    workers_->SetDefaultCompletionQueue(static_cast<int32_t>(workerQueue_));
    diskQueue_ = disk_->RegisterQueue([] {});
    driveId_ = disk_->CreateDriveId(2, false);
    savedClock_ = CoreClock::seconds.exchange(2000000);
    TransferSettings::RegisterDefaults(*settings_);
    transfer_.settings = settings_;
    key_->SetPeerID(local_);
    bool announce = false;
    peer_ = transfer_.AddOrUpdatePeer(remote_, std::nullopt, SockAddr::FromIPv4(0x7F000001, 4000),
                                      TRANSPORT::TCP, PeerVersion(4, 1, 0), ByteVector(),
                                      SyncPeer::kStoredPeer, announce);
    seedPeer_ = SyncPeer::Create(nullptr, local_, nullptr, SyncPeer::kStoredPeer, nullptr);
    seedPeer_->SetPeerVersion(PeerVersion(4, 1, 0));
    CoreSettings().direct_torrent_max_file_size.store(kMaxFile);
  }
  ~DirectTorrentTest() override {
    budgetTarget_->store(nullptr);
    for (auto& torrent : torrents_) torrent->Remove("over");
    DropTorrents();
    farSockets_.clear();
    for (RawPipeEnd* raw : raws_) raw->DeletePipePtr();
    transfer_.Shutdown();
    peer_.reset();
    seedPeer_.reset();
    workers_->Stop();
    disk_->Stop();
    CoreSettings().direct_torrent_max_file_size.store(savedMaxFile_);
    CoreClock::seconds.store(savedClock_);
  }

  // The far end of the next pair: a version 3 socket heard by far_, or raw
  // bytes, or the given socket kind of the seeding side (bound by the test).
  enum class Far { kV3, kRaw };
  void AdoptFarEnd(InProcPipe* incoming) override {
    if (far_mode_ == Far::kRaw) {
      auto* raw = new RawPipeEnd(pool_);
      raw->BindWithNext(incoming);
      raw->StackInitialized();
      raws_.push_back(raw);
      return;
    }
    auto* socket = new DirectTorrent_v3Socket(pool_, true, core_, kMaxMessage);
    socket->BindWithNext(incoming);
    socket->StackInitialized();
    auto held = DirectTorrent_v3Socket::Wrap(socket);
    socket->SetListener(&far_);
    socket->DeliverMTCallbacks(true);
    farSockets_.push_back(held);
  }

  // As the agent's controller does, a torrent goes only once its reads and
  // writes have ended: a test may stop at a close with a read still queued.
  bool TorrentsIdle() {
    return Pump([&] {
      for (const auto& torrent : torrents_) {
        if (torrent->GetIoRefs() != 0) return false;
      }
      return true;
    });
  }
  void DropTorrents() {
    EXPECT_TRUE(TorrentsIdle());
    torrents_.clear();
  }

  bool Pump(const std::function<bool()>& done) {
    return Until([&] {
      workers_->DrainQueue(workerQueue_);
      disk_->DrainQueue(diskQueue_);
      return done();
    });
  }

  // The metadata and content hash the folder's hasher makes of content.
  void Describe(const std::string& content, uint64_t pieceSize, ByteVector& metadata,
                ByteVector& hash) {
    TorrentHasher hasher;
    ASSERT_TRUE(hasher.Init(runContext_, *key_, content.size(), pieceSize));
    uint64_t hashed = 0;
    ASSERT_TRUE(hasher.HashRange(reinterpret_cast<const uint8_t*>(content.data()), content.size(),
                                 0, &hashed));
    ASSERT_TRUE(hasher.BuildInfoDict(metadata, hash));
  }

  using Options = DirectTorrentOptions;
  template <class Kind>
  std::shared_ptr<Kind> Make(const std::string& relative, const std::string& content, bool seed,
                             Options options = Options()) {
    const uint64_t pieceSize = options.pieceSize;
    const std::string path = folder_ / relative;
    if (seed && !options.noFile) folder_.Write(relative, content);
    auto torrent = std::make_shared<Kind>(nullptr);
    if (options.entry != nullptr) {
      ScopedCoreLock lock;
      torrent->Init(options.entry, files_->Shared(), options.traffic);
    }
    DirectTorrent::Args args;
    args.full_path = path;
    args.log_tag = ByteVector("T", 1);
    args.relative_path = relative;
    args.file_size = content.size();
    args.piece_size = pieceSize;
    ByteVector metadata;
    if (!content.empty()) Describe(content, pieceSize, metadata, args.entry_hash);
    if (options.noHash) args.entry_hash = ByteVector();
    args.is_seed_side = seed;
    args.hash_required = options.hashRequired;
    args.own_peer_id = seed ? remote_ : local_;
    args.share_id = ByteVector("share", 5);
    args.run_context = runContext_;
    args.folder_key = key_;
    args.workers = workers_.get();
    args.max_file_size = kMaxFile;
    args.on_finished = [this](DirectTorrent& done) { finished_.push_back(&done); };
    args.bar_direct = [this] { ++barred_; };
    args.store_metadata = [this](const ByteVector& hash, ByteVector&& metadata) {
      stored_.emplace_back(hash, std::move(metadata));
    };
    args.unbuffered_storage = options.unbuffered;
    args.aligned_buffers = options.alignedBuffers;
    args.send_budget = budget_;
    torrent->Configure(std::move(args));
    torrent->SetDiskPools(disk_, driveId_, static_cast<int32_t>(diskQueue_));
    torrent->Start();
    torrents_.push_back(torrent);
    return torrent;
  }

  // Serves every login far_ hears with the seeding torrent of its "f".
  void ServeLogins() {
    far_.onLogin = [this](const std::string& login) {
      bool ok = false;
      BencEntity dict = BencodedDict::Parse(login.data(), login.size(), &ok);
      ASSERT_TRUE(ok);
      const std::string path = dict.AsDict().GetString("f");
      for (auto& torrent : torrents_) {
        if (torrent->IsSeedSide() && torrent->GetRelativePath() == path) {
          torrent->OnIncomingConnection(seedPeer_, farSockets_.back(), SE_NO_ERROR, false);
          return;
        }
      }
    };
  }

  // The message a seeding side of version 3 sends for content.
  std::string Answer(const std::string& relative, const std::string& content,
                     uint64_t pieceSize = 1024) {
    ByteVector metadata;
    ByteVector hash;
    Describe(content, pieceSize, metadata, hash);
    BencEntity dict(BENC_DICT);
    dict.AsDict().InsertString("f", relative);
    dict.AsDict().InsertByteVector("meta", metadata);
    dict.AsDict().InsertString("data", content);
    return Frame(DirectText(Bencoding::Serialize(dict)));
  }
  static std::string Frame(const std::string& body) {
    std::string frame(4, '\0');
    StoreBigEndian32(reinterpret_cast<uint8_t*>(frame.data()), static_cast<uint32_t>(body.size()));
    return frame + body;
  }
  // A seeding side's version 2 socket of a new pair whose far end is raw,
  // connected as the transfer hands accepted sockets over; the seeding
  // torrents' reads stay unfinished meanwhile.
  std::shared_ptr<DataPipeMessageThread> SeedSocket(uint64_t maxFrame) {
    std::shared_ptr<DataPipeMessageThread> socket;
    TunnelSocketFactory factory = [&](ConnectionPool* pool,
                                      DataPipeMessageThreadConfig& config) -> DataPipe* {
      auto* made = new DirectTorrent_v2::Socket(pool, true, config, ByteVector(), maxFrame);
      socket = std::shared_ptr<DirectTorrent_v2::Socket>(
          made, [](DirectTorrent_v2::Socket* pipe) { DataPipe::Delete(pipe); });
      return made;
    };
    if (!BuildPair(factory) || socket == nullptr) return nullptr;
    if (!Until([&] { return socket->GetState() == DataPipe::kConnected; })) return nullptr;
    return socket;
  }
  // The raw far end of the last pair, once its login arrived.
  RawPipeEnd* RawWithLogin() {
    EXPECT_TRUE(Pump([&] { return !raws_.empty() && raws_.back()->Bytes().size() >= 24; }));
    return raws_.empty() ? nullptr : raws_.back();
  }

  // A send budget of cap bytes whose drains run on the core queue the
  // pumps run (none once the test is over).
  std::shared_ptr<DirectSendBudget> MakeBudget(uint64_t cap) {
    std::shared_ptr<std::atomic<QueuedThreadConfig*>> target = budgetTarget_;
    return std::make_shared<DirectSendBudget>(cap, [target](std::function<void()> function) {
      QueuedThreadConfig* core = target->load();
      return core != nullptr && core->PostFunction(std::move(function));
    });
  }

  static constexpr uint64_t kMaxFile = 64 * 1024;
  static constexpr uint64_t kMaxMessage = kMaxFile + kMaxFile / 1024 * 36 + 1024 * 1024;
  // A folder for the torrents bound to entries.
  std::unique_ptr<FakeFilesController> files_;
  const int64_t savedMaxFile_ = CoreSettings().direct_torrent_max_file_size.load();
  int64_t savedClock_ = 0;
  LogCapture log_;
  TempFolder folder_;
  std::shared_ptr<RunContext> runContext_ = std::make_shared<RunContext>();
  std::shared_ptr<FolderKey> key_ = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
  std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("direct-test", 2);
  uint32_t workerQueue_ = 0;
  // The seeding sides read their files on its drive.
  std::shared_ptr<DiskIO> disk_ = std::make_shared<DiskIO>();
  uint32_t diskQueue_ = 0;
  int64_t driveId_ = 0;
  std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
  InProcTunnelTransfer transfer_{this};
  std::shared_ptr<SyncPeer> peer_;
  std::shared_ptr<SyncPeer> seedPeer_;
  Far far_mode_ = Far::kV3;
  DirectFarListener far_;
  std::vector<std::shared_ptr<DirectTorrent_v3Socket>> farSockets_;
  std::vector<RawPipeEnd*> raws_;
  std::vector<std::shared_ptr<DirectTorrent>> torrents_;
  std::shared_ptr<std::atomic<QueuedThreadConfig*>> budgetTarget_ =
      std::make_shared<std::atomic<QueuedThreadConfig*>>(&core_);
  // What the seeding sides made by Make count against.
  std::shared_ptr<DirectSendBudget> budget_ = MakeBudget(DirectSendBudget::kAgentCap);
  std::vector<DirectTorrent*> finished_;
  // (content hash, metadata) the downloads gave the folder's database.
  std::vector<std::pair<ByteVector, ByteVector>> stored_;
  int barred_ = 0;
};

TEST_F(DirectTorrentTest, TwoFilesShareOneSocketAndEachAnswerReachesItsTorrent) {
  const std::string first = DirectContent(5000, 1);
  const std::string second = DirectContent(kMaxFile, 2);
  Make<DirectTorrent_v3>("a/b.txt", first, true);
  Make<DirectTorrent_v3>("c.bin", second, true);
  auto one = Make<DirectTorrent_v3>("a/b.txt", first, false);
  auto two = Make<DirectTorrent_v3>("c.bin", second, false);
  ServeLogins();
  ASSERT_TRUE(one->ConnectPeer(peer_));
  ASSERT_TRUE(two->ConnectPeer(peer_));
  EXPECT_FALSE(two->ConnectPeer(peer_));
  EXPECT_TRUE(log_.Contains("ConnectPeer already connected"));
  ASSERT_TRUE(Pump([&] { return finished_.size() == 2; }));
  // One socket of command 11 for both.
  EXPECT_EQ(transfer_.commands, std::vector<TunnelCommand>{TunnelCommand::kDirectTorrentV3});
  EXPECT_EQ(farSockets_.size(), 1u);
  EXPECT_EQ(DirectText(one->GetReceivedData()), first);
  EXPECT_EQ(DirectText(two->GetReceivedData()), second);
  EXPECT_EQ(one->GetState(), DirectTorrent::POST_DOWNLOAD_WORK);
  // Each verified download's metadata goes to the database under its hash,
  // as the seeding side described the file (in either order).
  ASSERT_EQ(stored_.size(), 2u);
  for (const std::string* content : {&first, &second}) {
    std::pair<ByteVector, ByteVector> expected;
    Describe(*content, Options().pieceSize, expected.second, expected.first);
    EXPECT_NE(std::find(stored_.begin(), stored_.end(), expected), stored_.end());
  }
  // The login names the file by its path joined by "/", this agent and
  // the share.
  ASSERT_EQ(far_.logins.size(), 2u);
  bool ok = false;
  BencEntity login = BencodedDict::Parse(far_.logins[0].data(), far_.logins[0].size(), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(login.AsDict().GetString("f"), "a/b.txt");
  EXPECT_EQ(login.AsDict().GetString("p"),
            std::string(reinterpret_cast<const char*>(local_.data()), 20));
  EXPECT_EQ(login.AsDict().GetString("s"), "share");
  // The seeding sides stopped once served; the shared socket stays up.
  EXPECT_TRUE(log_.Contains("kill peers: seeding complete"));
  EXPECT_EQ(peer_->CountDirectSockets(), 1u);
  EXPECT_LT(farSockets_[0]->DeliveredState(), DataPipe::kError);
  EXPECT_GT(DirectTorrent::DirectTorrentMemoryInUse(), 0u);
  ASSERT_TRUE(TorrentsIdle());
  const uint64_t counted = one->GetCountedMemory() + two->GetCountedMemory();
  EXPECT_GT(one->GetCountedMemory(), first.size());
  const uint64_t before = DirectTorrent::DirectTorrentMemoryInUse();
  torrents_.clear();
  one.reset();
  two.reset();
  finished_.clear();
  EXPECT_EQ(DirectTorrent::DirectTorrentMemoryInUse(), before - counted);
}

TEST_F(DirectTorrentTest, TheLoginIsTheHandshakeAndALengthPrefixedDictionary) {
  far_mode_ = Far::kRaw;
  auto torrent = Make<DirectTorrent_v3>("a/b.txt", DirectContent(100, 3), false);
  ASSERT_TRUE(torrent->ConnectPeer(peer_));
  RawPipeEnd* raw = RawWithLogin();
  ASSERT_NE(raw, nullptr);
  const std::string bytes = raw->Bytes();
  EXPECT_EQ(bytes[0], '\x13');
  EXPECT_EQ(bytes.substr(1, 19), "Varomilent proto v3");
  const uint32_t length = LoadBigEndian32(reinterpret_cast<const uint8_t*>(bytes.data() + 20));
  ASSERT_EQ(bytes.size(), 24 + length);
  bool ok = false;
  BencEntity login = BencodedDict::Parse(bytes.data() + 24, length, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(login.AsDict().GetString("f"), "a/b.txt");
  EXPECT_EQ(login.AsDict().GetString("p").size(), 20u);
}

// One answer per row on a fresh shared socket, each against a fresh
// download of a/b.txt (5 pieces of 1024 bytes).
TEST_F(DirectTorrentTest, AnAnswerThatDoesNotCheckOutEndsTheDownload) {
  const std::string content = DirectContent(5000, 4);
  std::string changed = content;
  changed[3 * 1024 + 5] ^= 0x40;
  struct Row {
    const char* name;
    std::string frame;
    bool hashRequired;
    const char* reason;
    SYNC_ERROR peerError;
    bool barred;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"a changed byte in piece 3", std::string(), true, "data verification failed", SE_NO_ERROR,
       true, "wrong piece 3 hash"},
      {"right size, wrong content, hash not required", std::string(), false,
       "data verification failed", SE_NO_ERROR, true, "wrong piece 3 hash"},
      {"data one byte short", std::string(), true, "unexpected payload size", SE_NET_STREAM_ERROR,
       true, nullptr},
      {"the peer's error", Frame("d5:error25:SE_TORRENT_FILE_CANT_SEED1:f7:a/b.txte"), true,
       "got error from peer", SE_TORRENT_FILE_CANT_SEED, false,
       "got error from peer SE_TORRENT_FILE_CANT_SEED"},
  };
  far_mode_ = Far::kRaw;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    std::string frame = row.frame;
    if (i <= 1) {
      // The seeding side's metadata, with the changed content.
      ByteVector metadata;
      ByteVector hash;
      Describe(content, 1024, metadata, hash);
      BencEntity dict(BENC_DICT);
      dict.AsDict().InsertString("f", "a/b.txt");
      dict.AsDict().InsertByteVector("meta", metadata);
      dict.AsDict().InsertString("data", changed);
      frame = Frame(DirectText(Bencoding::Serialize(dict)));
    } else if (i == 2) {
      frame = Answer("a/b.txt", content.substr(0, content.size() - 1));
    }
    barred_ = 0;
    log_.Clear();
    Options options;
    options.hashRequired = row.hashRequired;
    auto torrent = Make<DirectTorrent_v3>("a/b.txt", content, false, options);
    ASSERT_TRUE(torrent->ConnectPeer(peer_));
    RawPipeEnd* raw = RawWithLogin();
    ASSERT_NE(raw, nullptr);
    raw->Send(frame);
    ASSERT_TRUE(Pump([&] { return !torrent->GetStopReason().empty(); }));
    EXPECT_EQ(torrent->GetStopReason(), row.reason);
    EXPECT_EQ(torrent->GetPeerError(), row.peerError);
    EXPECT_EQ(barred_, row.barred ? 1 : 0);
    if (row.line != nullptr) {
      EXPECT_TRUE(log_.Contains(row.line));
    }
    EXPECT_TRUE(finished_.empty());
    EXPECT_NE(torrent->GetState(), DirectTorrent::POST_DOWNLOAD_WORK);
  }
}

// A version 3 answer names its file; one that cannot be read as a
// dictionary reaches no torrent. On a version 2 connection of its own the
// download takes it and fails.
TEST_F(DirectTorrentTest, AZeroLengthFrameFailsAVersionTwoDownloadOnly) {
  far_mode_ = Far::kRaw;
  const std::string content = DirectContent(2000, 13);
  auto shared = Make<DirectTorrent_v3>("a/b.txt", content, false);
  ASSERT_TRUE(shared->ConnectPeer(peer_));
  RawWithLogin()->Send(Frame(""));
  ASSERT_TRUE(Pump([&] { return log_.Contains("Malformed DTv3 response"); }));
  EXPECT_EQ(shared->GetState(), DirectTorrent::DOWNLOAD);
  peer_->SetPeerVersion(PeerVersion(2, 5, 0));
  auto own = Make<DirectTorrent_v2>("a/b.txt", content, false);
  ASSERT_TRUE(own->ConnectPeer(peer_));
  EXPECT_EQ(transfer_.commands.back(), TunnelCommand::kDirectTorrent);
  RawWithLogin()->Send(Frame(""));
  ASSERT_TRUE(Pump([&] { return !own->GetStopReason().empty(); }));
  EXPECT_EQ(own->GetStopReason(), "data verification failed");
  EXPECT_TRUE(log_.Contains("unable to parse payload"));
  // The right message on a second connection completes.
  auto next = Make<DirectTorrent_v2>("a/b.txt", content, false);
  ASSERT_TRUE(next->ConnectPeer(peer_));
  RawWithLogin()->Send(Answer("a/b.txt", content));
  ASSERT_TRUE(Pump([&] { return finished_.size() == 1; }));
  EXPECT_EQ(DirectText(next->GetReceivedData()), content);
}

TEST_F(DirectTorrentTest, AnnouncedLengthsAboveTheLimitsCloseBeforeAnyAllocation) {
  far_mode_ = Far::kRaw;
  const std::string content = DirectContent(kMaxFile, 5);
  // One byte above what the largest direct file's message may take.
  std::string header(4, '\0');
  StoreBigEndian32(reinterpret_cast<uint8_t*>(header.data()), kMaxMessage + 1);
  auto torrent = Make<DirectTorrent_v3>("a/b.txt", content, false);
  ASSERT_TRUE(torrent->ConnectPeer(peer_));
  RawWithLogin()->Send(header);
  ASSERT_TRUE(Pump([&] { return !torrent->GetStopReason().empty(); }));
  EXPECT_EQ(torrent->GetStopReason(), "unexpected payload size");
  EXPECT_EQ(torrent->GetPeerError(), SE_NET_STREAM_ERROR);
  EXPECT_EQ(peer_->CountDirectSockets(), 0u);
  // A login above 64 KiB closes the same way.
  auto other = Make<DirectTorrent_v3>("c.bin", content, false);
  ASSERT_TRUE(other->ConnectPeer(peer_));
  std::string login = std::string(1, '\x13') + "Varomilent proto v3" + std::string(4, '\0');
  StoreBigEndian32(reinterpret_cast<uint8_t*>(login.data() + 20), 64 * 1024 + 1);
  RawWithLogin()->Send(login);
  ASSERT_TRUE(Pump([&] { return !other->GetStopReason().empty(); }));
  EXPECT_EQ(other->GetPeerError(), SE_NET_STREAM_ERROR);
}

TEST_F(DirectTorrentTest, AFileAtTheLimitTravelsAndOneAboveIsNotServed) {
  const std::string atLimit = DirectContent(kMaxFile, 6);
  const std::string above = DirectContent(kMaxFile + 1, 7);
  Make<DirectTorrent_v3>("at.bin", atLimit, true);
  Make<DirectTorrent_v3>("above.bin", above, true);
  auto fits = Make<DirectTorrent_v3>("at.bin", atLimit, false);
  auto refused = Make<DirectTorrent_v3>("above.bin", above, false);
  ServeLogins();
  ASSERT_TRUE(fits->ConnectPeer(peer_));
  ASSERT_TRUE(refused->ConnectPeer(peer_));
  ASSERT_TRUE(Pump([&] { return finished_.size() == 1 && !refused->GetStopReason().empty(); }));
  EXPECT_EQ(DirectText(fits->GetReceivedData()), atLimit);
  EXPECT_EQ(refused->GetStopReason(), "got error from peer");
  EXPECT_EQ(refused->GetPeerError(), SE_TORRENT_FILE_CANT_SEED);
}

TEST_F(DirectTorrentTest, AnswersOfOnePathComeInRegistrationOrderAndClosingStopsTheRest) {
  far_mode_ = Far::kRaw;
  const std::string content = DirectContent(3000, 8);
  auto first = Make<DirectTorrent_v3>("a/b.txt", content, false);
  auto second = Make<DirectTorrent_v3>("a/b.txt", content, false);
  auto waiting = Make<DirectTorrent_v3>("c.bin", content, false);
  ASSERT_TRUE(first->ConnectPeer(peer_));
  ASSERT_TRUE(second->ConnectPeer(peer_));
  ASSERT_TRUE(waiting->ConnectPeer(peer_));
  RawPipeEnd* raw = RawWithLogin();
  ASSERT_EQ(raws_.size(), 1u);
  first->Remove("stopped");
  raw->Send(Answer("x.txt", content));
  raw->Send(Answer("a/b.txt", content));
  ASSERT_TRUE(Pump([&] { return log_.Contains("Skipped response for removed torrent"); }));
  EXPECT_TRUE(log_.Contains("Failed to find torrent for file=x.txt, skipped response"));
  raw->Send(Answer("a/b.txt", content));
  ASSERT_TRUE(Pump([&] { return finished_.size() == 1; }));
  EXPECT_EQ(finished_[0], second.get());
  EXPECT_EQ(DirectText(second->GetReceivedData()), content);
  // The far end goes: the download still waiting stops with the socket's
  // error, and the peer forgets the socket.
  raws_.clear();
  raw->DeletePipePtr();
  ASSERT_TRUE(Pump([&] { return !waiting->GetStopReason().empty(); }));
  EXPECT_EQ(waiting->GetStopReason(), "connection closed");
  EXPECT_EQ(peer_->CountDirectSockets(), 0u);
}

TEST_F(DirectTorrentTest, ADownloadWithoutItsMessageTimesOut) {
  far_mode_ = Far::kRaw;
  auto torrent = Make<DirectTorrent_v3>("a/b.txt", DirectContent(100, 9), false);
  ASSERT_TRUE(torrent->ConnectPeer(peer_));
  ASSERT_NE(RawWithLogin(), nullptr);
  CoreClock::seconds.fetch_add(300);
  torrent->OnTick();
  EXPECT_TRUE(torrent->GetStopReason().empty());
  CoreClock::seconds.fetch_add(1);
  torrent->OnTick();
  EXPECT_EQ(torrent->GetStopReason(), "direct torrent peer timed out");
  EXPECT_NE(torrent->GetError(), nullptr);
  EXPECT_TRUE(log_.Contains("kill peers: direct torrent peer timed out"));
}

// Version 1: an 8-byte header, then metadata and data.
TEST_F(DirectTorrentTest, VersionOneChecksTheDataLengthAgainstTheFile) {
  peer_->SetPeerVersion(PeerVersion(2, 2, 0));
  far_mode_ = Far::kRaw;
  const std::string content = DirectContent(5000, 10);
  ByteVector metadata;
  ByteVector hash;
  Describe(content, 1024, metadata, hash);
  const auto message = [&](uint32_t dataLength, const std::string& data) {
    std::string header(8, '\0');
    StoreBigEndian32(reinterpret_cast<uint8_t*>(header.data()),
                     static_cast<uint32_t>(metadata.size()));
    StoreBigEndian32(reinterpret_cast<uint8_t*>(header.data() + 4), dataLength);
    return header + DirectText(metadata) + data;
  };
  std::string changed = content;
  changed[3 * 1024] ^= 1;
  struct Row {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {"whole", message(5000, content), nullptr},
      {"one byte short", message(4999, content.substr(1)), "unexpected payload size"},
      {"ffffffff announced", std::string(8, '\xff'), "unexpected payload size"},
      {"piece 3 changed", message(5000, changed), "data verification failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    finished_.clear();
    barred_ = 0;
    auto torrent = Make<DirectTorrent>("a/b.txt", content, false);
    EXPECT_EQ(torrent->GetType(), BaseTorrentFile::kKindDirect);
    ASSERT_TRUE(torrent->ConnectPeer(peer_));
    EXPECT_EQ(transfer_.commands.back(), TunnelCommand::kDirectTorrent);
    RawWithLogin()->Send(row.bytes);
    ASSERT_TRUE(Pump([&] { return !finished_.empty() || !torrent->GetStopReason().empty(); }));
    if (row.reason == nullptr) {
      EXPECT_EQ(DirectText(torrent->GetReceivedData()), content);
      EXPECT_EQ(torrent->GetCountedMemory(), 5000 + metadata.size() + 8);
      EXPECT_EQ(barred_, 0);
    } else {
      EXPECT_EQ(torrent->GetStopReason(), row.reason);
      EXPECT_TRUE(finished_.empty());
      EXPECT_EQ(barred_, 1);
    }
  }
}

// The seeding side's frames, byte for byte, on its own connection.
TEST_F(DirectTorrentTest, ASeedingSideAnswersWithTheExactErrorFrames) {
  far_mode_ = Far::kRaw;
  struct Row {
    const char* name;
    int kind;
    bool noFile;
    bool stopFirst;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"v2 unreadable", 1, true, false,
       std::string("\x00\x00\x00\x25", 4) + "d5:error25:SE_TORRENT_FILE_CANT_SEEDe"},
      {"v3 unreadable", 2, true, false,
       std::string("\x00\x00\x00\x31", 4) + "d5:error25:SE_TORRENT_FILE_CANT_SEED1:f7:a/b.txte"},
      {"v3 stopped", 2, false, true,
       std::string("\x00\x00\x00\x2d", 4) + "d5:error21:SE_TORRENT_INIT_ERROR1:f7:a/b.txte"},
  };
  std::vector<std::shared_ptr<DataPipeMessageThread>> held;
  // Kept until their file reads end: a read job still running holds an I/O
  // reference, which the torrent's end may not find.
  std::vector<std::shared_ptr<DirectTorrent>> seeds;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Options options;
    options.noFile = row.noFile;
    std::shared_ptr<DirectTorrent>& seed = seeds.emplace_back();
    if (row.kind == 1) {
      seed = Make<DirectTorrent_v2>("a/b.txt", "content", true, options);
    } else {
      seed = Make<DirectTorrent_v3>("a/b.txt", "content", true, options);
    }
    // The failed read is known before the peer's login arrives.
    if (row.noFile) {
      ASSERT_TRUE(Pump([&] { return !seed->GetStopReason().empty(); }));
    }
    std::shared_ptr<DataPipeMessageThread> socket = SeedSocket(0);
    ASSERT_NE(socket, nullptr);
    RawPipeEnd* raw = raws_.back();
    seed->OnIncomingConnection(seedPeer_, socket, SE_NO_ERROR, false);
    // The socket stays open as a shared one does with its sync peer.
    held.push_back(std::move(socket));
    if (row.stopFirst) seed->Remove("stopped");
    ASSERT_TRUE(Pump([&] { return raw->Bytes().size() >= row.expected.size(); }))
        << testing::PrintToString(log_.Lines());
    EXPECT_EQ(raw->Bytes(), row.expected);
  }
  EXPECT_TRUE(Pump([&] {
    for (const std::shared_ptr<DirectTorrent>& seed : seeds) {
      if (seed->GetIoRefs() != 0) return false;
    }
    return true;
  }));
}

TEST_F(DirectTorrentTest, AFrameSentToASeedingSideClosesItsConnection) {
  far_mode_ = Far::kRaw;
  const std::string content = DirectContent(2000, 11);
  auto seed = Make<DirectTorrent_v2>("a/b.txt", content, true);
  std::shared_ptr<DataPipeMessageThread> socket = SeedSocket(kMaxMessage);
  ASSERT_NE(socket, nullptr);
  RawPipeEnd* raw = raws_.back();
  // Held back until the file is read: the frame arrives first.
  seed->OnIncomingConnection(seedPeer_, socket, SE_NO_ERROR, false);
  socket.reset();
  raw->Send(Answer("a/b.txt", DirectContent(2000, 12)));
  ASSERT_TRUE(Pump([&] { return seed->CountConnections() == 0; }));
  EXPECT_TRUE(log_.Contains("unexpected packet of"));
  std::string onDisk;
  ASSERT_EQ(ReadWholeFile(folder_ / "a/b.txt", 1 << 20, onDisk), 0);
  EXPECT_EQ(onDisk, content);
  EXPECT_TRUE(finished_.empty());
}

// An entry without a content hash learns it from the message's entry, in
// either form, and the pieces are checked against it; without one, or with
// one that does not check out, the download fails.
TEST_F(DirectTorrentTest, AMessagesEntryGivesTheHashAnEntryWithoutOneLacks) {
  const std::string content = DirectContent(5000, 31);
  ByteVector metadata;
  ByteVector hash;
  Describe(content, 1024, metadata, hash);
  ByteVector otherMetadata;
  ByteVector otherHash;
  Describe(DirectContent(5000, 32), 1024, otherMetadata, otherHash);
  struct Row {
    const char* name;
    // "e2", "entry" or "" for none; the entry's hash.
    std::string form;
    const ByteVector* hash;
    bool garbage;
    bool finished;
    const char* line;
  };
  const Row rows[] = {
      {"network form", "e2", &hash, false, true, nullptr},
      {"bencoded form", "entry", &hash, false, true, nullptr},
      {"no entry", "", &hash, false, false,
       "missing file entry in response while meta hash is unknown"},
      {"another content's hash", "e2", &otherHash, false, false, "unable to parse metadata"},
      {"a damaged entry", "e2", &hash, true, false,
       "unable to construct file entry from bin array"},
  };
  far_mode_ = Far::kRaw;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.Clear();
    finished_.clear();
    files_ = std::make_unique<FakeFilesController>();
    SyncFileEntry* entry = files_->AddFile("a/b.txt", content.size(), 100, 'h', false);
    // The other agent's entry with the hash, signed as the folder wants.
    SyncFileEntry sent(*entry);
    sent.SetHash(*row.hash, content.size(), 5);
    std::unique_ptr<OtimeReservation> signedSent;
    {
      ScopedCoreLock lock;
      signedSent = files_->Controller().AddEntryToTree(&sent);
    }
    ASSERT_NE(signedSent, nullptr);
    entry->SetHash(ByteVector(), content.size(), 0);
    Options options;
    options.entry = entry;
    options.noHash = true;
    auto download = Make<DirectTorrent_v3>("a/b.txt", content, false, options);
    ASSERT_TRUE(download->ConnectPeer(peer_));
    RawPipeEnd* raw = RawWithLogin();
    ASSERT_NE(raw, nullptr);
    BencEntity dict(BENC_DICT);
    dict.AsDict().InsertString("f", "a/b.txt");
    dict.AsDict().InsertByteVector("meta", metadata);
    dict.AsDict().InsertString("data", content);
    if (row.form == "e2") {
      ByteVector net;
      sent.SerializeToNet(net);
      if (row.garbage) net = ByteVector("xyz", 3);
      dict.AsDict().InsertByteVector("e2", net);
    } else if (row.form == "entry") {
      BencEntity bencoded(BENC_DICT);
      sent.SerializeToBencode(bencoded, files_->Share());
      dict.AsDict().Insert("entry", std::move(bencoded));
    }
    raw->Send(Frame(DirectText(Bencoding::Serialize(dict))));
    ASSERT_TRUE(Pump([&] { return download->IsDeleted() || !download->GetStopReason().empty(); }));
    ASSERT_TRUE(Pump([&] { return download->GetIoRefs() == 0; }));
    EXPECT_EQ(finished_.size(), row.finished ? 1u : 0u);
    if (row.finished) {
      ASSERT_NE(download->GetTargetEntry(), nullptr);
      EXPECT_EQ(download->GetTargetEntry()->GetHashVector(), hash);
      EXPECT_EQ(download->GetTargetEntry()->GetHavePieces(), 0u);
      EXPECT_EQ(DirectText(download->GetReceivedData()), content);
    } else {
      EXPECT_EQ(download->GetStopReason(), "data verification failed");
      EXPECT_TRUE(log_.Contains(row.line)) << testing::PrintToString(log_.Lines());
    }
    if (row.garbage) {
      EXPECT_TRUE(download->GetTargetEntry()->IsHashEmpty()) << "the entry copy is reset";
    }
    DropTorrents();
    download.reset();
  }
}

// A seeding side adds the entry when a connection wants it, in both forms
// for a peer before 3.0.0; a read that gives an entry without a hash its
// hash makes this agent the owner, sends the entry and queues its insertion.
TEST_F(DirectTorrentTest, ASeedingSideSendsTheEntryWhenWantedOrWhenItsHashChanged) {
  const std::string content = DirectContent(3000, 41);
  ByteVector hash;
  {
    ByteVector metadata;
    Describe(content, 1024, metadata, hash);
  }
  struct Row {
    const char* name;
    bool wantsEntry;
    uint32_t peerVersion;
    bool entryHashed;
    bool e2;
    bool bencoded;
  };
  const Row rows[] = {
      {"not wanted", false, 0x04010000, true, false, false},
      {"wanted", true, 0x04010000, true, true, false},
      {"wanted by a 2.x peer", true, 0x02050000, true, true, true},
      {"the hash changed", false, 0x04010000, false, true, false},
  };
  far_mode_ = Far::kRaw;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    files_ = std::make_unique<FakeFilesController>();
    SyncFileEntry* entry = files_->AddFile("s.txt", content.size(), 100, 'h', true);
    entry->SetHash(row.entryHashed ? hash : ByteVector(), content.size(), row.entryHashed ? 3 : 0);
    Options options;
    options.entry = entry;
    options.noHash = !row.entryHashed;
    auto seed = Make<DirectTorrent_v2>("s.txt", content, true, options);
    std::shared_ptr<DataPipeMessageThread> socket = SeedSocket(kMaxMessage);
    ASSERT_NE(socket, nullptr);
    RawPipeEnd* raw = raws_.back();
    std::shared_ptr<SyncPeer> asker =
        SyncPeer::Create(nullptr, local_, nullptr, SyncPeer::kStoredPeer, nullptr);
    asker->SetPeerVersion(PeerVersion(row.peerVersion));
    seed->OnIncomingConnection(asker, socket, SE_NO_ERROR, row.wantsEntry);
    socket.reset();
    std::string body;
    ASSERT_TRUE(Pump([&] {
      const std::string bytes = raw->Bytes();
      if (bytes.size() < 4) return false;
      const uint32_t length = LoadBigEndian32(reinterpret_cast<const uint8_t*>(bytes.data()));
      if (bytes.size() < 4 + length) return false;
      body = bytes.substr(4, length);
      return true;
    }));
    bool ok = false;
    BencEntity message = BencodedDict::Parse(body.data(), body.size(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(message.AsDict().GetString("data"), content);
    const BencEntity* e2 = message.AsDict().Find("e2");
    EXPECT_EQ(e2 != nullptr, row.e2);
    EXPECT_EQ(message.AsDict().Find("entry") != nullptr, row.bencoded);
    if (e2 != nullptr) {
      const std::string_view form = e2->GetStringView();
      SyncFileEntry read =
          SyncFileEntry::FromNet(files_->Share(), reinterpret_cast<const uint8_t*>(form.data()),
                                 form.size(), remote_, entry);
      EXPECT_EQ(read.GetHashVector(), hash);
    }
    ASSERT_NE(seed->GetTargetEntry(), nullptr);
    EXPECT_EQ(seed->GetTargetEntry()->HasLocalOwner(), !row.entryHashed)
        << "the reader owns what it hashed";
    // The tree learns the new hash in the path's turn.
    EXPECT_EQ(files_->CountJobs("TorrentJob"), row.entryHashed ? 0u : 1u);
    files_->Controller().RemoveQueuedJobs(false);
    DropTorrents();
    seed.reset();
  }
}

// Every version counts the file's bytes to each peer it serves and to the
// folder's uploads, and serves the same message to a connection that comes
// after the first was served (version 3 lets its torrent go after a serving,
// so its second connection waits beside the first for the read).
TEST_F(DirectTorrentTest, ASeedingSideCountsTheFileToEachPeerItServesAndServesALaterOneTheSame) {
  const std::string content = DirectContent(30000, 51);
  ByteVector hash;
  ByteVector metadata;
  Describe(content, 1024, metadata, hash);
  struct Row {
    const char* name;
    int version;
  };
  far_mode_ = Far::kRaw;
  for (const Row row : {Row{"v1 raw", 1}, Row{"v2", 2}, Row{"v3", 3}}) {
    SCOPED_TRACE(row.name);
    files_ = std::make_unique<FakeFilesController>();
    SyncFileEntry* entry = files_->AddFile("s.bin", content.size(), 100, 'h', true);
    entry->SetHash(hash, content.size(), static_cast<uint32_t>((content.size() + 1023) / 1024));
    CountedTraffic traffic;
    Options options;
    options.entry = entry;
    options.traffic = &traffic;
    std::shared_ptr<DirectTorrent> seed;
    if (row.version == 1) seed = Make<DirectTorrent>("s.bin", content, true, options);
    if (row.version == 2) seed = Make<DirectTorrent_v2>("s.bin", content, true, options);
    if (row.version == 3) seed = Make<DirectTorrent_v3>("s.bin", content, true, options);
    // The whole message on a raw end: version 1's header gives the lengths
    // of the metadata and the content, the others frame one message.
    const auto whole = [&](RawPipeEnd* raw) {
      const std::string bytes = raw->Bytes();
      const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
      if (row.version == 1) {
        return bytes.size() >= 8 &&
               bytes.size() == 8 + uint64_t{LoadBigEndian32(at)} + LoadBigEndian32(at + 4);
      }
      return bytes.size() >= 4 && bytes.size() == 4 + uint64_t{LoadBigEndian32(at)};
    };
    std::vector<std::shared_ptr<SyncPeer>> askers;
    std::vector<RawPipeEnd*> ends;
    std::vector<std::shared_ptr<DataPipeMessageThread>> held;
    const auto connect = [&] {
      std::shared_ptr<DataPipeMessageThread> socket = SeedSocket(kMaxMessage);
      ASSERT_NE(socket, nullptr);
      ends.push_back(raws_.back());
      askers.push_back(SyncPeer::Create(nullptr, local_, nullptr, SyncPeer::kStoredPeer, nullptr));
      askers.back()->SetPeerVersion(PeerVersion(4, 1, 0));
      seed->OnIncomingConnection(askers.back(), socket, SE_NO_ERROR, false);
      held.push_back(std::move(socket));
    };
    // The first waits for the read.
    connect();
    if (row.version == 3) connect();
    ASSERT_TRUE(Pump([&] { return whole(ends[0]); })) << testing::PrintToString(log_.Lines());
    if (row.version != 3) connect();
    ASSERT_TRUE(Pump([&] { return whole(ends[1]); }));
    const std::string first = ends[0]->Bytes();
    EXPECT_NE(first.find(content), std::string::npos);
    EXPECT_EQ(ends[1]->Bytes(), first);
    for (const std::shared_ptr<SyncPeer>& asker : askers) {
      EXPECT_EQ(asker->GetTotalUploaded(), content.size());
    }
    EXPECT_EQ(traffic.uploaded, 2 * content.size());
    EXPECT_EQ(traffic.downloaded, 0u);
    files_->Controller().RemoveQueuedJobs(false);
    DropTorrents();
    seed.reset();
    held.clear();
  }
}

// The received content lies where the storage can write it from: at a
// 4,096-byte boundary for unbuffered writes, at an 8-byte one for a bridge
// that asks for aligned buffers; either version's message.
TEST_F(DirectTorrentTest, TheReceivedContentIsAlignedAsTheStorageWritesIt) {
  far_mode_ = Far::kRaw;
  const std::string content = DirectContent(5000, 51);
  ByteVector metadata;
  ByteVector hash;
  Describe(content, 1024, metadata, hash);
  struct Row {
    const char* name;
    bool v1;
    bool unbuffered;
    bool alignedBuffers;
    uintptr_t alignment;
  };
  const Row rows[] = {
      {"version 3, unbuffered", false, true, false, 4096},
      {"version 3, aligned buffers", false, false, true, 8},
      {"version 1, unbuffered", true, true, false, 4096},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    finished_.clear();
    peer_->SetPeerVersion(row.v1 ? PeerVersion(2, 2, 0) : PeerVersion(4, 1, 0));
    Options options;
    options.unbuffered = row.unbuffered;
    options.alignedBuffers = row.alignedBuffers;
    std::shared_ptr<DirectTorrent> download =
        row.v1 ? Make<DirectTorrent>("a/b.txt", content, false, options)
               : std::static_pointer_cast<DirectTorrent>(
                     Make<DirectTorrent_v3>("a/b.txt", content, false, options));
    ASSERT_TRUE(download->ConnectPeer(peer_));
    RawPipeEnd* raw = RawWithLogin();
    ASSERT_NE(raw, nullptr);
    if (row.v1) {
      std::string header(8, '\0');
      StoreBigEndian32(reinterpret_cast<uint8_t*>(header.data()),
                       static_cast<uint32_t>(metadata.size()));
      StoreBigEndian32(reinterpret_cast<uint8_t*>(header.data() + 4),
                       static_cast<uint32_t>(content.size()));
      raw->Send(header + DirectText(metadata) + content);
    } else {
      raw->Send(Answer("a/b.txt", content));
    }
    ASSERT_TRUE(Pump([&] { return finished_.size() == 1; }));
    const std::span<const uint8_t> received = download->GetReceivedData();
    EXPECT_EQ(DirectText(received), content);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(received.data()) % row.alignment, 0u);
    DropTorrents();
  }
  peer_->SetPeerVersion(PeerVersion(4, 1, 0));
}

// Each seeding side builds its message in a shared buffer of its own and
// hands every socket a slice of it: once the sockets let go, nothing of the
// read is held any more.
// The message's pieces as the seeding side hands them to its sockets.
struct SharedPieces : DirectTorrent {
  using DirectTorrent::OutgoingArea;
  using DirectTorrent::OutgoingSpan;
  using DirectTorrent::ShareOutgoing;
};

// What a socket's layer below does with the piece it is handed, as the
// tunnel's socket does: its header (naming the socket) goes in the room in
// front of the piece when the piece's block offers some, else on its own;
// the bytes it sends once its turn comes.
struct HeaderWriter {
  static constexpr size_t kHeader = 6;
  HeaderWriter(const PacketSpan& span, uint8_t id)
      : span_(span), header_(kHeader, static_cast<char>(id)) {
    const uint8_t* block = span.owner.data();
    inFront_ = !span.owner.empty() && block != nullptr && span.data >= block + kHeader;
    if (inFront_) std::memcpy(span.data - kHeader, header_.data(), kHeader);
  }
  std::string Sent() const {
    const std::string body(reinterpret_cast<const char*>(span_.data), span_.length);
    if (!inFront_) return header_ + body;
    return std::string(reinterpret_cast<const char*>(span_.data - kHeader), kHeader) + body;
  }
  const PacketSpan& span_;
  std::string header_;
  bool inFront_ = false;
};

// Several sockets take one message (the header piece in a buffer shared by
// every connection, the content copied for each): each writes its header
// before any sends, and each sends its own header and the whole piece. A
// shared piece offered its room in front to every socket, so each header
// written there overwrote the one before, and a socket whose piece had not
// gone yet sent another socket's (a frame for another connection).
TEST_F(DirectTorrentTest, SocketsSharingAMessageEachSendTheirOwnHeader) {
  const std::string body(100, 'p');
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "a piece in a buffer every socket shares" : "a piece copied for each");
    PacketArea area = SharedPieces::OutgoingArea(40, body.size());
    ASSERT_NE(area.data, nullptr);
    std::memcpy(area.data, body.data(), body.size());
    SharedPieces::OutgoingSpan piece{area.data, body.size(), {}};
    if (shared) {
      ASSERT_EQ(area.owner.kind(), Memory::ArenaSpan::kBufferSlice);
      piece.owner = std::move(area.owner);
    }
    auto hold = std::make_shared<int>(0);
    std::vector<PacketSpan> spans;
    for (int socket = 0; socket < 3; ++socket)
      spans.push_back(SharedPieces::ShareOutgoing(piece, hold));
    std::vector<std::unique_ptr<HeaderWriter>> writers;
    for (size_t socket = 0; socket < spans.size(); ++socket) {
      writers.push_back(
          std::make_unique<HeaderWriter>(spans[socket], static_cast<uint8_t>('1' + socket)));
    }
    for (size_t socket = 0; socket < spans.size(); ++socket) {
      EXPECT_EQ(writers[socket]->Sent(),
                std::string(HeaderWriter::kHeader, static_cast<char>('1' + socket)) + body)
          << "socket " << socket;
    }
  }
}

TEST_F(DirectTorrentTest, ASeedingSideBuildsItsMessageInASharedBufferAndLeavesNoReference) {
  struct Row {
    const char* name;
    bool v3;
  };
  for (const Row row : {Row{"version 3", true}, Row{"version 1 header", false}}) {
    SCOPED_TRACE(row.name);
    finished_.clear();
    budget_ = MakeBudget(DirectSendBudget::kAgentCap);
    const std::string content = DirectContent(20000, row.v3 ? 21 : 22);
    if (row.v3) {
      Make<DirectTorrent_v3>("a.bin", content, true);
      auto download = Make<DirectTorrent_v3>("a.bin", content, false);
      ServeLogins();
      ASSERT_TRUE(download->ConnectPeer(peer_));
      ASSERT_TRUE(Pump([&] { return finished_.size() == 1; }));
      EXPECT_EQ(DirectText(download->GetReceivedData()), content);
    } else {
      far_mode_ = Far::kRaw;
      auto seed = Make<DirectTorrent>("v1.bin", content, true);
      std::shared_ptr<DataPipeMessageThread> socket = SeedSocket(kMaxMessage);
      ASSERT_NE(socket, nullptr);
      RawPipeEnd* raw = raws_.back();
      ASSERT_TRUE(Pump([&] { return seed->GetState() == DirectTorrent::SEED; }));
      seed->OnIncomingConnection(seedPeer_, socket, SE_NO_ERROR, false);
      socket.reset();
      ASSERT_TRUE(Pump([&] {
        const std::string bytes = raw->Bytes();
        return bytes.size() >= 8 &&
               bytes.size() == 8 + LoadBigEndian32(reinterpret_cast<const uint8_t*>(bytes.data())) +
                                   content.size();
      }));
      EXPECT_EQ(raw->Bytes().substr(raw->Bytes().size() - content.size()), content);
    }
    EXPECT_GE(budget_->MostHeld(), content.size());
    DropTorrents();
    // Sent and released by the sockets, the read is held no more.
    EXPECT_TRUE(Until([&] { return budget_->Held() == 0; })) << budget_->Held();
  }
}

// Many small files asked for at once: a seeding side reads no further ahead
// of what the network took than the send budget lets it, and every file
// still arrives whole.
TEST_F(DirectTorrentTest, SeedingSidesReadNoFurtherAheadOfTheNetworkThanTheirBudget) {
  constexpr uint64_t kCap = 64 * 1024;
  constexpr size_t kFiles = 40;
  constexpr size_t kSize = 8 * 1024;
  budget_ = MakeBudget(kCap);
  std::vector<std::shared_ptr<DirectTorrent>> seeds;
  std::vector<std::shared_ptr<DirectTorrent>> downloads;
  std::vector<std::string> contents;
  for (size_t index = 0; index < kFiles; ++index) {
    const std::string name = "f" + std::to_string(index) + ".bin";
    contents.push_back(DirectContent(kSize, static_cast<uint32_t>(100 + index)));
    seeds.push_back(Make<DirectTorrent_v3>(name, contents.back(), true));
    downloads.push_back(Make<DirectTorrent_v3>(name, contents.back(), false));
  }
  ServeLogins();
  for (const auto& download : downloads) ASSERT_TRUE(download->ConnectPeer(peer_));
  // Read by a seeding side and not yet arrived at its peer: the network
  // may still hold what the budget was given back for, up to its cap.
  uint64_t mostAhead = 0;
  ASSERT_TRUE(Pump([&] {
    uint64_t read = 0;
    for (const auto& seed : seeds) {
      if (!seed->IsReadingToSeed()) read += kSize;
    }
    const uint64_t arrived = finished_.size() * kSize;
    mostAhead = std::max(mostAhead, read - std::min(read, arrived));
    return finished_.size() == kFiles;
  })) << finished_.size()
      << " of " << kFiles;
  EXPECT_LE(mostAhead, 2 * kCap);
  EXPECT_LE(budget_->MostHeld(), kCap);
  for (size_t index = 0; index < kFiles; ++index) {
    EXPECT_EQ(std::count(finished_.begin(), finished_.end(), downloads[index].get()), 1) << index;
    EXPECT_EQ(DirectText(downloads[index]->GetReceivedData()), contents[index]) << index;
  }
  DropTorrents();
  seeds.clear();
  EXPECT_TRUE(Until([&] { return budget_->Held() == 0 && budget_->Waiting() == 0; }));
}

}  // namespace

// A disk pool gone with a read's completion still queued drops it unrun:
// the torrent's I/O reference goes with it, or the torrent's end is fatal.
TEST_F(DirectTorrentTest, ADiskPoolGoneBeforeItsReadCompletesLeavesNoReferenceBehind) {
  auto queued = std::make_shared<std::atomic<bool>>(false);
  disk_->Stop();
  disk_ = std::make_shared<DiskIO>();
  diskQueue_ = disk_->RegisterQueue([queued] { queued->store(true); });
  driveId_ = disk_->CreateDriveId(2, false);
  auto seed = Make<DirectTorrent_v2>("a/b.txt", DirectContent(2000, 11), true);
  ASSERT_TRUE(Until([&] { return queued->load(); }));
  EXPECT_EQ(seed->GetIoRefs(), 1);
  seed->SetDiskPools(nullptr, -1, -1);
  disk_->Stop();
  disk_.reset();
  EXPECT_EQ(seed->GetIoRefs(), 0);
  disk_ = std::make_shared<DiskIO>();
}
