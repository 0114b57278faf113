// The direct torrent's shared part and version 1: roles, connections,
// login, time-out, verification and completion, reading and sending.

#include "torrent/DirectTorrent.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/AlignedBufWithStorage.h"
#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/HashProvider.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SharedBufferPool.h"
#include "core/SyncPeer.h"
#include "crypto/BaseHash.h"
#include "fs/DiskBuffer.h"
#include "fs/FilesControllerListener.h"
#include "fs/FullFileIndexer.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/TorrentHasher.h"
#include "fs/WorkerPool.h"
#include "fs/tree/OtimeReservation.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/ConnectionPool.h"
#include "net/DataPipeMessageThread.h"
#include "net/TunnelPacketHeader.h"
#include "torrent/DirectSendBudget.h"
#include "torrent/ReadFileJob.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentMetadata.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"
#include "util/BigEndian.h"
#include "util/FormatArgs.h"
#include "util/Memory.h"
#include "util/ParseBounds.h"

// Moves a whole file between two peers as one message: two lengths, the piece metadata, then the
// content. The downloading side connects, sends a login, collects both parts, drops the connection
// and verifies the content on a worker before it finishes. The seeding side waits for send budget,
// reads the file, and sends as soon as both the content and a connection are there, whichever
// comes first. Both roles keep their connections in one map keyed by socket pointer. A worker
// leaves its findings in worker_, and OnDataVerified takes them over.
uint64_t DirectTorrent::DirectTorrentMemoryInUse() {
  return TorrentController::DirectTorrentMemory().load();
}

namespace {

// The torrent and its I/O reference, held by a worker job's two closures. A
// pool stopped before the completion runs drops both unrun: the reference
// goes with the hold, before the torrent can.
class WorkerHold {
 public:
  // Takes one I/O reference, which Release gives back exactly once.
  explicit WorkerHold(std::shared_ptr<DirectTorrent> torrent) : torrent_(std::move(torrent)) {
    torrent_->AddIoRef();
  }
  // A copy would have its own held_ flag, and the single reference taken would be given back
  // twice.
  WorkerHold(const WorkerHold&) = delete;
  WorkerHold& operator=(const WorkerHold&) = delete;
  ~WorkerHold() { Release(); }
  DirectTorrent& Torrent() const { return *torrent_; }
  // The completion's step: the reference goes before the torrent goes on.
  void Release() {
    // The completion calls this and the destructor calls it again later; held_ makes the second
    // call do nothing.
    if (held_) torrent_->ReleaseIoRef();
    held_ = false;
  }

 private:
  // Stays set after Release, so the completion can still reach the torrent through Torrent().
  std::shared_ptr<DirectTorrent> torrent_;
  bool held_ = true;
};

// A heap packet holding a copy of bytes: each connection gets its own.
PacketSpan DirectCopySpan(const uint8_t* bytes, size_t length) {
  PacketBuffer buffer(length, PacketBuffer::HeapAllocator(0));
  buffer.Append(bytes, length);
  return buffer.Finish();
}

}  // namespace

// ---- Sockets

BaseTorrentFile::Socket::Socket(ConnectionPool* pool, bool incoming,
                                DataPipeMessageThreadConfig& config, ByteVector loginBytes)
    : PipeConnection<ByteVectorArenaAdapter>(pool, incoming, config),
      login_bytes_(std::move(loginBytes)) {
  // Parses the member, since the parameter has already been moved from.
  bool parsed = false;
  BencEntity login = BencodedDict::Parse(login_bytes_.data(), login_bytes_.size(), &parsed);
  if (parsed && login.IsDict()) login_ = std::move(login);
  // Whatever the bytes were, login_ ends up a dictionary, so lookups in it need no type check
  // first.
  if (!login_.IsDict()) login_ = BencEntity(BENC_DICT);
}

// Arms the login wait: stage 1 collects the fixed header, stage 2 the body, and stage 0 means no
// login is awaited. loggedIn runs once the login is complete.
void BaseTorrentFile::Socket::ReadLoginFirst(std::function<void()> loggedIn) {
  loggedIn_ = std::move(loggedIn);
  loginStage_ = 1;
  loginFill_ = 0;
}

// Eats login bytes from the front of received and leaves the rest to the caller. loginFill_
// carries progress between calls: a 100-byte body arriving as 60 and then 50 bytes stops at 60 and
// returns false, then takes 40, parses, and returns true with 10 bytes left over. False means that
// the caller must not read payload yet.
bool BaseTorrentFile::Socket::TakeLogin(std::span<uint8_t>* received) {
  while (loginStage_ != 0 && !received->empty() && GetState() < kError) {
    uint8_t* target = loginStage_ == 1 ? loginHeader_ : login_bytes_.data();
    const size_t size = loginStage_ == 1 ? sizeof(loginHeader_) : login_bytes_.size();
    const size_t take = std::min(size - loginFill_, received->size());
    std::memcpy(target + loginFill_, received->data(), take);
    loginFill_ += take;
    *received = received->subspan(take);
    if (loginFill_ < size) break;
    if (loginStage_ == 1) {
      OnLoginHeader();
      // OnLoginHeader has chosen the next stage, or ended the wait or raised an error; the loop
      // condition checks which.
      continue;
    }
    bool parsed = false;
    BencEntity login = BencodedDict::Parse(login_bytes_.data(), login_bytes_.size(), &parsed);
    // A body that does not parse still completes the login, as an empty dictionary, so the
    // callback must cope with missing keys.
    login_ = parsed && login.IsDict() ? std::move(login) : BencEntity(BENC_DICT);
    loginStage_ = 0;
    // Moved to a local first, so that the closure outlives its own call even if it arms or drops a
    // login wait.
    std::function<void()> loggedIn = std::move(loggedIn_);
    if (loggedIn) loggedIn();
  }
  // What follows a failed login is thrown away, so that no caller reads it as payload.
  if (GetState() >= kError) *received = std::span<uint8_t>();
  return loginStage_ == 0 && GetState() < kError;
}

