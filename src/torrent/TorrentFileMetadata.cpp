// What a torrent's connections hand it of the peers' metadata and file
// entries, and the VR_FILE_ENTRY payloads it gives them.

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <utility>

#include "core/CoreClock.h"
#include "core/HashProvider.h"
#include "core/PeerID.h"
#include "core/SyncPeer.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/TorrentHasher.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentMetadata.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/FormatArgs.h"
#include "util/LittleEndian.h"
#include "util/Random.h"

namespace {

// Assembles a torrent's metadata from pieces that peers send, checks it, and takes over peers'
// file entries. PickMetadataPieces hands out piece numbers and GotMetadataPiece copies each answer
// into metadata_buffer_; the last one leads through OnMetadataReceived to ParseMetadata, which
// fills the piece hashes and swaps kWantMeta for kHasMeta. When parsing fails,
// ChooseMetadataSource forgets the size and marks a connection to fetch from. SetMetadataSize must
// have accepted a size before an answer can be stored. The cached file entry payloads contain the
// metadata size, so a successful parse clears them.
constexpr char kMetadataHead[] = "d4:info";
// Without the terminating zero: 7 bytes.
constexpr uint64_t kMetadataHeadSize = sizeof(kMetadataHead) - 1;
// Metadata holds per piece its hash and its 4-byte rolling checksum; the
// rest of the info dictionary (its keys, the file and piece lengths and the
// two strings' length prefixes) takes at most 114 bytes, 256 with room.
constexpr uint64_t kMetadataRollingChecksumSize = 4;
constexpr uint64_t kMetadataFixedPart = 256;

}  // namespace

void TorrentFile::LogTfMessageFormatted(const char* format, ...) const {
  // The standard line's test, before the body is made.
  if (!IsLogEnabled(LogCategory::kStandard) && !IsLogEnabled(LogCategory::kFiles)) return;
  va_list args;
  va_start(args, format);
  // The body is formatted on its own and then passed as a %s argument, so a percent sign in it is
  // not read as a format again.
  char* body = VFormatToNewString(format, args);
  va_end(args);
  LogMessage(LogCategory::kFiles, "TF[%R] [%p][%s]: %s", &log_tag_, this, name_.c_str(),
             body != nullptr ? body : "");
  // VFormatToNewString hands over a heap string that this method owns; free accepts null too.
  free(body);
}

// Upper bound for the info dictionary. With 1000 pieces and a 20-byte digest it is 1000 * (20 + 4)
// + 256 = 24256 bytes, unless the setting, counted in units of 1048576 bytes, is lower. Without a
// hash provider the digest counts as 0, which leaves a smaller bound.
uint64_t TorrentFile::MaxMetadataSize() const {
  const uint64_t digest =
      services_.hash_provider != nullptr ? services_.hash_provider->GetDigestSize() : 0;
  const uint64_t needed =
      piece_count_ * (digest + kMetadataRollingChecksumSize) + kMetadataFixedPart;
  return std::min(needed, settings_.max_torrent_metadata_size * 1048576);
}

// The first accepted claim fixes the size; later claims are only compared with it. False tells the
// caller that the claim cannot be used.
bool TorrentFile::SetMetadataSize(uint64_t size) {
  if (metadata_size_ == 0) {
    // The size is a peer's claim, also for a torrent that has its metadata
    // without a size yet: held to the bound below, never an assertion.
    // The assembly buffer is made at the announced size: a peer's claim is
    // held to what this file's metadata can take.
    const uint64_t limit = MaxMetadataSize();
    if (size > limit) {
      LogTfMessage("Got metadata with too large size %Lu, at most %Lu", size, limit);
      return false;
    }
    metadata_size_ = size;
    LogTf("got metadata size %Lu, pieces %Lu", size, MetadataPieceCount(size));
    return true;
  }
  if (size != metadata_size_) {
    LogTfMessage("got metadata size %Lu when I already thought it was %Lu", size, metadata_size_);
    // A differing size matters only while metadata is still wanted, because the pieces would then
    // not fit the buffer being assembled.
    return !WantsMeta();
  }
  return true;
}

