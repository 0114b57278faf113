// A peer wire connection's received messages, the peer's piece state, this
// side's piece announcements and the check that ends a connection with
// nothing left to exchange.

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "core/CoreClock.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/PeerWire.h"
#include "torrent/TorrentFile.h"
#include "util/BigEndian.h"
#include "util/SenderRights.h"

namespace {

// Room in front of a frame for the pipes below.
constexpr size_t kFrameHeadroom = 40;

// Counts only the bytes that count pieces fill, so longer, word-rounded storage adds nothing.
// Spare bits in the last of those bytes would be counted, which is why OnPieceCountChanged clears
// them first.
uint64_t DispatchCountBits(const std::vector<uint8_t>& bits, uint64_t count) {
  uint64_t total = 0;
  for (size_t i = 0; i < PeerWire::BitfieldBytes(count) && i < bits.size(); ++i) {
    total += static_cast<uint64_t>(std::popcount(bits[i]));
  }
  return total;
}

// Clears the bits of the last byte that stand for no piece.
void DispatchClearSpareBits(std::vector<uint8_t>& bits, uint64_t count) {
  const size_t bytes = PeerWire::BitfieldBytes(count);
  if (bytes == 0 || bits.size() < bytes) return;
  // Pieces run from the lowest bit up. With 13 pieces in 2 bytes, spare is 3 and the mask 0x1F
  // keeps pieces 8 to 12 of the second byte.
  if (const unsigned spare = static_cast<unsigned>(bytes * 8 - count); spare != 0) {
    bits[bytes - 1] &= static_cast<uint8_t>(0xFF >> spare);
  }
  // Storage may be longer than the piece bytes, and OnPieceCountChanged may have filled all of it
  // with 0xFF.
  std::fill(bits.begin() + static_cast<std::ptrdiff_t>(bytes), bits.end(), 0);
}

}  // namespace

void PeerConnection::PipeConnectionOnPacket(PipeConnection<PeerConnData::IncomingPkt>*,
                                            PeerConnData::IncomingPkt&& packet) {
  // A packet can still come up the pipe after the connection has ended; it is dropped here.
  if (disconnected_) return;
  HandleMessage(std::move(packet));
}

// Handlers report failure in two ways. OnHave and OnBitfield disconnect by themselves and return
// false; the others that can fail return false and leave the disconnect, with the text in failure,
// to the code after the switch.
void PeerConnection::HandleMessage(PeerConnData::IncomingPkt&& packet) {
  // Keeps this object alive to the end of the call, even if a handler ends the connection and
  // other references go away.
  const std::shared_ptr<PeerConnection> self = Self();
  // Handlers such as OnHave and OnHaveAll use torrent_ without a test of their own and rely on
  // this one.
  if (torrent_ == nullptr) {
    Disconnect("Out of order packet", SE_NO_ERROR);
    return;
  }
  // An id without its row of who may send it is taken from no one.
  if (SenderRights::Find(SenderRights::Protocol::kPeerWire, packet.id) == nullptr) {
    Disconnect(PeerWire::kUnknownPacket, SE_NO_ERROR);
    return;
  }
  bool valid = true;
  const char* failure = nullptr;
  switch (packet.id) {
    case PeerWire::VR_HAVE:
      // Its failure ends the handler without the tail.
      if (!OnHave(packet.index)) return;
      break;
    case PeerWire::VR_BITFIELD:
      if (!OnBitfield(packet.payload, packet.payloadLength)) return;
      break;
    case PeerWire::VR_REQUEST:
      valid = DoRequestCmd(packet.index, packet.begin, packet.length);
      failure = "Invalid VR_REQUEST";
      break;
    case PeerWire::VR_PIECE:
      // The packet is given away here, so nothing after this case may read it.
      valid = OnPiece(std::move(packet));
      failure = "Invalid VR_PIECE";
      break;
    case PeerWire::VR_CANCEL:
      valid = DoCancelCmd(packet.index, packet.begin, packet.length);
      failure = "Invalid VR_CANCEL";
      break;
    case PeerWire::VR_HAVE_ALL:
      OnHaveAll();
      break;
    case PeerWire::VR_HAVE_NONE:
      OnHaveNone();
      break;
    case PeerWire::VR_REJECT:
      valid = OnReject(packet.index, packet.begin, packet.length);
      failure = "Invalid VR_REJECT";
      break;
    case PeerWire::VR_EXTENSION:
      valid = OnExtension(packet.payload, packet.payloadLength);
      failure = "Invalid VR_EXTENSION";
      break;
    case PeerWire::VR_BAD_PIECE:
      OnBadPieceMessage(packet.index);
      break;
    case PeerWire::VR_PEERS_LIST:
      valid = OnPeersList(packet.payload, packet.payloadLength);
      failure = "Invalid VR_PEERS_LIST";
      break;
    case PeerWire::VR_FILE_ENTRY:
      valid = OnFileEntry(packet.payload, packet.payloadLength);
      failure = "Invalid VR_FILE_ENTRY";
      break;
    case PeerWire::VR_ERROR:
      valid = OnError(packet.payload, packet.payloadLength);
      failure = "Invalid VR_ERROR";
      break;
    default:
      // Choke, unchoke and interest carry nothing between two agents.
      break;
  }
  if (!valid) {
    Disconnect(failure, SE_NO_ERROR);
    return;
  }
  // A handler can return normally although the connection has ended: OnHave returns true even when
  // CheckDoneResult disconnected. Hence the second test.
  if (torrent_ == nullptr) return;
  // Any accepted message, even one without an effect of its own, gives the connection a chance to
  // ask for more.
  if (ShouldRequestMetadata()) RequestMetadata();
  RequestChunks();
}

