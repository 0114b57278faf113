// A peer wire connection's descriptive messages: the extension handshake
// with the metadata messages inside VR_EXTENSION, the file entry
// (VR_FILE_ENTRY) and the named error that ends a connection (VR_ERROR).

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/CoreClock.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/PeerWire.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentSession.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/BigEndian.h"
#include "util/LittleEndian.h"
#include "util/ParseBounds.h"

namespace {

// Extended message ids inside VR_EXTENSION.
constexpr uint8_t kExtensionHandshake = 0;
// Unlike the unknown id, this one is refused only after its dictionary has been parsed.
constexpr uint8_t kExtensionReserved = 3;
// Refused before any parsing, like every id above kExtensionLast.
constexpr uint8_t kExtensionUnknown = 4;
constexpr uint8_t kExtensionLast = 6;
// Room in front of a metadata frame for the pipes below.
constexpr size_t kMetadataHeadroom = 40;

// These are the msg_type values as they stand on the wire.
enum MetadataMessageType : uint8_t { kMetadataRequest = 0, kMetadataData = 1, kMetadataReject = 2 };

// Appends one formatted number. The format must take a single unsigned long long, and the result
// must fit in piece, because snprintf returns the untruncated length. The longest use,
// metadata_size with 20 digits, comes to 38 characters.
void ExtensionAppend(std::string& text, const char* format, unsigned long long value) {
  char piece[64];
  const int length = snprintf(piece, sizeof(piece), format, value);
  text.append(piece, static_cast<size_t>(length));
}

}  // namespace

// Builds the dictionary by hand behind one byte for the extended id. It is also called again from
// OnPieceCountChanged once the metadata has arrived, so the peer must expect more than one
// handshake.
void PeerConnection::SendExtensionHandshake() {
  if (torrent_ == nullptr || socket_ == nullptr) return;
  // The keys go in this order (m, metadata_size, reqq, max_req), which is
  // not bencode's sorted order: peers look them up by name.
  std::string payload(1, static_cast<char>(kExtensionHandshake));
  // Opens the outer dictionary and the inner one under "m". The "e" after the id closes the inner
  // one, the last "e" the outer.
  payload += "d1:md11:ut_metadata";
  ExtensionAppend(payload, "i%llue", kMetadataExtensionId);
  payload += "e";
  // The key is left out rather than sent as 0, so its presence tells the peer that metadata can be
  // had here.
  if (torrent_->HasMeta() && torrent_->GetMetadataSize() != 0) {
    ExtensionAppend(payload, "13:metadata_sizei%llue", torrent_->GetMetadataSize());
  }
  // The same constant caps the peer's own reqq in OnExtension.
  ExtensionAppend(payload, "4:reqqi%llue", kMaxPeerRequests);
  ExtensionAppend(payload, "7:max_reqi%llue", TorrentSession::Settings::kMaxRequestLength);
  payload += "e";
  SendMessage(PeerWire::VR_EXTENSION, reinterpret_cast<const uint8_t*>(payload.data()),
              payload.size());
}