// Binary search, so metadata_requests_ must stay sorted by piece. Returns end() when the piece is
// not listed.
std::vector<TorrentFile::MetadataRequest>::iterator TorrentFile::FindMetadataRequest(
    uint64_t piece) {
  const auto at = std::lower_bound(
      metadata_requests_.begin(), metadata_requests_.end(), piece,
      [](const MetadataRequest& request, uint64_t wanted) { return request.piece < wanted; });
  return at != metadata_requests_.end() && at->piece == piece ? at : metadata_requests_.end();
}

// Writes up to max piece numbers to out, lowest first, and returns how many. Each one is entered
// in metadata_requests_, so it is not handed out again until DropMetadataRequest takes it off or
// the list is cleared.
uint64_t TorrentFile::PickMetadataPieces(uint64_t* out, uint64_t max) {
  if (metadata_size_ == 0) {
    // Piece 0 alone while the size is unknown: its answer brings the size.
    if (!metadata_requests_.empty() || max == 0) return 0;
    // The list is empty here, so appending keeps it sorted. The entry stays when the size becomes
    // known, and later picks go on from piece 1.
    metadata_requests_.push_back({0, false});
    out[0] = 0;
    return 1;
  }
  const uint64_t count = MetadataPieceCount(metadata_size_);
  uint64_t written = 0;
  // The list is sorted and holds each piece once: the first position whose
  // piece is not its index is the lowest piece not handed out.
  size_t at = 0;
  // With pieces 0, 1 and 3 listed, at stops at 2 and piece 2 is inserted there; the next round
  // passes 2 and 3 and picks 4. Inserting at the gap keeps the order that FindMetadataRequest
  // needs.
  while (written < max) {
    while (at < metadata_requests_.size() && metadata_requests_[at].piece == at) ++at;
    const uint64_t candidate = at;
    if (candidate >= count) break;
    metadata_requests_.insert(metadata_requests_.begin() + static_cast<ptrdiff_t>(at),
                              MetadataRequest{candidate, false});
    out[written++] = candidate;
  }
  return written;
}

// Takes a peer's answer for one piece. The answer that completes the set runs OnMetadataReceived
// before this returns, so the torrent's state may have changed by then.
void TorrentFile::GotMetadataPiece(uint64_t piece, const uint8_t* data, size_t length) {
  if (HasMeta()) return;
  const auto request = FindMetadataRequest(piece);
  // A piece must have been handed out by PickMetadataPieces and not dropped since.
  if (request == metadata_requests_.end()) {
    ASSERT_FAILED();
    return;
  }
  const uint64_t from = piece * kMetadataPieceSize;
  // Bytes this piece may hold. For a size of two full pieces plus 10 bytes, piece 2 has a share of
  // 10 and piece 3 a share of 0. The comparison comes first because the unsigned subtraction would
  // wrap for a piece past the end.
  const uint64_t share =
      from < metadata_size_ ? std::min(kMetadataPieceSize, metadata_size_ - from) : 0;
  // Null data stands for no answer. The length test keeps the copy below inside the buffer.
  if (data == nullptr || metadata_size_ == 0 || length > share) {
    // Picked again by the next request.
    DropMetadataRequest(piece);
    return;
  }
  // A repeated answer must not be counted twice, or the total would be reached with another piece
  // still absent.
  if (request->received) return;
  request->received = true;
  ++metadata_pieces_received_;
  // The buffer is made once at its final length.
  if (metadata_buffer_.size() < metadata_size_ + kMetadataHeadSize + 1) {
    // Layout is the 7-byte head, the info dictionary, then one closing byte. For a size of 100
    // that makes 108 bytes: info at 7 to 106 and the 'e' at 107.
    metadata_buffer_.resize(metadata_size_ + kMetadataHeadSize + 1, 0);
  }
  if (piece == 0) {
    // Peers send the bare info dictionary; the head and the closing 'e' wrap it into the outer
    // dictionary that ParseMetadata reads. Piece 0 is part of every set, so the wrapping is in
    // place once the set is complete.
    std::copy(kMetadataHead, kMetadataHead + kMetadataHeadSize, metadata_buffer_.data());
    metadata_buffer_[kMetadataHeadSize + metadata_size_] = 'e';
  }
  std::copy(data, data + length, metadata_buffer_.data() + kMetadataHeadSize + from);
  // Answers can arrive in any order, so completion goes by the count and not by the piece number.
  if (WantsMeta() && metadata_pieces_received_ == MetadataPieceCount(metadata_size_)) {
    OnMetadataReceived();
  }
}