// Reads the header that BuildLogin writes: the marker in byte 0, the text from byte 1 and the
// body's big-endian length in bytes 20 to 23.
void BaseTorrentFile::Socket::OnLoginHeader() {
  const uint32_t length = LoadBigEndian32(loginHeader_ + 20);
  const bool marked = loginHeader_[0] == DirectTorrent::kLoginMarker &&
                      std::memcmp(loginHeader_ + 1, DirectTorrent::kLoginText,
                                  sizeof(DirectTorrent::kLoginText) - 1) == 0;
  // The length is checked before the resize below, so a peer's number cannot cause an allocation
  // above kMaxLoginLength.
  if (!marked || length > DirectTorrent::kMaxLoginLength) {
    // The peer's bytes are not a login this side can take.
    DropLoginWait();
    DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR, "DirectTorrent",
                                               marked ? "login too long" : "login expected"));
    return;
  }
  login_bytes_.ResizeForOverwrite(length);
  loginFill_ = 0;
  loginStage_ = 2;
  // An empty body has to be finished here: the loop in TakeLogin runs only while bytes are left,
  // and after a login without a body none may come.
  if (length != 0) return;
  login_ = BencEntity(BENC_DICT);
  loginStage_ = 0;
  std::function<void()> loggedIn = std::move(loggedIn_);
  if (loggedIn) loggedIn();
}

// A pipe that reaches an error or a later state will not complete its login, so the waiting
// callback is given up unrun. The base class handles the state first, and its return value is
// passed on.
DataPipe::State BaseTorrentFile::Socket::DataPipeOnState(DataPipe* reporter, State state,
                                                         const DataPipeError& error) {
  const State old = PipeConnection<ByteVectorArenaAdapter>::DataPipeOnState(reporter, state, error);
  if (state >= kError) DropLoginWait();
  return old;
}

// Ends the wait without calling the callback. Destroying the closure can release whatever it
// captured, so it is handed to PostFunction, whose empty body exists only to carry it, instead of
// being destroyed in the middle of a call from the pipe. Calling this again does nothing.
void BaseTorrentFile::Socket::DropLoginWait() {
  loginStage_ = 0;
  if (!loggedIn_) return;
  std::function<void()> held = std::move(loggedIn_);
  // A moved-from std::function is left in an unspecified state, so it is cleared explicitly for
  // the test above.
  loggedIn_ = nullptr;
  GetConfig().PostFunction([held = std::move(held)] {});
}

DirectTorrent::Socket::Socket(ConnectionPool* pool, bool incoming,
                              DataPipeMessageThreadConfig& config, ByteVector loginBytes,
                              FrameLimits limits)
    : BaseTorrentFile::Socket(pool, incoming, config, std::move(loginBytes)), limits_(limits) {}

// A state machine that can stop at any byte: stage 0 collects the header, 1 the metadata, 2 the
// content, and 3 means done. A header of 00 00 00 64 00 00 10 00 announces 100 and 4096 bytes,
// which go on as two packets in that order; OnPacket tells them apart by the order alone.
void DirectTorrent::Socket::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                                SocketPipe::WriteContinue* next) {
  *next = SocketPipe::WriteContinue();
  if (!TakeLogin(received)) return;
  while (stage_ < 3) {
    if (stage_ == 0) {
      const size_t take = std::min(sizeof(header_) - header_fill_, received->size());
      std::memcpy(header_ + header_fill_, received->data(), take);
      header_fill_ += take;
      *received = received->subspan(take);
      // Too few bytes for both lengths yet; header_fill_ remembers where the next call goes on.
      if (header_fill_ < sizeof(header_)) return;
      const uint64_t metadataLength = LoadBigEndian32(header_);
      data_length_ = LoadBigEndian32(header_ + 4);
      // Nothing a peer announces is allocated unchecked: the data is at
      // most the file, the metadata what its pieces need.
      if (metadataLength > limits_.MaxMetadataLength() || data_length_ > limits_.file_size) {
        // Later calls skip the loop and discard what they are given.
        stage_ = 3;
        DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR, "DirectTorrent",
                                                   "unexpected payload size"));
        break;
      }
      packet_.ResizeForOverwrite(metadataLength);
      packet_fill_ = 0;
      stage_ = 1;
    }
    const size_t take = std::min(packet_.size() - packet_fill_, received->size());
    // An empty packet may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (take != 0) std::memcpy(packet_.data() + packet_fill_, received->data(), take);
    packet_fill_ += take;
    *received = received->subspan(take);
    // A part announced with length 0 passes this test at once and is still delivered, as an empty
    // packet. Without it, OnPacket would take the content for the metadata.
    if (packet_fill_ < packet_.size()) return;
    ProcessIncomingData(ByteVectorArenaAdapter(std::move(packet_)));
    packet_ = ByteVector();
    packet_fill_ = 0;
    if (stage_ == 1) {
      packet_.ResizeForOverwrite(data_length_);
      stage_ = 2;
    } else {
      stage_ = 3;
    }
  }
  // The downloading side's peer sends nothing after its message.
  *received = std::span<uint8_t>();
}

// ---- The outgoing messages

PacketArea DirectTorrent::OutgoingArea(size_t headroom, size_t capacity) {
  // One pooled block holds the headroom and the payload. The returned pointer lies past the
  // headroom, so a lower layer can write its header in front without moving the payload. With no
  // pooled block the area comes from the heap, with the same headroom.
  AlignedBufWithStorage* buffer = SharedBufferPool::Alloc(headroom + capacity, 0);
  if (buffer == nullptr) return PacketBuffer::HeapAllocator(headroom)(capacity);
  // The slice owns the buffer from here: the last piece sent frees it.
  Memory::ArenaSpan owner = buffer->AsReportingSlice(0, [] {});
  // Gives up the reference from Alloc. This has to follow the slice, which by now keeps the block
  // alive by itself.
  SharedBufferPool::Release(buffer);
  if (owner.empty()) return PacketBuffer::HeapAllocator(headroom)(capacity);
  uint8_t* data = owner.data() + headroom;
  return PacketArea{data, std::move(owner)};
}

PacketBuffer::AllocateFunction DirectTorrent::OutgoingAreas(size_t headroom) {
  return [headroom](size_t capacity) { return OutgoingArea(headroom, capacity); };
}