void PeerConnection::SendFrame(PacketSpan&& frame) {
  if (socket_ == nullptr) return;
  // CheckDoneResult measures idle time from this stamp, so each frame sent puts off the "Synced"
  // ending.
  lastSendTime_ = CachedMonotonicSeconds();
  socket_->Send(std::move(frame));
}

// Copies the payload behind a frame header into a span from the socket. A failed allocation ends
// the connection, so callers that go on using torrent_ must test it again.
void PeerConnection::SendMessage(uint8_t id, const uint8_t* payload, size_t length) {
  if (socket_ == nullptr) return;
  PacketSpan span = socket_->AllocSendSpan(length + PeerWire::kFrameHeaderSize, kFrameHeadroom);
  if (span.data == nullptr) {
    Disconnect("Out of memory", SE_NO_ERROR);
    return;
  }
  PeerWire::WriteFrameHeader(span.data, id, static_cast<uint32_t>(length));
  // Messages without a payload pass a null pointer, which memcpy must not be given.
  if (length != 0) memcpy(span.data + PeerWire::kFrameHeaderSize, payload, length);
  SendFrame(std::move(span));
}

void PeerConnection::SendReject(uint64_t piece, uint64_t offset, uint64_t length) {
  // The log line is written only when Count() is non-zero, and carries that number; the reject
  // itself is sent either way.
  if (const uint64_t count = rejectLog_.Count()) {
    LogDebugLine("Rejecting %z:%z->%z (%Lu since the last line)", piece, offset, length, count);
  }
  uint8_t payload[12];
  // Three big-endian 32-bit fields in the order piece, offset, length: the triple that
  // HandleMessage hands to OnReject on the receiving side.
  StoreBigEndian32(payload, static_cast<uint32_t>(piece));
  StoreBigEndian32(payload + 4, static_cast<uint32_t>(offset));
  StoreBigEndian32(payload + 8, static_cast<uint32_t>(length));
  SendMessage(PeerWire::VR_REJECT, payload, sizeof(payload));
}

void PeerConnection::SendBadPiece(uint64_t piece) {
  if (const uint64_t count = sentBadPieceLog_.Count()) {
    LogDebugLine("Bad piece %z (%Lu since the last line)", piece, count);
  }
  uint8_t payload[4];
  // The piece index is the whole payload; a peer's message of this kind ends up in
  // OnBadPieceMessage.
  StoreBigEndian32(payload, static_cast<uint32_t>(piece));
  SendMessage(PeerWire::VR_BAD_PIECE, payload, sizeof(payload));
}