// A false return makes HandleMessage end the connection, so it is kept for malformed or refused
// messages; ids that merely have no use here return true.
bool PeerConnection::OnExtension(const uint8_t* payload, size_t length) {
  if (length < 1 || torrent_ == nullptr) return false;
  const uint8_t id = payload[0];
  if (id == kExtensionUnknown || id > kExtensionLast) return false;
  const char* begin = reinterpret_cast<const char*>(payload) + 1;
  const char* end = reinterpret_cast<const char*>(payload) + length;
  BencEntity value;
  // Parse returns where the first value ends instead of insisting on the whole payload, since a
  // metadata message carries raw bytes behind its dictionary.
  const char* after = Bencoding::Parse(begin, value, end, ParseBounds::kTorrentWire.treeBytes);
  if (after == nullptr || !value.IsDict()) return false;
  // The id this side gave out in its handshake. Whatever follows the dictionary goes along as the
  // piece's data.
  if (id == kMetadataExtensionId) {
    OnMetadataMessage(value, reinterpret_cast<const uint8_t*>(after),
                      static_cast<size_t>(end - after));
    return true;
  }
  // Outside metadata messages nothing may follow the dictionary.
  if (after != end) return false;
  // The reserved id is the peer's fault: the connection ends with its line.
  if (id == kExtensionReserved) return false;
  if (id != kExtensionHandshake) return true;
  const BencodedDict& dict = value.AsDict();
  // A missing, zero or negative size leaves kPeerHasMeta as it was, and the handshake is still
  // accepted.
  const int64_t metadataSize = dict.GetInt64("metadata_size", -1);
  if (metadataSize > 0) {
    if (!torrent_->SetMetadataSize(static_cast<uint64_t>(metadataSize))) return false;
    flags_ |= kPeerHasMeta;
  }
  // Without the key the current limit stays. A reqq of 0 becomes 1, so the peer can always be
  // asked for something, and a huge one is cut to kMaxPeerRequests.
  const int64_t reqq = dict.GetInt64("reqq", requestLimit_);
  requestLimit_ = static_cast<int32_t>(std::clamp<int64_t>(reqq, 1, kMaxPeerRequests));
  // A max_req below 1 would make chunks of no bytes (or of huge ones): the
  // request block stands in for it.
  const int32_t maxRequest = static_cast<int32_t>(
      dict.GetInt64("max_req", static_cast<int64_t>(TorrentSession::Settings::kRequestBlockSize)));
  peerMaxRequest_ = maxRequest >= 1 ? static_cast<uint64_t>(maxRequest)
                                    : TorrentSession::Settings::kRequestBlockSize;
  if (const BencEntity* extensions = dict.Find("m");
      extensions != nullptr && extensions->IsDict()) {
    // An "m" without ut_metadata gives 0, which turns metadata messages to this peer off. Without
    // "m" the id from an earlier handshake stays.
    const int64_t metadataId = extensions->AsDict().GetInt64("ut_metadata", 0);
    if (metadataId >= 0) peerMetadataId_ = static_cast<uint8_t>(metadataId);
  }
  return true;
}

// Writes one metadata message straight into a send span: frame header, extended id, dictionary,
// then the piece's bytes for a data message. A failed allocation ends the connection.
void PeerConnection::SendMetadataMessage(uint8_t msgType, uint32_t piece, const uint8_t* data,
                                         size_t length) {
  if (socket_ == nullptr || torrent_ == nullptr) return;
  // Extended id 0 is the handshake: the peer would read this as one.
  if (peerMetadataId_ == 0) {
    ASSERT_FAILED();
    return;
  }
  if (msgType == kMetadataData && (data == nullptr || length == 0)) ASSERT_FAILED();
  // Only a data message carries bytes after its dictionary.
  if (msgType != kMetadataData) length = 0;
  std::string dict;
  ExtensionAppend(dict, "8:msg_typei%llue", msgType);
  ExtensionAppend(dict, "5:piecei%llue", piece);
  if (msgType != kMetadataRequest) {
    ExtensionAppend(dict, "10:total_sizei%llue", torrent_->GetMetadataSize());
  }
  // The id, the extended id, "d", the keys, "e", the data.
  const size_t frameLength = 4 + dict.size() + length;
  // The extra 4 bytes hold the length prefix, which does not count itself. A request for piece 0
  // has 23 bytes of keys, so frameLength is 27 and the span 31.
  PacketSpan span = socket_->AllocSendSpan(4 + frameLength, kMetadataHeadroom);
  if (span.data == nullptr) {
    Disconnect("Out of memory", SE_NO_ERROR);
    return;
  }
  uint8_t* at = span.data;
  StoreBigEndian32(at, static_cast<uint32_t>(frameLength));
  at[4] = PeerWire::VR_EXTENSION;
  // The id the peer chose in its handshake, not kMetadataExtensionId, which is for messages coming
  // this way.
  at[5] = peerMetadataId_;
  at[6] = 'd';
  at = std::copy(dict.begin(), dict.end(), at + 7);
  *at++ = 'e';
  if (length != 0) std::copy(data, data + length, at);
  SendFrame(std::move(span));
}