// Gives one socket its own span over a piece, by the cheapest way that works: a second slice of
// the pooled block, a copy in a new pooled block, or a plain heap copy. The slices' callbacks
// capture hold, so the budget stays taken until the last of them is gone.
PacketSpan DirectTorrent::ShareOutgoing(const OutgoingSpan& piece,
                                        const std::shared_ptr<const void>& hold) {
  if (piece.owner.kind() == Memory::ArenaSpan::kBufferSlice) {
    // From the piece's own start: every connection's socket shares the
    // buffer, and a layer below that wrote its header in the room in front
    // (the tunnel's names its socket) would write over that of a socket
    // whose piece has not gone yet.
    AlignedBufWithStorage* buffer = AlignedBufWithStorage::OfSlice(piece.owner);
    // The slice starts at the payload: for the message header, built with 40 bytes of headroom,
    // the offset is 40.
    Memory::ArenaSpan slice =
        buffer->AsReportingSlice(static_cast<uint64_t>(piece.data - buffer->Data()), [hold] {});
    if (!slice.empty()) return PacketSpan{piece.data, piece.length, std::move(slice)};
  }
  // A piece of its own for this socket, which holds the budget as long; the
  // room in front of it is this socket's alone.
  PacketArea area = OutgoingArea(kOwnPieceHeadroom, piece.length);
  // OfSlice below needs a pooled block; when OutgoingArea fell back to the heap, a simple copy is
  // returned instead.
  if (area.owner.kind() != Memory::ArenaSpan::kBufferSlice) {
    return DirectCopySpan(piece.data, piece.length);
  }
  std::memcpy(area.data, piece.data, piece.length);
  Memory::ArenaSpan slice =
      AlignedBufWithStorage::OfSlice(area.owner)->AsReportingSlice(0, [hold] {});
  if (slice.empty()) return DirectCopySpan(piece.data, piece.length);
  return PacketSpan{area.data, piece.length, std::move(slice)};
}

// ---- Construction and state

DirectTorrent::DirectTorrent(std::shared_ptr<const TransferSettings> settings)
    : DirectTorrent(kKindDirect, std::move(settings)) {}

// The activity clock starts at construction, so a torrent that has not connected yet gets the full
// time-out.
DirectTorrent::DirectTorrent(int32_t type, std::shared_ptr<const TransferSettings> settings)
    : BaseTorrentFile(std::move(settings)), type_(type), last_activity_(CachedMonotonicSeconds()) {}

// Gives back exactly what AddCountedMemory added. Sockets are shared and may outlive the torrent,
// so their pointer to it is cleared, but only where this torrent is still the listener.
DirectTorrent::~DirectTorrent() {
  TorrentController::DirectTorrentMemory().fetch_sub(counted_memory_);
  for (auto& [key, connection] : connections_) {
    if (connection.own != nullptr && connection.own->GetListener() == this) {
      connection.own->SetListener(nullptr);
    }
  }
}

// Arguments left empty, zero or unset keep the values the torrent already has. The steps depend on
// order: the piece count needs the final piece size, and the default relative path needs the final
// name.
void DirectTorrent::Configure(Args args) {
  args_ = std::move(args);
  if (!args_.log_tag.empty()) log_tag_ = args_.log_tag;
  if (!args_.full_path.empty()) name_ = args_.full_path;
  if (!args_.share_id.empty()) share_id_ = args_.share_id;
  if (args_.folder_key != nullptr) folder_key_ = args_.folder_key;
  // Written back because VerifyPieces reads the key from args_, which may have come without one.
  args_.folder_key = folder_key_;
  if (args_.is_seed_side.has_value()) is_seed_side_ = *args_.is_seed_side;
  if (args_.hash_required.has_value()) hash_required_ = *args_.hash_required;
  if (args_.piece_size != 0) piece_size_ = args_.piece_size;
  piece_count_ = FullFileIndexer::CalcPieceCount(args_.file_size, piece_size_);
  if (args_.relative_path.empty()) args_.relative_path = GetName();
}

void DirectTorrent::LogStatus() {
  const int64_t now = CachedMonotonicSeconds();
  // Logs at most once in more than ten seconds: after a line at second 100, a call at 110 is
  // skipped and one at 111 logs.
  if (now - last_status_ <= 10) return;
  last_status_ = now;
  LogTf("state: '%s' error: '%s' connected: %d, refs: %d, deleted: %d", StateName(GetState()),
        GetErrorName().c_str(), static_cast<int>(connections_.size()), GetIoRefs(),
        IsDeleted() ? 1 : 0);
}

std::vector<std::shared_ptr<SyncPeer>> DirectTorrent::GetPeers() const {
  std::vector<std::shared_ptr<SyncPeer>> peers;
  for (const auto& [key, connection] : connections_) peers.push_back(connection.peer);
  return peers;
}

// A coarse figure, as partly received data is not counted: a file of 1000 bytes reports 1000 until
// its content is verified, then 500 during the work after the download, and 0 when seeding.
uint64_t DirectTorrent::GetBytesLeft() const {
  if (GetState() == SEED) return 0;
  if (GetState() == POST_DOWNLOAD_WORK) return args_.file_size / 2;
  return args_.file_size;
}

bool DirectTorrent::IsActive() const {
  // The limit is inclusive: with a time-out of 60 and activity at second 100, the torrent is
  // active through second 160.
  return CachedMonotonicSeconds() - last_activity_ <= args_.peer_data_timeout;
}

// Both totals must grow together, since the destructor subtracts counted_memory_ from the shared
// one.
void DirectTorrent::AddCountedMemory(uint64_t bytes) {
  counted_memory_ += bytes;
  TorrentController::DirectTorrentMemory().fetch_add(bytes);
}

void DirectTorrent::BarDirect() {
  if (args_.bar_direct) args_.bar_direct();
}