void PeerConnection::SendBitfield() {
  if (torrent_ == nullptr) return;
  const uint64_t count = torrent_->GetPieceCount();
  const uint64_t have = torrent_->GetHaveCount();
  // Tested before the complete case, so a torrent with no pieces yet (0 of 0) announces none
  // rather than all.
  if (have == 0) {
    SendMessage(PeerWire::VR_HAVE_NONE, nullptr, 0);
  } else if (have == count) {
    SendMessage(PeerWire::VR_HAVE_ALL, nullptr, 0);
  } else if (HasAllPieces() || torrent_->GetSettings().seed_partially_completed_files) {
    // Stored bits have piece 0 in the lowest bit of byte 0, so they are converted into a buffer of
    // exact wire size instead of being sent as they are.
    std::vector<uint8_t> wire(PeerWire::BitfieldBytes(count));
    PeerWire::ToWireBitfield(torrent_->GetHaveBits(), wire.data(), count);
    SendMessage(PeerWire::VR_BITFIELD, wire.data(), wire.size());
  } else {
    // A partial file is not offered to a peer that is not complete.
    SendMessage(PeerWire::VR_HAVE_NONE, nullptr, 0);
  }
}

// Returns false only for an index out of range, after disconnecting. Before the piece count is
// known remoteBitCount_ is 0, and every index is out of range.
bool PeerConnection::OnHave(uint64_t piece) {
  if (piece >= remoteBitCount_) {
    Disconnect("VR_HAVE have >= _num_pieces", SE_NO_ERROR);
    return false;
  }
  // Piece 13 is byte 1, bit 5, mask 0x20.
  uint8_t& byte = remoteBits_[piece >> 3];
  const auto bit = static_cast<uint8_t>(1u << (piece & 7));
  // A repeated announcement is accepted but changes nothing; counting it again would push
  // remoteHaveCount_ and the torrent's availability above the bits actually set.
  if ((byte & bit) != 0) {
    if (const uint64_t count = badHaveLog_.Count()) {
      LogDebugLine("Got Bad Have %z (%Lu since the last line)", piece, count);
    }
    return true;
  }
  byte |= bit;
  torrent_->AddPeerHave(piece);
  // One wanted piece is enough to become interested, without the full scan of UpdateInterest.
  // Interest is only raised here, never lowered.
  if ((flags_ & kInterested) == 0 && torrent_->GetState() == TorrentFile::DOWNLOAD &&
      torrent_->IsWanted(piece)) {
    SetInterested(true);
  }
  recentHaves_.push_back(piece);
  if (recentHaves_.size() > kRecentHaves) recentHaves_.pop_front();
  // AddPeerHave has already counted this piece, so availability is not added again. The check runs
  // because this piece may have been the last one missing.
  SetRemoteHaveCount(remoteHaveCount_ + 1, false, true);
  return true;
}

bool PeerConnection::OnBitfield(const uint8_t* payload, size_t length) {
  // The length must fit the known piece count exactly, and a bitfield that comes before there is a
  // count is refused.
  if (length != PeerWire::BitfieldBytes(remoteBitCount_) || remoteBitCount_ == 0) {
    Disconnect("VR_BITFIELD size != _num_pieces", SE_NO_ERROR);
    return false;
  }
  // The old bits leave the availability counts before they are overwritten; SetRemoteHaveCount
  // then adds the new ones. In the other order the new bits would be subtracted and the old ones
  // never removed.
  torrent_->AddPeerBitfield(remoteBits_.data(), length, -1);
  PeerWire::FromWireBitfield(payload, remoteBits_.data(), remoteBitCount_);
  SetRemoteHaveCount(DispatchCountBits(remoteBits_, remoteBitCount_), true, true);
  // SetRemoteHaveCount may have ended the connection through CheckDoneResult.
  if (torrent_ != nullptr) torrent_->OnPeerBitfield(*this, remoteBits_.data(), remoteHaveCount_);
  return true;
}