// True when the peer has metadata, speaks the extension and the torrent still wants it. Once a
// source has been chosen, only the connection that holds kMetadataSource goes on asking.
bool PeerConnection::ShouldRequestMetadata() const {
  if (torrent_ == nullptr || (flags_ & kPeerHasMeta) == 0 || peerMetadataId_ == 0) return false;
  if (!torrent_->WantsMeta()) return false;
  return !torrent_->IsMetadataSourceChosen() || (flags_ & kMetadataSource) != 0;
}

void PeerConnection::RequestMetadata() {
  if (torrent_ == nullptr || metadataRequests_.size() >= kMaxMetadataRequests) return;
  uint64_t picked[kMaxMetadataRequests];
  // Asks only for as many pieces as there are free request slots, so the list never grows past
  // kMaxMetadataRequests.
  const uint64_t count =
      torrent_->PickMetadataPieces(picked, kMaxMetadataRequests - metadataRequests_.size());
  const uint64_t pieces = TorrentFile::MetadataPieceCount(torrent_->GetMetadataSize());
  for (uint64_t i = 0; i < count && i < kMaxMetadataRequests; ++i) {
    // Entered before the send: OnMetadataMessage accepts data only for pieces on this list.
    metadataRequests_.push_back(picked[i]);
    // One timer serves all requests, and each new one restarts it.
    metadataRequestTime_ = CachedMonotonicSeconds();
    LogDebugLine("Requesting metadata %z/%Lu", picked[i], pieces);
    SendMetadataMessage(kMetadataRequest, static_cast<uint32_t>(picked[i]), nullptr, 0);
  }
}

// The list is emptied and the timer cleared even without a torrent; the torrent is told of each
// dropped piece only afterwards, when the list no longer shows it.
void PeerConnection::CancelMetadataRequests() {
  const std::vector<uint64_t> cancelled = std::move(metadataRequests_);
  metadataRequests_.clear();
  metadataRequestTime_ = 0;
  if (torrent_ == nullptr) return;
  for (const uint64_t piece : cancelled) torrent_->DropMetadataRequest(piece);
}

// Drops at most one request per timeout, the oldest, and gives up the source role when no request
// is left. OnTick calls it after RequestMetadata, so the list has had its chance to be refilled.
void PeerConnection::ExpireMetadataRequest() {
  if (torrent_ == nullptr) return;
  const int64_t now = CachedMonotonicSeconds();
  // With nothing outstanding the stored time is 0, so the wait is then the clock's whole value.
  const auto waited = static_cast<int32_t>(now - metadataRequestTime_);
  if (waited < 0) {
    // The clock went back: the wait starts again.
    metadataRequestTime_ = now;
    return;
  }
  if (waited <= Settings().GetInt(TransferSettings::kPeerDataTimeout)) return;
  if (!metadataRequests_.empty()) {
    const uint64_t oldest = metadataRequests_.front();
    metadataRequests_.erase(metadataRequests_.begin());
    // The next oldest request gets a full wait of its own, so three unanswered requests take three
    // timeouts to clear.
    metadataRequestTime_ = metadataRequests_.empty() ? 0 : now;
    torrent_->DropMetadataRequest(oldest);
  }
  // Frees the role so that ShouldRequestMetadata can be true for other connections again.
  if (metadataRequests_.empty() && (flags_ & kMetadataSource) != 0) {
    flags_ &= static_cast<uint8_t>(~kMetadataSource);
    torrent_->ChooseMetadataSource(false);
  }
}