// Takes the piece off the list, which opens a gap that PickMetadataPieces fills before it goes on
// to higher pieces.
void TorrentFile::DropMetadataRequest(uint64_t piece) {
  const auto request = FindMetadataRequest(piece);
  if (request == metadata_requests_.end()) {
    ASSERT_FAILED();
    return;
  }
  metadata_requests_.erase(request);
}

// Turns metadata_buffer_ into piece hashes and flags. An empty buffer is no failure: it returns
// true with the torrent LOADED but without metadata. False means there were bytes and they did not
// parse.
bool TorrentFile::ParseMetadata() {
  // Metadata is wanted only if a hash check is required, the hash to check against is known and
  // the file is not on disk yet.
  const auto withoutMetadata = [this] {
    const bool want = hash_required_ && !expected_hash_.empty() && !exists_on_disk_;
    flags_ = static_cast<uint8_t>((flags_ & ~(kHasMeta | kWantMeta)) | (want ? kWantMeta : 0));
  };
  if (metadata_buffer_.empty()) {
    withoutMetadata();
    SetState(LOADED);
    return true;
  }
  TorrentMetadataExpectation expected;
  expected.piece_size = piece_size_;
  expected.piece_count = piece_count_;
  expected.file_size = file_size_;
  // May be empty when the hash is not known yet; it is then taken from the parsed metadata further
  // down.
  expected.content_hash = expected_hash_;
  expected.hash_provider = services_.hash_provider;
  expected.log_tag = log_tag_;
  expected.torrent = this;
  expected.name = name_;
  TorrentMetadataPieces pieces;
  std::string errorText;
  if (!ParseTorrentMetadata(expected, metadata_buffer_.data(), metadata_buffer_.size(), pieces,
                            &errorText)) {
    LogTf("unable to parse meta of size %z, err: %s", uint64_t{metadata_buffer_.size()},
          errorText.empty() ? "none" : errorText.c_str());
    ASSERT_FAILED();
    // Outside LOAD the flags stay untouched, so kWantMeta is still set when OnMetadataReceived
    // starts the next fetch.
    if (state_ == LOAD) {
      // Stored metadata that does not parse is fetched again: the torrent
      // does not go on as if it knew the piece hashes.
      withoutMetadata();
    }
    return false;
  }
  // Indexes both vectors up to piece_count_, so a successful parse must deliver that many hashes
  // and checksums.
  for (uint64_t i = 0; i < piece_count_; ++i) {
    piece_hashes_.SetPiece(i, std::move(pieces.hashes[i]), pieces.rolling_checksums[i]);
  }
  metadata_info_offset_ = pieces.info_offset;
  // The parsed length replaces any announced one. The received count is set to match, also for
  // metadata that was stored or built here and never came in pieces.
  metadata_size_ = pieces.info_length;
  metadata_pieces_received_ = MetadataPieceCount(metadata_size_);
  flags_ = static_cast<uint8_t>((flags_ & ~kWantMeta) | kHasMeta);
  if (expected_hash_.empty()) expected_hash_ = std::move(pieces.content_hash);
  for (ByteVector& payload : file_entry_payloads_) payload.clear();
  if (state_ == LOAD || state_ == INVALID) SetState(LOADED);
  return true;
}