void PeerConnection::OnHaveAll() {
  // Kept as a flag because the piece count may still be 0, when there are no bits to set;
  // OnPieceCountChanged fills them in later.
  flags_ |= kPeerHasAll;
  const size_t bytes = PeerWire::BitfieldBytes(remoteBitCount_);
  torrent_->AddPeerBitfield(remoteBits_.data(), bytes, -1);
  std::fill(remoteBits_.begin(), remoteBits_.begin() + static_cast<std::ptrdiff_t>(bytes), 0xFF);
  DispatchClearSpareBits(remoteBits_, remoteBitCount_);
  // The done check is held back to the end of the method, so that the torrent hears of the peer's
  // pieces and a bitfield can go out first.
  SetRemoteHaveCount(remoteBitCount_, true, false);
  if (torrent_ == nullptr) return;
  torrent_->OnPeerBitfield(*this, remoteBits_.data(), remoteBitCount_);
  if (torrent_ == nullptr) return;
  const uint64_t have = torrent_->GetHaveCount();
  // The peer being complete now, a partial file may be offered after all.
  if (have != 0 && have < remoteBitCount_ && torrent_->IsLazyIndexing() &&
      !torrent_->GetSettings().seed_partially_completed_files) {
    SendBitfield();
  }
  CheckDoneResult();
}

void PeerConnection::OnHaveNone() {
  torrent_->AddPeerBitfield(remoteBits_.data(), PeerWire::BitfieldBytes(remoteBitCount_), -1);
  // Without this, a later growth of the piece count would mark every piece as held by the peer.
  flags_ &= static_cast<uint8_t>(~kPeerHasAll);
  std::fill(remoteBits_.begin(), remoteBits_.end(), 0);
  // Adding empty bits changes no availability, but this path also recomputes interest, which may
  // now drop.
  SetRemoteHaveCount(0, true, true);
}

// remoteBits_ must already hold the new state when addAvailability is set, since those bits are
// what is added. With check set the connection may end inside, so callers must test torrent_
// before using it again.
void PeerConnection::SetRemoteHaveCount(uint64_t count, bool addAvailability, bool check) {
  if (torrent_ == nullptr) return;
  if (addAvailability) {
    torrent_->AddPeerBitfield(remoteBits_.data(), PeerWire::BitfieldBytes(remoteBitCount_), 1);
    if (PipeState() == DataPipe::kReady) UpdateInterest();
  }
  remoteHaveCount_ = count;
  if (check) CheckDoneResult();
}

// Fits the peer's bits to a new piece count and returns true if the connection ended on the way.
bool PeerConnection::OnPieceCountChanged() {
  if (torrent_ == nullptr) return false;
  ASSERT_OR_REPORT(!torrent_->WantsMeta() && torrent_->HasMeta());
  const uint64_t n = torrent_->GetPieceCount();
  // Rounded up to whole 32-bit words: 33 pieces take 8 bytes here, though only 5 of them carry
  // pieces.
  const size_t words = static_cast<size_t>((n + 31) / 32 * 4);
  if (n != remoteBitCount_) {
    remoteBits_.resize(words, 0);
    // The peer said it has everything, so the added pieces are its too. The fill also sets bits
    // past the last piece, which the next step clears.
    if (n > remoteBitCount_ && (flags_ & kPeerHasAll) != 0) {
      std::fill(remoteBits_.begin(), remoteBits_.end(), 0xFF);
    }
    remoteBitCount_ = n;
  }
  DispatchClearSpareBits(remoteBits_, remoteBitCount_);
  // Sent again now that the metadata is here, so that the peer learns its size. A failed send can
  // disconnect, hence the test that follows.
  if (PipeState() == DataPipe::kReady) SendExtensionHandshake();
  if (torrent_ == nullptr) return true;
  const uint64_t count = DispatchCountBits(remoteBits_, remoteBitCount_);
  torrent_->AddPeerBitfield(remoteBits_.data(), PeerWire::BitfieldBytes(remoteBitCount_), 1);
  if (PipeState() == DataPipe::kReady) UpdateInterest();
  remoteHaveCount_ = count;
  return CheckDoneResult();
}