// Both roles begin in LOAD. The downloading side stops here and moves on in ConnectPeer; the
// seeding side goes on to get its file read.
void DirectTorrent::Start() {
  SetState(LOAD);
  if (!IsSeedSide()) return;
  if (args_.file_size > args_.max_file_size) {
    // A file over the limit takes the same path as a failed read, so it is never loaded and the
    // torrent stops in one place.
    OnFileRead(FileRead{EFBIG, {}, {}, {}});
    return;
  }
  // The read waits its turn on the send budget: what the agent has read and
  // not yet sent stays bounded however many peers ask for files at once. It
  // asks once the step that made the torrent has given it its connection,
  // whose peer the read counts for.
  const std::weak_ptr<DirectTorrent> weak = Self();
  if (!Budget().Later([weak] {
        if (const std::shared_ptr<DirectTorrent> torrent = weak.lock()) torrent->RequestRead();
      })) {
    // Later did not take the call, so the request is made right away, perhaps before a connection
    // exists.
    RequestRead();
  }
}

DirectSendBudget& DirectTorrent::Budget() const {
  return args_.send_budget != nullptr ? *args_.send_budget : *DirectSendBudget::Agent();
}

// Asks for budget for the whole message, counted for the first connection's peer, or for nobody
// when there is none yet. The closure holds only a weak pointer, so a request waiting in the queue
// does not keep a dropped torrent alive.
void DirectTorrent::RequestRead() {
  if (IsDeleted()) return;
  const void* party = connections_.empty() ? nullptr : connections_.begin()->second.peer.get();
  const std::weak_ptr<DirectTorrent> weak = Self();
  Budget().Request(args_.file_size + DirectSendBudget::kMessageOverhead, party, weak,
                   [weak](DirectSendBudget::Hold hold) {
                     const std::shared_ptr<DirectTorrent> torrent = weak.lock();
                     if (torrent == nullptr || torrent->IsDeleted()) return;
                     // Kept from before the read starts until SendToPeers has handed it to the
                     // pieces.
                     torrent->send_hold_ = std::move(hold);
                     torrent->ReadToSeed();
                   });
}

void DirectTorrent::ReadToSeed() {
  // The whole file in memory, no file above the direct limit, its metadata
  // made from the bytes read: a peer's download is checked against it.
  auto job = std::make_unique<ReadFileJob>(
      this, true, GetName(), args_.file_size,
      [this](const ErrorInfo& error, std::shared_ptr<DiskBuffer> data, const SyncFileInfo&,
             ByteVector&& metadata, ByteVector&& hash) {
        FileRead read;
        // A precondition failure becomes ESTALE, the one code that makes OnFileRead ask for the
        // file to be indexed again. Other failures keep their system code, or become EIO when they
        // have none.
        if (error.IsError()) {
          // The file shrank, or was replaced while it was read.
          read.error = error.IsPreconditionFailed() ? ESTALE
                       : error.system_error != 0    ? error.system_error
                                                    : EIO;
        } else if (!args_.entry_hash.empty() && hash != args_.entry_hash) {
          // Content that no longer gives the entry's hash is not the entry's
          // file.
          read.error = ESTALE;
        } else if (data != nullptr) {
          read.content = ByteVector(data->Data(), data->Size());
          read.metadata = std::move(metadata);
          read.hash = std::move(hash);
        }
        OnFileRead(std::move(read));
      });
  // A job that was not queued will not report back, so the failure is reported here; otherwise the
  // torrent would stay in LOAD.
  if (!QueueDiskJob(std::move(job), false)) OnFileRead(FileRead{EINVAL, {}, {}, {}});
}

// Ends the read on either path. A torrent removed meanwhile only gives its budget back. On failure
// error_to_send_ is set, which stops PrepareOutgoingData from building a payload, and the peers
// are dropped.
void DirectTorrent::OnFileRead(FileRead&& read) {
  if (IsDeleted()) {
    send_hold_.reset();
    return;
  }
  // Dropping the peers may release the last outside reference, so the torrent holds itself until
  // the method returns.
  const std::shared_ptr<DirectTorrent> self = Self();
  if (read.error != 0) {
    // Only an error frame goes now.
    send_hold_.reset();
    LogTf("read file error %d", read.error);
    if (read.error == ESTALE) IndexChangedFileAgain();
    error_to_send_ = SE_TORRENT_FILE_CANT_SEED;
    DisconnectPeers(read.error == ESTALE ? "file changed" : "read file error");
    return;
  }
  content_ = std::move(read.content);
  content_size_ = content_.size();
  metadata_ = std::move(read.metadata);
  read_hash_ = std::move(read.hash);
  // Has to come before the send, as PrepareOutgoingData builds nothing in another state.
  SetState(SEED);
  OnDoneReadingFromFile();
}

// Serves the connections that arrived while the file was being read; later ones are served from
// OnIncomingConnection.
void DirectTorrent::OnDoneReadingFromFile() {
  SendToPeers(false);
}

// Gives the entry the hash found by reading the file, if it had none. The shared entry is const,
// so a copy is changed, and the members are replaced only once the tree has accepted it: a refusal
// leaves the torrent as it was.
void DirectTorrent::TakeReadHash() {
  if (!args_.entry_hash.empty() || read_hash_.empty() || target_entry_ == nullptr ||
      controller_ == nullptr) {
    return;
  }
  auto entry = std::make_shared<SyncFileEntry>(*target_entry_);
  entry->ResetOwner();
  entry->SetHash(read_hash_, args_.file_size, static_cast<uint32_t>(GetPieceCount()));
  // Its new time and signature; null when this agent may not change the
  // folder, and then the entry stays as it is.
  std::unique_ptr<OtimeReservation> reservation = controller_->AddEntryToTree(entry.get());
  if (reservation == nullptr) return;
  entry_reservation_ = std::move(reservation);
  target_entry_ = std::move(entry);
  args_.entry_hash = read_hash_;
  write_hash_meta_on_release_ = true;
  entry_changed_ = true;
}