// Runs when metadata_buffer_ is complete, whether peers sent it or VerifyFileHashFromPieces built
// it. On success it stores the metadata, ends the outstanding requests and moves the torrent on to
// a recheck, the download or the work after it.
void TorrentFile::OnMetadataReceived() {
  if (IsDeleted()) return;
  if (!ParseMetadata()) {
    LogTf("Metadata could not be loaded!");
    if (IsMetadataSourceChosen()) {
      // Only said: the source may have passed on another peer's bytes.
      LogTfMessage("BAN peer: Responsible for metadata not being loaded!");
    }
    // Emptied so that picking starts again at piece 0, whose answer brings the size that
    // ChooseMetadataSource resets.
    metadata_requests_.clear();
    ChooseMetadataSource(true);
    return;
  }
  LogTf("finished receiving metadata");
  if (controller_ != nullptr) controller_->StoreTorrentMetadata(expected_hash_, metadata_buffer_);
  // Walks a copy, which also keeps each connection alive should it leave connections_ during the
  // call.
  for (const std::shared_ptr<TorrentPeer>& connection :
       std::vector<std::shared_ptr<TorrentPeer>>(connections_.begin(), connections_.end())) {
    connection->CancelMetadataRequests();
  }
  metadata_requests_.clear();
  NotifyConnectionsMetadataLoaded();
  LogTf("metadata loaded for file \"%s\", setting up download type",
        file_storage_->GetPath(kOriginalFile).c_str());
  if (recheck_on_metadata_) {
    StartRecheck();
    return;
  }
  // A download made without metadata: pieces whose own hash differs from
  // the metadata's are fetched again.
  lazy_indexing_ = false;
  for (uint64_t i = 0; i < piece_count_; ++i) {
    const PieceHashIndex::PieceInfo& info = piece_hashes_[i];
    // A piece without a hash of its own has nothing to compare and keeps its state.
    if (info.computed_hash.empty() || info.computed_hash == info.expected_hash) continue;
    LogTf("wrong hash of piece %z, %B != %B", i, &info.computed_hash, &info.expected_hash);
    if (HasPiece(i)) ClearPieceHave(i);
  }
  // Tested after the loop, since the loop may have given up pieces that were held.
  if (have_count_ == piece_count_) {
    SetupPostDownloadWork(false);
    return;
  }
  SwitchState(DOWNLOAD);
  CheckRangeConsistency();
}

// Picks at random one established connection whose peer has metadata, preferring those not tried
// in this round. With reset the progress and the size are forgotten first, and metadata must still
// be wanted.
void TorrentFile::ChooseMetadataSource(bool reset) {
  if (reset) {
    metadata_pieces_received_ = 0;
    metadata_info_offset_ = 0;
    metadata_size_ = 0;
    if (!WantsMeta()) ASSERT_FAILED();
  }
  flags_ |= kMetadataSourceChosen;
  std::vector<std::shared_ptr<TorrentPeer>> candidates;
  std::vector<std::shared_ptr<TorrentPeer>> untried;
  for (const std::shared_ptr<TorrentPeer>& connection : connections_) {
    if (!connection->IsEstablished() || !connection->PeerHasMetadata()) continue;
    uint8_t bits = connection->GetMetadataSelection();
    if (reset) {
      // The tried mark stays, so the source that just failed is passed over while an untried one
      // is left.
      bits &= static_cast<uint8_t>(~TorrentPeer::kMetadataSource);
      connection->SetMetadataSelection(bits);
    }
    candidates.push_back(connection);
    if ((bits & TorrentPeer::kMetadataTried) == 0) untried.push_back(connection);
  }
  if (untried.empty()) {
    // Every candidate was tried: a new round.
    for (const std::shared_ptr<TorrentPeer>& connection : candidates) {
      connection->SetMetadataSelection(connection->GetMetadataSelection() &
                                       static_cast<uint8_t>(~TorrentPeer::kMetadataTried));
    }
    // With A, B and C all tried, their marks are cleared and any of the three may be chosen, the
    // last source included.
    untried = std::move(candidates);
  }
  // No candidate at all. Leaving here also keeps the modulo below from dividing by zero.
  if (untried.empty()) return;
  const std::shared_ptr<TorrentPeer>& chosen = untried[RandomUInt32() % untried.size()];
  chosen->SetMetadataSelection(TorrentPeer::kMetadataSource | TorrentPeer::kMetadataTried);
}

void TorrentFile::NotifyConnectionsMetadataLoaded() {
  // A connection may close (and leave the list) in its step.
  for (const std::shared_ptr<TorrentPeer>& connection :
       std::vector<std::shared_ptr<TorrentPeer>>(connections_.begin(), connections_.end())) {
    // Tested at each turn, because an earlier connection's step may have detached this one.
    if (connection->IsAttached()) connection->OnMetadataLoaded();
  }
}