// Handles all three message types. Bad data or a reject costs the peer its kPeerHasMeta flag,
// which stops further requests to it, but the connection itself stays up.
void PeerConnection::OnMetadataMessage(const BencEntity& value, const uint8_t* data,
                                       size_t length) {
  const BencodedDict& dict = value.AsDict();
  // Missing keys read as 0, so an empty dictionary counts as a request for piece 0.
  const uint8_t msgType = static_cast<uint8_t>(dict.GetInt64("msg_type", 0));
  const uint32_t piece = static_cast<uint32_t>(dict.GetInt64("piece", 0));
  if (peerMetadataId_ == 0) {
    LogDebugLine("received metadata message from peer that didn't advertise support");
    return;
  }
  LogDebugLine("Reading msg %d piece %d", static_cast<int>(msgType), static_cast<int>(piece));
  torrent_->MarkActive();
  // Data and rejects count only for a piece on this list; the iterator is used below to take it
  // off.
  const auto outstanding = std::find(metadataRequests_.begin(), metadataRequests_.end(), piece);
  const bool requested = outstanding != metadataRequests_.end();
  const int hasMeta = (flags_ & kPeerHasMeta) != 0 ? 1 : 0;
  const int notWanted = torrent_->WantsMeta() ? 0 : 1;
  switch (msgType) {
    case kMetadataData: {
      const int64_t totalSize = dict.GetInt64("total_size", -1);
      // A missing total_size reads as -1 and skips this test. A size the torrent refuses gives up
      // all requests to this peer.
      if (totalSize > 0 && !torrent_->SetMetadataSize(static_cast<uint64_t>(totalSize))) {
        flags_ &= static_cast<uint8_t>(~kPeerHasMeta);
        CancelMetadataRequests();
        return;
      }
      const uint64_t pieces = TorrentFile::MetadataPieceCount(torrent_->GetMetadataSize());
      // Zero passes the test above without being set, and is turned away here.
      if (totalSize == 0) {
        LogDebugLine("Got zero metadata size. %d/%Ld", static_cast<int>(piece),
                     static_cast<int64_t>(pieces));
        flags_ &= static_cast<uint8_t>(~kPeerHasMeta);
        CancelMetadataRequests();
        return;
      }
      // A piece past the metadata's end was never asked for: refused below.
      if (!requested) {
        // Also reached by data that comes after its request timed out, since ExpireMetadataRequest
        // took it off the list.
        LogDebugLine("Got unrequested or cancelled metadata! %d %d %d/%Ld", notWanted, hasMeta,
                     static_cast<int>(piece), static_cast<int64_t>(pieces));
        flags_ &= static_cast<uint8_t>(~kPeerHasMeta);
        CancelMetadataRequests();
        return;
      }
      LogDebugLine("Got metadata %d/%Ld", static_cast<int>(piece), static_cast<int64_t>(pieces));
      // Taken off before the torrent gets the piece, so it is no longer outstanding while the
      // torrent works on it.
      metadataRequests_.erase(outstanding);
      // The remaining requests get a fresh wait, since the peer has shown that it answers.
      metadataRequestTime_ = metadataRequests_.empty() ? 0 : CachedMonotonicSeconds();
      flags_ |= kPeerHasMeta;
      torrent_->GotMetadataPiece(piece, data, length);
      return;
    }
    case kMetadataReject: {
      const uint64_t pieces = TorrentFile::MetadataPieceCount(torrent_->GetMetadataSize());
      if (!requested) {
        LogDebugLine("Got reject for unrequested metadata %d %d %d/%Ld", notWanted, hasMeta,
                     static_cast<int>(piece), static_cast<int64_t>(pieces));
        // A reject for a piece not on the list changes nothing, unlike data nobody asked for.
        return;
      }
      metadataRequests_.erase(outstanding);
      LogDebugLine("Got reject for metadata %d %d/%Ld", hasMeta, static_cast<int>(piece),
                   static_cast<int64_t>(pieces));
      // No new requests go to this peer until something sets the flag again; those still
      // outstanding stay and may be answered.
      flags_ &= static_cast<uint8_t>(~kPeerHasMeta);
      torrent_->DropMetadataRequest(piece);
      return;
    }
    case kMetadataRequest: {
      const uint64_t size = torrent_->GetMetadataSize();
      const uint64_t pieces = TorrentFile::MetadataPieceCount(size);
      const uint8_t* info = torrent_->GetMetadataInfo();
      // Checked before the offset is computed, so the subtraction from size below cannot wrap
      // around.
      if (info == nullptr || piece >= pieces) {
        LogDebugLine("Got request for metadata which I do not have %d %d/%Ld",
                     info != nullptr ? 1 : 0, static_cast<int>(piece),
                     static_cast<int64_t>(pieces));
        SendMetadataMessage(kMetadataReject, piece, nullptr, 0);
        return;
      }
      LogDebugLine("Got request for metadata which I have %d/%Ld", static_cast<int>(piece),
                   static_cast<int64_t>(pieces));
      const uint64_t from = uint64_t{piece} * TorrentFile::kMetadataPieceSize;
      // The last piece may be short. With metadata two and a half pieces long, piece 2 starts two
      // pieces in and only the remaining half is sent.
      const uint64_t bytes = std::min(TorrentFile::kMetadataPieceSize, size - from);
      SendMetadataMessage(kMetadataData, piece, info + from, static_cast<size_t>(bytes));
      return;
    }
    default:
      // An unknown type is logged and otherwise ignored.
      LogDebugLine("Got metadata message of unknown type %d", static_cast<int>(msgType));
      return;
  }
}