// Takes the entry that came with the message, preferring the binary form to the bencoded one. It
// returns false only if an entry was there and could not be used; no entry at all counts as
// success.
bool DirectTorrent::TakePeerEntry() {
  ByteVector net = std::move(worker_.entry_net);
  ByteVector bencoded = std::move(worker_.entry_dict);
  // The bytes are used once: when OnDataVerified runs again after a second verification, this
  // method finds nothing and returns true.
  worker_.entry_net = ByteVector();
  worker_.entry_dict = ByteVector();
  if (net.empty() && bencoded.empty()) return true;
  if (GetError() != nullptr || GetFsError().kind != 0) return true;
  bool failed = false;
  SyncFileEntry entry;
  if (!net.empty()) {
    entry =
        EntryFromBinary(this, net.data(), net.size(),
                        source_peer_ != nullptr ? source_peer_->GetPeerID() : PeerID(), &failed);
  } else {
    BencEntity dict;
    if (!Bencoding::ParseAll(reinterpret_cast<const char*>(bencoded.data()), bencoded.size(), dict,
                             ParseBounds::kTorrentWire.treeBytes) ||
        !dict.IsDict()) {
      // Bytes that are no dictionary become an empty one, so EntryFromDict decides about them as
      // it does about missing fields.
      dict = BencEntity(BENC_DICT);
    }
    entry = EntryFromDict(this, dict, &failed);
  }
  if (failed) {
    // A rejected entry leaves an empty one behind, not the earlier entry.
    target_entry_ = std::make_shared<const SyncFileEntry>();
    return false;
  }
  entry.SetHavePieces(0);
  // The content is checked against this agent's hash when it has one: the
  // peer's entry tells the hash only to an entry without.
  if (args_.entry_hash.empty()) args_.entry_hash = entry.GetHashVector();
  target_entry_ = std::make_shared<const SyncFileEntry>(std::move(entry));
  return true;
}

// ---- Connections

DirectTorrent::Connection* DirectTorrent::FindConnection(const void* socket) {
  // The returned pointer survives insertions of other connections but not the erasure of its own.
  const auto it = connections_.find(socket);
  return it != connections_.end() ? &it->second : nullptr;
}

void DirectTorrent::AddConnection(Connection connection) {
  // The key is read before the move, which empties connection.socket. A socket that is already in
  // the map keeps its first record, since emplace does not replace.
  const void* key = connection.socket.get();
  connections_.emplace(key, std::move(connection));
}

// False both for an unknown socket and for one that is not a BaseTorrentFile::Socket, whose own
// pointer is null.
bool DirectTorrent::IsOwnSocket(const void* socket) const {
  const auto it = connections_.find(socket);
  return it != connections_.end() && it->second.own != nullptr;
}

// Opens the download's single connection; a second call while one is open is refused. DOWNLOAD is
// set only after success, and packets that arrive in another state make PipeConnectionOnPacket
// close the connection.
bool DirectTorrent::ConnectPeer(const std::shared_ptr<SyncPeer>& peer) {
  if (!connections_.empty()) {
    LogTf("%s already connected", "ConnectPeer");
    return false;
  }
  if (peer == nullptr || IsSeedSide() || !OpenConnection(peer)) {
    LogTf("%s failed to connect", "ConnectPeer");
    return false;
  }
  SetState(DOWNLOAD);
  source_peer_ = peer;
  return true;
}

bool DirectTorrent::OpenConnection(const std::shared_ptr<SyncPeer>& peer) {
  FrameLimits limits;
  limits.file_size = args_.file_size;
  limits.piece_count = GetPieceCount();
  limits.max_file_size = args_.max_file_size;
  // Both ends choose the message's version by the other agent's.
  const bool v2 = peer->GetPeerVersion().Packed() > 0x0202FFFF;
  // Carries the new socket out of the factory below. It stays null when the factory was not run or
  // declined, which is checked as soon as ConnectTunnel returns. The pointer has its own deleter
  // because the pipe has to end through DataPipe::Delete.
  auto made = std::make_shared<std::shared_ptr<BaseTorrentFile::Socket>>();
  peer->ConnectTunnel(
      [made, limits, v2](ConnectionPool* pool, DataPipeMessageThreadConfig& config) -> DataPipe* {
        if (pool->IsPausedNT()) return nullptr;
        BaseTorrentFile::Socket* socket;
        if (v2) {
          socket = new DirectTorrent_v2::Socket(pool, false, config, ByteVector(),
                                                limits.MaxMessageLength());
        } else {
          socket = new Socket(pool, false, config, ByteVector(), limits);
        }
        *made = std::shared_ptr<BaseTorrentFile::Socket>(
            socket, [](BaseTorrentFile::Socket* pipe) { DataPipe::Delete(pipe); });
        return socket;
      },
      TunnelCommand::kDirectTorrent);
  if (*made == nullptr) return false;
  BaseTorrentFile::Socket* own = made->get();
  // Goes into the map before the listener is set, because events from a socket that is not in the
  // map are ignored.
  AddConnection(Connection{peer, *made, own});
  own->SetListener(this);
  own->DeliverMTCallbacks(true);
  return true;
}

void DirectTorrent::SendLogin(Connection& connection) {
  if (IsSeedSide() || connection.socket == nullptr) return;
  LogTf("send login - peer:%D file:\"%s\"", args_.own_peer_id.data(),
        static_cast<int>(PeerID::kSize), args_.relative_path.c_str());
  connection.socket->SendMT(BuildLogin(connection.peer->GetPeerVersion().Packed()));
}

// Serializes the login with room left in front, then steps back into that room to write the
// header, so the body is not copied.
PacketSpan DirectTorrent::BuildLogin(uint32_t peerVersion) const {
  BencEntity login(BENC_DICT);
  BencodedDict& dict = login.AsDict();
  const TorrentLoginRequisites requisites =
      args_.requisites ? args_.requisites(peerVersion) : TorrentLoginRequisites();
  dict.InsertString("f", args_.relative_path);
  dict.InsertBytes("p", args_.own_peer_id.data(), PeerID::kSize);
  dict.InsertByteVector("s", GetShareId());
  requisites.Serialize(dict);
  PacketSpan span = Bencoding::SerializeReserved(login, 4096, kLoginHeaderSize);
  // Taken before the span grows: the length field counts the body alone, so a 300-byte body is
  // announced as 300.
  const auto length = static_cast<uint32_t>(span.length);
  span.data -= kLoginHeaderSize;
  span.length += kLoginHeaderSize;
  span.data[0] = kLoginMarker;
  std::memcpy(span.data + 1, kLoginText, sizeof(kLoginText) - 1);
  StoreBigEndian32(span.data + 20, length);
  return span;
}

PacketSpan DirectTorrent::FrameMessage(const BencEntity& dict) {
  return FrameMessageIn(dict, 4096, PacketBuffer::HeapAllocator(4));
}