void PeerConnection::UpdateInterest() {
  bool interested = false;
  if (torrent_ != nullptr && torrent_->GetState() == TorrentFile::DOWNLOAD) {
    // Blocks still outstanding keep the interest up even if no wanted piece is left among the
    // peer's; otherwise the first byte with a common bit settles it.
    interested = !pending_.empty();
    const uint8_t* wanted = torrent_->GetWantedBits();
    const size_t bytes = PeerWire::BitfieldBytes(remoteBitCount_);
    for (size_t i = 0; !interested && i < bytes && wanted != nullptr; ++i) {
      interested = (remoteBits_[i] & wanted[i]) != 0;
    }
  }
  SetInterested(interested);
}

void PeerConnection::SetInterested(bool value) {
  // Only a real change goes on, so a connection report is posted once per change and not on every
  // tick.
  if (((flags_ & kInterested) != 0) == value) return;
  if (value) {
    ASSERT_OR_REPORT(torrent_ != nullptr && torrent_->GetState() == TorrentFile::DOWNLOAD);
    flags_ |= kInterested;
  } else {
    flags_ &= static_cast<uint8_t>(~kInterested);
  }
  LogDebugLine("interested: %s", value ? "true" : "false");
  // A connection no longer interested frees its file's download slot.
  PostConnectionReport(!value, SE_NO_ERROR, std::string(), false);
}

bool PeerConnection::CheckDoneResult() {
  if (torrent_ == nullptr) return false;
  const uint64_t count = torrent_->GetPieceCount();
  // Both sides have the metadata or neither does. If only one has it, there is still something to
  // exchange and no ending applies.
  const bool metaAgrees = ((flags_ & kPeerHasMeta) != 0) == torrent_->HasMeta();
  // Both sides are complete: the connection ends at once, without waiting for it to fall idle.
  if (torrent_->GetHaveCount() == count && (torrent_->HasMeta() || !torrent_->RequiresFileHash()) &&
      remoteHaveCount_ == remoteBitCount_ && metaAgrees) {
    Disconnect("Is seed", SE_NO_ERROR);
    return true;
  }
  if (!metaAgrees) return false;
  const uint8_t* have = torrent_->GetHaveBits();
  const size_t bytes = PeerWire::BitfieldBytes(remoteBitCount_);
  // Bytes are compared whole, so spare bits must be zero on both sides for equal piece sets to
  // match.
  for (size_t i = 0; i < bytes; ++i) {
    if (have[i] != remoteBits_[i]) return false;
  }
  // Equal but incomplete sides may still gain pieces, so they part only after nothing has been
  // sent for longer than the timeout.
  const int64_t idle = CachedMonotonicSeconds() - lastSendTime_;
  if (idle > Settings().GetInt(TransferSettings::kPeerInactiveSyncedTimeout)) {
    Disconnect("Synced", SE_NO_ERROR);
    return true;
  }
  return false;
}