// Checks a finished download without a peer's metadata: an info dictionary is built from the
// hashes of the pieces here and its hash compared with the expected one. A match makes it the
// torrent's metadata; a mismatch fetches the peers' metadata to find the wrong piece.
void TorrentFile::VerifyFileHashFromPieces() {
  TorrentHasher hasher;
  if (services_.hash_provider == nullptr ||
      !hasher.Init(*services_.hash_provider, file_size_, piece_size_, false)) {
    ASSERT_FAILED();
    return;
  }
  for (uint64_t i = 0; i < piece_count_; ++i) {
    // A piece without its own hash leaves zeros, which hash to no entry.
    hasher.SetPieceDigest(i, piece_hashes_[i].computed_hash);
  }
  ByteVector metadata;
  ByteVector fileHash;
  if (!hasher.BuildInfoDict(metadata, fileHash)) {
    ReportFileError(ERROR_BAD_FILE_HASH, ErrorInfo(SE_NO_ERROR, "unable to hash the piece hashes"));
    return;
  }
  if (fileHash != expected_hash_) {
    LogTf(
        "file hash mismatch after downloading all pieces, %B != %B. Switch to REC_METADATA to "
        "identify bad piece",
        &fileHash, &expected_hash_);
    // Must be set before answers arrive, since GotMetadataPiece finishes a set only while metadata
    // is wanted.
    flags_ |= kWantMeta;
    SwitchState(REC_METADATA);
    for (const std::shared_ptr<TorrentPeer>& connection :
         std::vector<std::shared_ptr<TorrentPeer>>(connections_.begin(), connections_.end())) {
      if (connection->PeerHasMetadata()) connection->RequestMetadata();
    }
    return;
  }
  // From here the built dictionary takes the same way as a received one, so ParseMetadata sets the
  // size, offset and flags.
  metadata_buffer_ = std::move(metadata);
  OnMetadataReceived();
}

// Takes an entry's hash for a torrent whose target entry has none. True means the entry was
// adopted or matches what is already known; false means it does not apply here.
bool TorrentFile::OnPeerFileEntry(const std::shared_ptr<SyncPeer>& peer,
                                  const SyncFileEntry& entry) {
  const PeerID id = peer != nullptr ? peer->GetPeerID() : PeerID();
  const bool known = target_entry_ != nullptr && !target_entry_->GetHashVector().empty();
  if (known && target_entry_->IsSameMeta(entry)) {
    LogTf("ignore file entry from peer %H: local one is up to date", id.data());
    return true;
  }
  // An entry of another file says nothing of this one.
  if (known || target_entry_ == nullptr ||
      target_entry_->GetFullPathVector() != entry.GetFullPathVector()) {
    LogTf("ignore file entry from peer %H: unexpected payload", id.data());
    return false;
  }
  auto taken = std::make_shared<SyncFileEntry>(entry);
  // Never complete before the metadata is verified.
  const uint64_t present =
      std::min<uint64_t>(GetHaveCount(), piece_count_ == 0 ? 0 : piece_count_ - 1);
  // With 10 pieces all held the entry records 9. A file of zero pieces records 0, as subtracting 1
  // would wrap.
  taken->SetHavePieces(static_cast<uint32_t>(present));
  target_entry_ = std::move(taken);
  expected_hash_ = entry.GetHashVector();
  for (ByteVector& payload : file_entry_payloads_) payload.clear();
  // While pieces are missing the hash is only noted. With every piece here, the metadata is
  // fetched at once to verify them.
  if (GetHaveCount() < piece_count_) return true;
  flags_ |= kWantMeta;
  SwitchState(REC_METADATA);
  const PeerID* owner =
      controller_ != nullptr ? entry.GetOwnerPeerID(controller_->GetShare()) : nullptr;
  for (const std::shared_ptr<TorrentPeer>& connection :
       std::vector<std::shared_ptr<TorrentPeer>>(connections_.begin(), connections_.end())) {
    // The size is tested before FromBytes, so an identity of another length counts as no match.
    const bool fromOwner = owner != nullptr && connection->GetPeerId().size() == PeerID::kSize &&
                           PeerID::FromBytes(connection->GetPeerId()) == *owner;
    // The entry's owner is asked even if it has not announced metadata.
    if (connection->PeerHasMetadata() || fromOwner) connection->RequestMetadata();
  }
  return true;
}