// Puts a 4-byte big-endian length before the dictionary: 10 serialized bytes become a 14-byte span
// that begins 00 00 00 0A. The allocator has to leave at least 4 bytes of headroom, since the
// prefix is written by stepping back. A message that is too long gives an empty span.
PacketSpan DirectTorrent::FrameMessageIn(const BencEntity& dict, size_t capacity,
                                         PacketBuffer::AllocateFunction allocate) {
  PacketBuffer buffer(capacity, std::move(allocate));
  BencodedDict::SerializeToSpan(buffer, dict);
  PacketSpan span = buffer.Finish();
  // A length whose first byte is the login marker would be read as a login.
  if (span.length >= kFirstMisreadLength) return PacketSpan();
  const auto length = static_cast<uint32_t>(span.length);
  span.data -= 4;
  span.length += 4;
  StoreBigEndian32(span.data, length);
  return span;
}

PacketSpan DirectTorrent::BuildErrorMessage(SYNC_ERROR error, const std::string& path) {
  BencEntity message(BENC_DICT);
  message.AsDict().InsertString("error", SyncErrorToName(error));
  message.AsDict().InsertString("f", path);
  return FrameMessage(message);
}

void DirectTorrent::SendErrorMessage(DataPipeMessageThread& socket, SYNC_ERROR error,
                                     const std::string& path) {
  socket.SendMT(BuildErrorMessage(error, path));
}

// Adds a peer's connection and serves it at once if the file is already read; otherwise
// SendToPeers returns without sending and the connection waits for OnDoneReadingFromFile. A socket
// that already has a listener keeps it.
void DirectTorrent::OnIncomingConnection(const std::shared_ptr<SyncPeer>& peer,
                                         std::shared_ptr<DataPipeMessageThread> socket,
                                         SYNC_ERROR error, bool wantsEntry) {
  const std::shared_ptr<DirectTorrent> self = Self();
  LogTf("got incoming connection");
  auto* own = dynamic_cast<BaseTorrentFile::Socket*>(socket.get());
  const void* key = socket.get();
  AddConnection(Connection{peer, std::move(socket), own, false, wantsEntry});
  if (own != nullptr && own->GetListener() == nullptr) {
    own->SetListener(this);
    own->DeliverMTCallbacks(true);
  }
  (void)key;
  // An error of the torrent's own (its file could not be read) stays.
  if (error != SE_NO_ERROR) error_to_send_ = error;
  // Counts the time-out from the newest connection.
  last_activity_ = CachedMonotonicSeconds();
  SendToPeers(error_to_send_ != SE_NO_ERROR);
}

void DirectTorrent::PipeConnectionOnState(PipeConnection<ByteVectorArenaAdapter>* connection,
                                          DataPipe::State state, const DataPipeError& error) {
  // The map's keys are DataPipeMessageThread addresses. Passed on as a plain void pointer, the
  // base-class pointer could be a different address and would not be found, so it is cast first.
  OnConnectionState(static_cast<DataPipeMessageThread*>(connection), state, error);
}

// Connecting triggers the login; an error or a later state ends the connection, and states between
// are ignored. Sockets that DisconnectPeers has already taken out of the map do not get past the
// lookup.
void DirectTorrent::OnConnectionState(const void* socket, DataPipe::State state,
                                      const DataPipeError& error) {
  Connection* connection = FindConnection(socket);
  if (connection == nullptr) return;
  const std::shared_ptr<DirectTorrent> self = Self();
  if (state == DataPipe::kConnected) {
    SendLogin(*connection);
    return;
  }
  if (state < DataPipe::kError) return;
  connections_.erase(socket);
  if (ReleaseSeedTorrent()) return;
  // Set first, because DisconnectPeers passes it on with the reason.
  peer_error_ = error.code;
  // A peer whose frames do not fit the file gets no direct download of it.
  if (error.code == SE_NET_STREAM_ERROR) {
    BarDirect();
    DisconnectPeers("unexpected payload size");
    return;
  }
  // The connection made by ConnectPeer is already erased, so this normally reaches the second
  // branch of DisconnectPeers, which tells source_peer_.
  DisconnectPeers("connection closed");
}

// Removes a seeding torrent once its last connection is gone. True means only that this is the
// seeding side and the caller should stop; other connections may still be open.
bool DirectTorrent::ReleaseSeedTorrent() {
  if (!IsSeedSide()) return false;
  if (connections_.empty() && !IsDeleted()) Remove("work complete");
  return true;
}

void DirectTorrent::PipeConnectionOnPacket(PipeConnection<ByteVectorArenaAdapter>* connection,
                                           ByteVectorArenaAdapter&& packet) {
  const void* socket = static_cast<DataPipeMessageThread*>(connection);
  if (FindConnection(socket) == nullptr) return;
  const std::shared_ptr<DirectTorrent> self = Self();
  // Only the downloading side takes a message, and only from its source:
  // read literally, a seeding side would verify it and take it as the
  // file's content.
  if (IsSeedSide() || GetState() != DOWNLOAD) {
    LogTf("unexpected packet of %z bytes, connection closed", uint64_t{packet.size()});
    connections_.erase(socket);
    ReleaseSeedTorrent();
    return;
  }
  OnPacket(std::move(packet));
}

// The first packet is the metadata, even when empty, and the second the content, which must have
// exactly the expected size. The connection is dropped before verification, as nothing more is
// wanted from the peer.
void DirectTorrent::OnPacket(ByteVector&& packet) {
  if (!metadata_set_) {
    metadata_ = std::move(packet);
    metadata_set_ = true;
    return;
  }
  if (packet.size() != args_.file_size) {
    peer_error_ = SE_NET_STREAM_ERROR;
    BarDirect();
    DisconnectPeers("unexpected payload size");
    return;
  }
  // Read before the move below, which leaves the packet without its size.
  const uint64_t length = packet.size();
  AlignForStorage(std::move(packet));
  DisconnectPeers("all data received");
  // Counts the message as a whole: 1000 bytes of content with 100 of metadata add 1108.
  AddCountedMemory(length + metadata_.size() + 8);
  StartVerification();
}

// ---- Verification and completion