void PeerConnection::AnnounceHave(uint64_t piece) {
  if (torrent_ == nullptr || socket_ == nullptr) return;
  const size_t bytes = PeerWire::BitfieldBytes(remoteBitCount_);
  // Growing keeps the marks already set, so pieces announced under a smaller count are not
  // announced again.
  if (announced_.size() < bytes) announced_.resize(bytes, 0);
  if (piece >= remoteBitCount_) return;
  const auto bit = static_cast<uint8_t>(1u << (piece & 7));
  if ((announced_[piece >> 3] & bit) != 0) return;
  announced_[piece >> 3] |= bit;
  if (!torrent_->GetSettings().seed_partially_completed_files) return;
  // Waiting for company is allowed only while blocks are outstanding; with none, the message goes
  // out at once.
  const bool delayable = !pending_.empty();
  if (haveBatch_.span.data == nullptr) {
    // Room for a full batch. The count test below flushes on reaching kHaveBatchMessages, so
    // written never passes the end.
    haveBatch_.span = socket_->AllocSendSpan(kHaveBatchMessages * (PeerWire::kFrameHeaderSize + 4),
                                             kFrameHeadroom);
    haveBatch_.written = 0;
    if (haveBatch_.span.data == nullptr) {
      Disconnect("Out of memory", SE_NO_ERROR);
      return;
    }
  }
  uint8_t* at = haveBatch_.span.data + haveBatch_.written;
  PeerWire::WriteFrameHeader(at, PeerWire::VR_HAVE, 4);
  StoreBigEndian32(at + PeerWire::kFrameHeaderSize, static_cast<uint32_t>(piece));
  haveBatch_.written += PeerWire::kFrameHeaderSize + 4;
  const int64_t now = NowNanos();
  if (haveBatch_.count == 0) {
    haveBatch_.count = 1;
    if (delayable) {
      // Set by the first message only. Later ones do not extend it, which bounds how long the
      // first can wait.
      haveBatch_.deadline = now + kHaveBatchDelayNs;
      return;
    }
  } else {
    ++haveBatch_.count;
    if (delayable && now < haveBatch_.deadline && haveBatch_.count < kHaveBatchMessages) return;
  }
  FlushHaveBatch();
}

void PeerConnection::FlushHaveBatch() {
  if (haveBatch_.span.data == nullptr || haveBatch_.count == 0) return;
  PacketSpan span = std::move(haveBatch_.span);
  // The span was allocated for a full batch; only the bytes written are sent.
  span.length = haveBatch_.written;
  // Reset before the send, so the next AnnounceHave starts with a fresh span and count.
  haveBatch_ = HaveBatch{};
  SendFrame(std::move(span));
}

void PeerConnection::OnBadPieceMessage(uint64_t piece) {
  // Only bytes this connection sent can have reached the peer bad; each
  // report takes the piece's mark, so that reports never outnumber sends.
  const uint64_t byte = piece >> 3;
  const auto bit = static_cast<uint8_t>(1u << (piece & 7));
  // The served marks can be shorter than the index asked for; a piece past their end counts as
  // never sent.
  if (byte >= servedPieces_.size() || (servedPieces_[byte] & bit) == 0) {
    if (const uint64_t count = unsentBadPieceLog_.Count()) {
      LogDebugLine(
          "bad piece %z was never sent on this connection: report ignored (%Lu since the last "
          "line)",
          piece, count);
    }
    return;
  }
  // A second report of the same piece is ignored until the mark is set again.
  servedPieces_[byte] &= static_cast<uint8_t>(~bit);
  // The peer asks for the piece's blocks again, and gets them.
  std::erase_if(recentServedSet_,
                [piece](const ServedBlock& block) { return block.piece == piece; });
  if (const uint64_t count = badPieceLog_.Count()) {
    LogMessage(LogCategory::kPeerConnections,
               "PC[%p][%p] got bad piece %z (%Lu since the last line)", this,
               static_cast<void*>(torrent_), piece, count);
  }
  torrent_->OnBadPieceFromPeer(Self(), piece);
}

void PeerConnection::OnTick() {
  const std::shared_ptr<PeerConnection> self = Self();
  LogDebugLine("pending:%z requests:%z unwirtten:%z", static_cast<uint64_t>(pending_.size()),
               static_cast<uint64_t>(incoming_requests_.LiveCount()),
               static_cast<uint64_t>(received_.size()));
  if (torrent_ == nullptr) return;
  if (ShouldRequestMetadata()) RequestMetadata();
  // OnHave only raises interest, so this is where it falls once the wanted pieces or the
  // outstanding blocks are gone.
  UpdateInterest();
  RequestChunks();
  if (torrent_ == nullptr) return;
  ExpireMetadataRequest();
  if (byteLimit_ == 0) {
    byteLimit_ = MinQueueBytes();
    ASSERT_OR_REPORT(byteLimit_ != 0);
  }
  // Sends a batch whose deadline passed without another AnnounceHave coming along to flush it.
  if (haveBatch_.count != 0 && NowNanos() >= haveBatch_.deadline) FlushHaveBatch();
}