void PeerConnection::SendFileEntry() {
  if (torrent_ == nullptr || !torrent_->EntryHasHash()) return;
  // Peers above kBinaryFileEntryVersion get the binary form, the others the dictionary.
  // OnFileEntry splits at the same version, so both sides must keep the same limit.
  const ByteVector& payload =
      torrent_->GetFileEntryPayload(GetPeerVersion() > kBinaryFileEntryVersion);
  if (payload.empty()) return;
  SendMessage(PeerWire::VR_FILE_ENTRY, payload.data(), payload.size());
}

// Accepts the message only if the torrent takes both the entry and the metadata size; a false
// return ends the connection.
bool PeerConnection::OnFileEntry(const uint8_t* payload, size_t length) {
  if (torrent_ == nullptr) return false;
  bool entryTaken = false;
  uint64_t metadataSize = 0;
  if (GetPeerVersion() > kBinaryFileEntryVersion) {
    // The entry's network form, then the metadata size.
    if (length < 9) return false;
    entryTaken = torrent_->OnPeerFileEntryBinary(peer_, payload, length - 8);
    // The size is the last 8 bytes, little-endian, unlike the big-endian message fields. In a
    // payload of 20 bytes the entry is the first 12 and the size starts at offset 12.
    metadataSize = LoadLittleEndian64(payload + length - 8);
  } else {
    BencEntity dict;
    if (!Bencoding::ParseAll(reinterpret_cast<const char*>(payload), length, dict,
                             ParseBounds::kTorrentWire.treeBytes) ||
        !dict.IsDict()) {
      return false;
    }
    entryTaken = torrent_->OnPeerFileEntryDict(peer_, dict);
    // A dictionary without info_size hands the torrent a size of 0.
    metadataSize = static_cast<uint64_t>(dict.AsDict().GetInt64("info_size", 0));
  }
  flags_ |= kPeerHasMeta;
  // Called whether or not the entry was taken, so the size reaches the torrent in both cases.
  const bool sizeTaken = torrent_->SetMetadataSize(metadataSize);
  return entryTaken && sizeTaken;
}

void PeerConnection::SendError(SYNC_ERROR code) {
  // Peers at or below kErrorMessageVersion are sent nothing.
  if (peer_ == nullptr || GetPeerVersion() <= kErrorMessageVersion) return;
  const std::string name = SyncErrorToName(code);
  // The error travels by name, as a bencoded string with its length in front: a name ABC gives
  // d5:error3:ABCe.
  const std::string payload = "d5:error" + std::to_string(name.size()) + ":" + name + "e";
  SendMessage(PeerWire::VR_ERROR, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

bool PeerConnection::OnError(const uint8_t* payload, size_t length) {
  BencEntity dict;
  if (!Bencoding::ParseAll(reinterpret_cast<const char*>(payload), length, dict,
                           ParseBounds::kTorrentWire.treeBytes) ||
      !dict.IsDict()) {
    return false;
  }
  const std::string name = dict.AsDict().GetString("error");
  // The name is turned back into a code, so this side ends with the error the peer reported.
  Disconnect("got error from remote " + name, SyncErrorFromName(name.c_str()));
  // True although the connection has just ended; false would make HandleMessage disconnect again
  // with "Invalid VR_ERROR".
  return true;
}