void DirectTorrent::AlignForStorage(ByteVector&& data) {
  const size_t alignment = args_.unbuffered_storage ? 4096 : args_.aligned_buffers ? 8 : 1;
  if (reinterpret_cast<uintptr_t>(data.data()) % alignment != 0) {
    AlignForStorage(data.data(), data.size());
    return;
  }
  file_data_ = std::move(data);
  file_view_ = std::span<const uint8_t>(file_data_.data(), file_data_.size());
}

// Copies into a buffer with up to one alignment of slack in front. The source must not lie in
// file_data_, whose old content is dropped first.
void DirectTorrent::AlignForStorage(const uint8_t* data, size_t length) {
  const size_t alignment = args_.unbuffered_storage ? 4096 : args_.aligned_buffers ? 8 : 1;
  file_data_ = ByteVector();
  file_data_.ResizeForOverwrite(length + alignment);
  const uintptr_t start = reinterpret_cast<uintptr_t>(file_data_.data());
  // The outer remainder handles a start that already fits: with alignment 8, a start 3 past a
  // boundary moves by 5, and one on the boundary by 0, not 8.
  uint8_t* placed = file_data_.data() + (alignment - start % alignment) % alignment;
  if (length != 0) std::memcpy(placed, data, length);
  file_view_ = std::span<const uint8_t>(placed, length);
}

void DirectTorrent::StartVerification() {
  SetState(STATE_VERIFY_DATA);
  // Without a worker pool the same two steps run one after the other on the calling thread.
  if (args_.workers == nullptr) {
    VerifyOnWorker();
    OnDataVerified();
    return;
  }
  // The worker holds the torrent: its fields stay until the completion.
  const auto held = std::make_shared<WorkerHold>(Self());
  args_.workers->RunAsync([held] { held->Torrent().VerifyOnWorker(); },
                          [held] {
                            // The reference is given back first, so that it is no longer counted
                            // when OnDataVerified gets to Remove. The hold still keeps the torrent
                            // alive for the call.
                            held->Release();
                            held->Torrent().OnDataVerified();
                          });
}

// verified means that the check has run, not that it passed; failed tells the result.
// OnDataVerified relies on this to start at most one further pass.
void DirectTorrent::VerifyOnWorker() {
  if (!VerifyPieces(metadata_.data(), metadata_.size(), args_.entry_hash)) worker_.failed = true;
  worker_.verified = true;
}

// Checks the metadata against the expected content hash, then the hash of each piece listed in it
// against the received bytes. An empty file needs only empty data. Without a hash or folder key
// there is nothing to check against, and the result depends on whether a hash is required.
bool DirectTorrent::VerifyPieces(const uint8_t* metadata, size_t metadataLength,
                                 const ByteVector& expectedHash) {
  const std::span<const uint8_t> data = file_view_;
  if (args_.file_size == 0) return data.empty();
  if (expectedHash.empty() || args_.folder_key == nullptr) {
    if (!IsHashRequired()) return true;
    LogTf("missing file entry in response while meta hash is unknown");
    return false;
  }
  const HashProvider& provider = args_.folder_key->GetHashProvider();
  TorrentMetadataExpectation expected;
  expected.piece_size = GetPieceSize();
  expected.piece_count = GetPieceCount();
  expected.file_size = args_.file_size;
  expected.content_hash = expectedHash;
  expected.hash_provider = &provider;
  expected.log_tag = GetLogTag();
  expected.torrent = this;
  expected.name = GetName();
  TorrentMetadataPieces pieces;
  std::string errorText;
  if (metadata == nullptr || metadataLength == 0 ||
      !ParseTorrentMetadata(expected, metadata, metadataLength, pieces, &errorText)) {
    LogTf("unable to parse metadata, err: %s", errorText.empty() ? "none" : errorText.c_str());
    return false;
  }
  const uint64_t pieceLength = pieces.piece_length;
  for (uint64_t i = 0; i < pieces.hashes.size(); ++i) {
    const uint64_t offset = i * pieceLength;
    // Metadata that lists a piece beyond the end of the data fails, and the subtraction below
    // cannot wrap around.
    if (offset >= data.size()) return false;
    // The last piece may be shorter: 2500 bytes in pieces of 1000 are hashed as 1000, 1000 and
    // 500.
    const uint64_t length = std::min<uint64_t>(pieceLength, data.size() - offset);
    const std::unique_ptr<BaseHash> digest = provider.CreatePieceHash();
    digest->Update(data.data() + offset, length);
    ByteVector hash;
    hash.resize(provider.GetDigestSize());
    if (!digest->Final(hash.data(), hash.size())) return false;
    if (hash != pieces.hashes[i]) {
      LogTf("wrong piece %z hash: %B != %B", i, &hash, &pieces.hashes[i]);
      return false;
    }
  }
  return true;
}

// Decides how the download ends, checking a peer's error first, then a wrong size, then the entry
// and the hashes. The findings are copied even for a removed torrent, which then goes no further.
void DirectTorrent::OnDataVerified() {
  // What the worker found, taken over on the core thread.
  if (worker_.failed) verification_failed_ = true;
  if (worker_.peer_error != SE_NO_ERROR) peer_error_ = worker_.peer_error;
  wrong_size_ = worker_.wrong_size;
  if (IsDeleted()) return;
  const std::shared_ptr<DirectTorrent> self = Self();
  if (peer_error_ != SE_NO_ERROR) {
    // The disconnect after the last byte has already marked the peers as notified; clearing the
    // mark lets the source peer be told of this error too.
    peers_notified_ = false;
    DisconnectPeers("got error from peer");
    return;
  }
  if (wrong_size_) {
    peer_error_ = SE_NET_STREAM_ERROR;
    BarDirect();
    DisconnectPeers("unexpected payload size");
    return;
  }
  if (!verification_failed_ && !TakePeerEntry()) verification_failed_ = true;
  if (!verification_failed_ && !worker_.verified) {
    // The content hash came with the message's entry: the pieces now.
    StartVerification();
    return;
  }
  if (verification_failed_) {
    DisconnectPeers("data verification failed");
    BarDirect();
    return;
  }
  // The bytes are credited only here, so content that failed verification does not count as
  // downloaded.
  if (source_peer_ != nullptr) source_peer_->OnDataReceived(args_.file_size);
  if (TrafficStatListener* traffic = GetTrafficListener(); traffic != nullptr) {
    traffic->AddDownloaded(args_.file_size);
  }
  // The torrent keeps no metadata: the folder's database does, so that the
  // file can be served piece by piece without hashing it again.
  if (!metadata_.empty() && !args_.entry_hash.empty() && args_.store_metadata) {
    args_.store_metadata(args_.entry_hash, std::move(metadata_));
    metadata_ = ByteVector();
  }
  SetState(POST_DOWNLOAD_WORK);
  // The torrent is already marked removed when on_finished runs, and self keeps it alive for that
  // call.
  Remove("work complete");
  if (args_.on_finished) args_.on_finished(*this);
}