// Moves the target entry to a newer version of the same content. It applies only to an entry that
// counts as created and has the same hash, on a torrent without an error that is not in SEED.
bool TorrentFile::AcceptNewerEntry(const std::shared_ptr<SyncPeer>& peer,
                                   const SyncFileEntry* entry) {
  // A deletion carries the hash it removes but is no version of the content:
  // the entry job must take the file away.
  if (entry == nullptr || error_ != nullptr || state_ == SEED || !entry->IsCreated(true) ||
      !HasSameHash(*entry)) {
    return false;
  }
  // The change is made on a copy and then swapped in, so whoever still holds the old entry sees it
  // unchanged.
  auto adopted = std::make_shared<SyncFileEntry>(*target_entry_);
  if (controller_ != nullptr) controller_->AdoptEntryVersion(adopted.get(), *entry, false);
  target_entry_ = std::move(adopted);
  // The file entry a peer is sent names the new version.
  for (ByteVector& payload : file_entry_payloads_) payload.clear();
  OnPeerFileEntry(peer, *entry);
  return true;
}

// An entry that cannot be read returns false before the torrent is touched.
bool TorrentFile::OnPeerFileEntryDict(const std::shared_ptr<SyncPeer>& peer,
                                      const BencEntity& dict) {
  bool failed = false;
  const SyncFileEntry entry = EntryFromDict(this, dict, &failed);
  return !failed && OnPeerFileEntry(peer, entry);
}

// Unlike the dictionary form, reading this one also takes the sender's id, a default PeerID when
// there is no peer.
bool TorrentFile::OnPeerFileEntryBinary(const std::shared_ptr<SyncPeer>& peer, const uint8_t* bytes,
                                        size_t length) {
  bool failed = false;
  const SyncFileEntry entry =
      EntryFromBinary(this, bytes, length, peer != nullptr ? peer->GetPeerID() : PeerID(), &failed);
  return !failed && OnPeerFileEntry(peer, entry);
}

// Installs metadata without parsing it: the piece hashes and the expected hash stay as they are.
// The info range must lie inside the buffer, otherwise nothing changes.
void TorrentFile::SetMetadata(ByteVector buffer, uint64_t infoOffset, uint64_t size) {
  if (infoOffset + size > buffer.size()) {
    ASSERT_FAILED();
    return;
  }
  metadata_buffer_ = std::move(buffer);
  metadata_info_offset_ = infoOffset;
  metadata_size_ = size;
  flags_ = static_cast<uint8_t>((flags_ | kHasMeta) & ~kWantMeta);
  for (ByteVector& payload : file_entry_payloads_) payload.clear();
}

// Points into metadata_buffer_, so it holds only until that buffer is replaced or resized; the
// length is metadata_size_. Null when there is no metadata.
const uint8_t* TorrentFile::GetMetadataInfo() const {
  if (!HasMeta() || metadata_buffer_.empty()) return nullptr;
  return metadata_buffer_.data() + metadata_info_offset_;
}

void TorrentFile::SetFileEntryForms(FileEntryForms forms) {
  file_entry_forms_ = std::move(forms);
  for (ByteVector& payload : file_entry_payloads_) payload.clear();
}

// Builds the payload on first use and returns a reference to the cached slot, whose content goes
// when the slots are cleared. An empty result is not remembered as such, so the next call tries
// again.
const ByteVector& TorrentFile::GetFileEntryPayload(bool binary) {
  ByteVector& payload = file_entry_payloads_[binary ? 0 : 1];
  if (!payload.empty()) return payload;
  if (binary) {
    if (!file_entry_forms_.binary) return payload;
    ByteVector entry = file_entry_forms_.binary();
    if (entry.empty()) return payload;
    payload = std::move(entry);
    const size_t at = payload.size();
    // The binary form ends in the metadata size as 8 little-endian bytes: 300 is appended as 2C 01
    // followed by six zeros.
    payload.resize(at + 8);
    StoreLittleEndian64(payload.data() + at, metadata_size_);
    return payload;
  }
  if (!file_entry_forms_.dict) return payload;
  BencEntity dict = file_entry_forms_.dict();
  if (!dict.IsDict()) return payload;
  dict.AsDict().InsertInt64("info_size", static_cast<int64_t>(metadata_size_));
  payload = Bencoding::Serialize(dict);
  return payload;
}

void TorrentFile::MarkActive() {
  last_activity_ = CachedMonotonicSeconds();
}