// ---- Sending

bool DirectTorrent::PrepareOutgoingData() {
  if (!outgoing_.empty()) return true;
  if (error_to_send_ != SE_NO_ERROR || GetState() != SEED) return false;
  // The header and the metadata in one shared buffer for every connection;
  // the content is copied for each.
  const size_t headerLength = 8 + metadata_.size();
  // Leaves 40 bytes in front for the headers of lower layers.
  PacketArea area = OutgoingArea(40, headerLength);
  if (area.data == nullptr) return false;
  uint8_t* header = area.data;
  StoreBigEndian32(header, static_cast<uint32_t>(metadata_.size()));
  StoreBigEndian32(header + 4, static_cast<uint32_t>(content_.size()));
  if (!metadata_.empty()) std::memcpy(header + 8, metadata_.data(), metadata_.size());
  outgoing_.push_back(OutgoingSpan{header, headerLength, std::move(area.owner)});
  // Has no owner, so ShareOutgoing copies it for each socket. The piece points into content_,
  // which must not be changed or moved while outgoing_ is in use.
  if (!content_.empty()) outgoing_.push_back(OutgoingSpan{content_.data(), content_.size(), {}});
  return true;
}

// Can be called again at any time: the served flag lets each connection get the message once, so a
// call for a new connection does not repeat it to the others. Returns whether anything was sent.
bool DirectTorrent::SendToPeers(bool failing) {
  if (!PrepareOutgoingData()) return false;
  payload_sent_ = true;
  const uint64_t bytes = failing ? 0 : content_size_;
  bool sent = false;
  for (auto& [key, connection] : connections_) {
    if (connection.served) continue;
    connection.served = true;
    sent = true;
    if (connection.peer != nullptr) connection.peer->OnDataSent(bytes);
    if (TrafficStatListener* traffic = GetTrafficListener(); traffic != nullptr) {
      traffic->AddUploaded(bytes);
    }
    for (const OutgoingSpan& piece : outgoing_) {
      connection.socket->SendMT(ShareOutgoing(piece, send_hold_));
    }
  }
  // What was read for these connections is counted by their pieces from
  // here, until the network lets go of them.
  if (sent) send_hold_.reset();
  return sent;
}

// ---- Stopping

void DirectTorrent::StopWith(SYNC_ERROR peerError, const std::string& reason) {
  peer_error_ = peerError;
  DisconnectPeers(reason);
}

// Closes the connections and, on the downloading side, tells the peers why. The first reason is
// kept as the stop reason, except the one for a completed transfer, which is not a failure.
void DirectTorrent::DisconnectPeers(const std::string& reason) {
  if (stop_reason_.empty() && reason != "all data received") stop_reason_ = reason;
  // Through the folder's transfer, which counts the losses to socket errors;
  // a torrent made without a folder tells its peer itself.
  auto notify = [this, &reason](const std::shared_ptr<SyncPeer>& peer, bool socketFailure) {
    if (peer == nullptr) return;
    if (controller_ != nullptr) {
      controller_->GetListener().OnTorrentConnectionChanged(
          this, peer, true, static_cast<uint64_t>(peer_error_), reason, socketFailure);
    } else {
      peer->OnTorrentConnectionChanged(this, true, peer_error_, reason.c_str());
    }
  };
  if (!connections_.empty()) {
    LogTf("kill peers: %s, peer error: %Lu", reason.c_str(), static_cast<int64_t>(peer_error_));
    std::map<const void*, Connection> dropped;
    // The map is emptied before anyone is told, so a call that comes back into the torrent finds
    // no connections and cannot disturb the loops below.
    dropped.swap(connections_);
    for (auto& [key, connection] : dropped) {
      if (connection.own != nullptr && connection.own->GetListener() == this) {
        // Cleared so that closing these sockets does not come back as a state change.
        connection.own->SetListener(nullptr);
      }
    }
    if (GetState() != SEED && !IsSeedSide()) {
      // Set before the calls, so that a nested DisconnectPeers does not notify again.
      peers_notified_ = true;
      for (auto& [key, connection] : dropped) {
        notify(connection.peer,
               connection.socket != nullptr && connection.socket->GetState() == DataPipe::kError);
      }
    }
    return;
  }
  // With no connection left, the source peer is still told, but only if it has not been already.
  if (GetState() != SEED && !IsSeedSide() && !peers_notified_ && source_peer_ != nullptr) {
    peers_notified_ = true;
    notify(source_peer_, false);
  }
}

void DirectTorrent::OnTick() {
  // An active torrent is left alone; after the time-out the peers are dropped, and a later tick
  // comes here again unless the torrent was removed or became active.
  if (IsActive() || IsDeleted()) return;
  CheckInactivityTimeout();
  DisconnectPeers("direct torrent peer timed out");
}

// Takes effect once: the torrent is marked as removed before the peers are dropped, so a nested
// call returns at the first line.
void DirectTorrent::Remove(const std::string& reason) {
  if (IsDeleted()) return;
  const std::weak_ptr<BaseTorrentFile> weak = weak_from_this();
  // Keeps the torrent alive to the end of the method. Locking a weak pointer gives null when no
  // shared pointer owns the object, where shared_from_this would throw.
  const std::shared_ptr<BaseTorrentFile> self = weak.lock();
  MarkRemoved();
  DisconnectPeers("torrent removed: " + reason);
  LogTf("removing direct torrent for file: %s, io: %d", reason.c_str(), GetIoRefs());
  ReleaseOnceIdle();
}
