// The torrent's piece state and download layout: the bit fields, the
// download records, ranges, Init and the partial pieces kept across reloads.

#include <cstdlib>
#include <numeric>
#include <utility>

#include "fs/DiskCacheEntry.h"
#include "fs/DiskIOCache.h"
#include "fs/SyncFileEntry.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/FileStorage.h"
#include "torrent/PartialDownloadsStore.h"
#include "torrent/TorrentFile.h"

void TorrentFile::AllocateBits(std::vector<uint8_t>& bits) const {
  bits.assign((piece_count_ + 31) / 32 * 4, 0);
}

void TorrentFile::SetBit(std::vector<uint8_t>& bits, uint64_t i, bool value) {
  const auto mask = static_cast<uint8_t>(1u << (i & 7));
  if (value) {
    bits[i >> 3] |= mask;
  } else {
    bits[i >> 3] &= static_cast<uint8_t>(~mask);
  }
}

uint64_t TorrentFile::PieceSize(uint64_t piece) const {
  if (piece >= piece_count_) {
    ASSERT_FAILED();
    return 0;
  }
  return piece + 1 == piece_count_ ? file_size_ - piece * piece_size_ : piece_size_;
}

void TorrentFile::InitPieceState() {
  AllocateBits(have_bits_);
  AllocateBits(wanted_bits_);
  AllocateBits(pickable_bits_);
  piece_states_.assign(piece_count_, PieceState{});
  rehash_states_.assign(piece_count_, kRehashNone);
  have_count_ = 0;
  if (PublishesHave()) PublishHave();
  for (uint64_t i = 0; i < piece_count_; ++i) {
    SetBit(wanted_bits_, i, true);
    SetBit(pickable_bits_, i, true);
  }
}

void TorrentFile::SetPieceHave(uint64_t piece) {
  if (HasPiece(piece)) return;
  SetBit(have_bits_, piece, true);
  SetBit(wanted_bits_, piece, false);
  SetBit(pickable_bits_, piece, false);
  ++have_count_;
  if (PublishesHave()) PublishHave();
  have_bytes_ += PieceSize(piece);
  if (have_bytes_ > file_size_) have_bytes_ = file_size_;
}

void TorrentFile::ClearPieceHave(uint64_t piece) {
  ASSERT_OR_REPORT(HasPiece(piece));
  SetBit(have_bits_, piece, false);
  SetBit(pickable_bits_, piece, true);
  if (have_count_ > 0) --have_count_;
  const uint64_t size = PieceSize(piece);
  have_bytes_ = have_bytes_ > size ? have_bytes_ - size : 0;
  SetWanted(piece);
  if (services_.disk_cache != nullptr) services_.disk_cache->Remove(this, piece);
  published_have_count_ = have_count_;
  if (have_listener_) have_listener_(have_count_, have_bits_);
}

void TorrentFile::PublishHave() {
  // The entry is told one piece less until the download's end is handled.
  const uint64_t count = GetHaveCount();
  published_have_count_ = count == piece_count_ && count > 0 ? count - 1 : count;
  if (have_listener_) have_listener_(published_have_count_, have_bits_);
}

void TorrentFile::TellEntryHave() {
  PublishHave();
  // The recheck reads the count from the torrent's copy of the entry.
  if (target_entry_ == nullptr) return;
  auto told = std::make_shared<SyncFileEntry>(*target_entry_);
  told->SetHavePieces(static_cast<uint32_t>(published_have_count_));
  target_entry_ = std::move(told);
}

void TorrentFile::SetHaveCount(uint64_t count) {
  have_count_ = count;
  if (PublishesHave()) PublishHave();
}

void TorrentFile::ResetHave() {
  published_have_count_ = 0;
  if (have_listener_) have_listener_(0, {});
  MarkAllAbsent();
}

void TorrentFile::MarkAllAbsent() {
  for (uint64_t i = 0; i < piece_count_; ++i) {
    SetBit(have_bits_, i, false);
    SetBit(wanted_bits_, i, true);
    SetBit(pickable_bits_, i, true);
  }
  have_count_ = 0;
  have_bytes_ = 0;
}

void TorrentFile::SetWanted(uint64_t piece) {
  ASSERT_OR_REPORT(!IsWanted(piece));
  SetBit(wanted_bits_, piece, true);
  ForEachEstablished([](TorrentPeer& peer) { peer.UpdateInterest(); });
}

void TorrentFile::ClearWanted(uint64_t piece) {
  ASSERT_OR_REPORT(IsWanted(piece));
  SetBit(wanted_bits_, piece, false);
  ForEachEstablished([](TorrentPeer& peer) { peer.UpdateInterest(); });
}

DownloadPiece* TorrentFile::StartDownloadPiece(uint64_t piece, uint64_t chunkSize) {
  auto* record = new DownloadPiece(piece, PieceSize(piece), chunkSize);
  SetBit(pickable_bits_, piece, false);
  SetBit(wanted_bits_, piece, true);
  download_pieces_.push_back(record);
  piece_states_[piece].flags |= 1;
  piece_states_[piece].download = record;
  return record;
}

void TorrentFile::DestroyDownloadPiece(DownloadPiece* piece) {
  DropCachedPieceHold(piece->piece);
  SetBit(pickable_bits_, piece->piece, true);
  piece_states_[piece->piece].flags &= static_cast<uint8_t>(~1u);
  piece_states_[piece->piece].download = nullptr;
  delete piece;
}

uint64_t TorrentFile::RangeEnd(uint64_t rangeStart) const {
  ASSERT_OR_REPORT(rangeStart % GetRangeSpan() == 0);
  return std::min(piece_count_, rangeStart + GetRangeSpan());
}

bool TorrentFile::RangeHasAll(const uint8_t* bits, uint64_t rangeStart) const {
  for (uint64_t i = rangeStart; i < RangeEnd(rangeStart); ++i) {
    if (((bits[i >> 3] >> (i & 7)) & 1) == 0) return false;
  }
  return true;
}

uint64_t TorrentFile::RangeBytes(uint64_t rangeStart) const {
  uint64_t bytes = 0;
  for (uint64_t i = rangeStart; i < RangeEnd(rangeStart); ++i) bytes += PieceSize(i);
  return bytes;
}

bool TorrentFile::RangeReceived(uint64_t rangeStart) const {
  for (uint64_t i = rangeStart; i < RangeEnd(rangeStart); ++i) {
    const DownloadPiece* piece = piece_states_[i].download;
    if (piece == nullptr || piece->chunks_to_receive != 0) return false;
  }
  return true;
}

bool TorrentFile::ReserveRangeInCache(uint64_t rangeStart) {
  if (services_.disk_cache == nullptr) return false;
  return services_.disk_cache->AddPieces(this, rangeStart, RangeEnd(rangeStart), piece_size_);
}

void TorrentFile::ReleaseCachedPiece(uint64_t piece) {
  if (services_.disk_cache != nullptr) services_.disk_cache->Unpin(this, piece);
}

void TorrentFile::ChooseRangeLayout(const InitArgs& args) {
  uint64_t a = settings_.torrent_disk_write_aggregation;
  const uint64_t m = args.max_parts == 0 ? UINT64_MAX : args.max_parts;
  const uint64_t p = args.least_part_size == 0 ? 1 : args.least_part_size;
  const uint64_t largest = args.max_part_size;
  // The least range the storage's parts allow: so many parts at most, none
  // below the least part.
  uint64_t least = 0;
  if (m < (file_size_ + p - 1) / p) {
    least = (file_size_ + m - 1) / m;
    ASSERT_OR_REPORT(largest == 0 || least <= largest);
  } else if (p != 1) {
    least = p;
  }
  a = std::max(a, least);
  range_span_ = (a + piece_size_ - 1) / piece_size_;
  // A range is one write (one part of an upload): one above the storage's
  // largest part is refused by the service, and the file would never
  // finish. The aggregation is taken down to the whole pieces that fit,
  // never below what the part count needs.
  if (largest != 0 && range_span_ > 1 && range_span_ * piece_size_ > largest) {
    const uint64_t fitting = std::max<uint64_t>(1, largest / piece_size_);
    range_span_ = std::max(fitting, (least + piece_size_ - 1) / piece_size_);
    a = std::min(a, range_span_ * piece_size_);
  }
  if (FitRangeToPartGranularity(args, least)) a = range_span_ * piece_size_;
  aggregation_ = a;
}

bool TorrentFile::FitRangeToPartGranularity(const InitArgs& args, uint64_t least) {
  const uint64_t g = args.part_granularity;
  if (g <= 1 || range_span_ == 0 || piece_size_ == 0) return false;
  // A file of one range is one part, the last, which may have any length.
  if (piece_count_ <= range_span_ || range_span_ * piece_size_ % g == 0) return false;
  // Whole pieces make a multiple of g in counts of g / gcd(piece, g).
  const uint64_t step = g / std::gcd(piece_size_, g);
  const uint64_t largest = args.max_part_size;
  const uint64_t up = (range_span_ + step - 1) / step * step;
  const uint64_t down = range_span_ / step * step;
  if (largest == 0 || up * piece_size_ <= largest) {
    range_span_ = up;
    return true;
  }
  if (down != 0 && down * piece_size_ >= least) {
    range_span_ = down;
    return true;
  }
  // The storage would refuse every part of this layout: its upload fails
  // at the start (the handle checks the part size), before any byte goes.
  LogTf("no range of whole pieces of %z bytes is a multiple of %z within %z bytes", piece_size_, g,
        largest);
  return false;
}

void TorrentFile::LoadPresentPieces(const InitArgs& args) {
  if (args.exists_on_disk) {
    for (uint64_t i = 0; i < piece_count_; ++i) SetPieceHave(i);
  } else if (!args.present_bits.empty()) {
    for (uint64_t i = 0; i < piece_count_ && (i >> 3) < args.present_bits.size(); ++i) {
      if (((args.present_bits[i >> 3] >> (i & 7)) & 1) != 0) SetPieceHave(i);
    }
  }
  if (have_count_ != args.present_count) {
    // The count is saved with the entry and the bitfield in the pieces
    // store, each at its own moment, so a kill between the two leaves them
    // apart. A bit is set only once its piece was written to the download
    // file and verified, so a bitfield stored for this very version holds:
    // the entry takes its count, which the recheck measures the download
    // file against. An upload in parts checks each recorded piece against
    // the parts the service holds when it resumes: the bitfield's pieces
    // stay, and only those the service lacks are downloaded again.
    // Elsewhere a bitfield that names no version may be an earlier
    // version's, and the file starts anew.
    if (args.present_bits_of_version) {
      LogTf("number of pieces (%z) is not the record's (%z), the bit field of this version holds",
            GetHaveCount(), args.present_count);
      TellEntryHave();
    } else if (file_storage_ != nullptr && file_storage_->UploadsInParts()) {
      LogTf("number of pieces (%z) is not the record's (%z), the upload's parts will tell",
            GetHaveCount(), args.present_count);
    } else {
      LogTf("inconsistent number of pieces (%z/%z), reset", GetHaveCount(), args.present_count);
      ResetHave();
    }
  }
}

std::string TorrentFile::GetTransferPath() const {
  if (writes_in_place_ || file_storage_ == nullptr) return std::string();
  return file_storage_->GetPath(kSuffixFile);
}

void TorrentFile::Init(const InitArgs& args) {
  // Now with the files controller's answers (the storage's probes).
  ReadSettings();
  log_tag_ = args.log_tag;
  file_size_ = args.file_size;
  piece_size_ = args.piece_size;
  piece_count_ = piece_size_ == 0 ? 0 : (file_size_ + piece_size_ - 1) / piece_size_;
  LogTf("created");
  piece_hashes_.Resize(piece_count_);
  writes_in_place_ = args.in_place;
  local_storage_ = args.local_storage;
  // A file the storage takes in one write goes up whole; a larger one only
  // through a multipart upload, whether it lands in place or under the
  // download name (a storage that renames but writes no byte ranges).
  const bool inParts = args.multipart_upload && args.least_part_size != 0 &&
                       file_size_ >= args.least_part_size && piece_count_ > 1;
  if (writes_in_place_ && !inParts) {
    LogTf("disable inplace download, can't init multipart upload");
    writes_in_place_ = false;
  }
  is_sync_folder_ = args.is_sync_folder;
  exists_on_disk_ = args.exists_on_disk;
  expected_hash_ = args.entry_hash;
  FileStorage::InitArgs storage;
  storage.original_path = args.full_path;
  storage.suffix_path = writes_in_place_ ? args.full_path : args.download_path;
  storage.file_size = file_size_;
  storage.executable = args.executable;
  storage.use_async_io = settings_.async_io;
  storage.unbuffered = settings_.unbuffered_io && args.unbuffered_io_usable;
  storage.preallocate = settings_.preallocate;
  storage.advanced_preallocate = settings_.advanced_preallocate;
  storage.make_handle = args.make_handle;
  storage.multipart_upload = inParts;
  file_storage_->Init(storage);
  file_storage_->SetPieceLayout(piece_count_, piece_size_);
  InitPieceState();
  partial_pieces_store_ = args.partial_pieces_store;
  partial_pieces_key_ = args.partial_pieces_key;
  parent_entry_ = args.parent_entry;
  if (partial_pieces_store_ != nullptr) {
    partial_pieces_store_->UnloadOutdated(settings_.partial_piece_ttl, &partial_pieces_key_);
  }
  LoadPresentPieces(args);
  ChooseRangeLayout(args);
  if (args.requires_write_aggregation) {
    sequential_allowed_ = true;
    sequential_decided_ = true;
    range_in_order_ = true;
    disk_worker_ = 0;
  } else if (!settings_.torrent_can_download_sequentially) {
    sequential_allowed_ = false;
    sequential_decided_ = true;
  }
  prefer_net_ =
      settings_.prefer_net_over_disk_operations || settings_.prefer_net_over_disk_operations_forced;
  CheckRangeConsistency();
  LogTf("aggregation=%z, range_span=%z, piece_size=%z, have=%z/%z", aggregation_, range_span_,
        piece_size_, GetHaveCount(), piece_count_);
}

void TorrentFile::CheckRangeConsistency() {
  if (range_span_ < 2 || have_count_ == 0 || have_count_ == piece_count_) return;
  next_range_to_write_ = 0;
  highest_finished_range_ = 0;
  uint64_t removed = 0;
  for (uint64_t start = 0; start < piece_count_; start += range_span_) {
    if (RangeHasAll(have_bits_.data(), start)) {
      if (range_in_order_ && start == next_range_to_write_) {
        highest_finished_range_ = start;
        next_range_to_write_ = RangeEnd(start);
      }
      continue;
    }
    for (uint64_t i = start; i < RangeEnd(start); ++i) {
      if (!HasPiece(i)) continue;
      LogTf("CheckRangeConsistency - removing %z/%z", start, i);
      ClearPieceHave(i);
      ++removed;
    }
  }
  LogTf("CheckRangeConsistency - removed %z, current have %z", removed, GetHaveCount());
}

void TorrentFile::DropUnconfirmedRanges() {
  std::vector<bool> confirmed;
  if (!file_storage_->TakeConfirmedParts(&confirmed) || !IsRangeMode()) return;
  const uint64_t span = GetRangeSpan();
  uint64_t removed = 0;
  for (uint64_t start = 0; start < piece_count_; start += span) {
    const uint64_t part = start / span;
    if (part < confirmed.size() && confirmed[part]) continue;
    for (uint64_t i = start; i < RangeEnd(start); ++i) {
      if (!HasPiece(i)) continue;
      ClearPieceHave(i);
      ++removed;
    }
  }
  if (removed == 0) return;
  LogTf("%z recorded pieces are in parts the service does not hold, current have %z", removed,
        GetHaveCount());
  next_range_to_write_ = 0;
  highest_finished_range_ = 0;
  CheckRangeConsistency();
}

void TorrentFile::StorePartialPieces(PartialPiecesStore& store) {
  std::vector<PartialPiecesStore::PartialPiece> pieces;
  const auto entry = reinterpret_cast<const void*>(static_cast<uintptr_t>(partial_pieces_key_));
  for (const DownloadPiece* record : download_pieces_) {
    PartialPiecesStore::PartialPiece partial{record->piece, record->chunk_size, {}};
    for (uint64_t i = 0; i < record->chunk_count; ++i) {
      if ((record->chunks[i].flags & DownloadPiece::kWritten) == 0) continue;
      LogDebug(LogCategory::kFiles, "TF[%R] [%p]: [%p] storing chunk %Lu of partial piece %Lu",
               &log_tag_, this, entry, i, record->piece);
      partial.chunks.push_back(i);
    }
    if (!partial.chunks.empty()) pieces.push_back(std::move(partial));
  }
  if (pieces.empty()) return;
  PartialPiecesStore::PartialPiecesRecord record;
  const PartialPiecesStore::PartialPiecesRecord* old = store.Find(partial_pieces_key_);
  if (old != nullptr) record.entry_alive = old->entry_alive;
  if (!record.entry_alive) record.entry_alive = [] { return true; };
  record.pieces = std::move(pieces);
  store.Store(partial_pieces_key_, std::move(record));
}

void TorrentFile::LoadPartialPieces(PartialPiecesStore& store) {
  const PartialPiecesStore::PartialPiecesRecord* record = store.Find(partial_pieces_key_);
  if (record == nullptr) return;
  const auto entry = reinterpret_cast<const void*>(static_cast<uintptr_t>(partial_pieces_key_));
  for (const PartialPiecesStore::PartialPiece& partial : record->pieces) {
    if (partial.piece >= piece_count_) continue;
    if (HasPiece(partial.piece)) {
      LogDebug(LogCategory::kFiles,
               "TF[%R] [%p]: [%p] skipping chunks of partial piece %z, piece already downloaded",
               &log_tag_, this, entry, partial.piece);
      continue;
    }
    if (piece_states_[partial.piece].download != nullptr) continue;
    auto* piece = new DownloadPiece(partial.piece, PieceSize(partial.piece), partial.chunk_size);
    for (uint64_t chunk : partial.chunks) {
      if (chunk >= piece->chunk_count) continue;
      LogDebug(LogCategory::kFiles, "TF[%R] [%p]: [%p] loading chunk %z of partial piece %z",
               &log_tag_, this, entry, chunk, partial.piece);
      piece->chunks[chunk].flags =
          DownloadPiece::kRequested | DownloadPiece::kWritten | DownloadPiece::kReceived;
      --piece->chunks_to_request;
      --piece->chunks_to_write;
      --piece->chunks_to_receive;
      have_bytes_ += piece->ChunkLength(chunk);
    }
    download_pieces_.push_back(piece);
    SetBit(pickable_bits_, piece->piece, false);
    SetBit(wanted_bits_, piece->piece, true);
    piece_states_[piece->piece].flags |= 1;
    piece_states_[piece->piece].download = piece;
  }
  store.Erase(partial_pieces_key_);
  for (DownloadPiece* piece : std::vector<DownloadPiece*>(download_pieces_)) {
    if (piece->chunks_to_request == 0 && piece->chunks_to_write == 0) {
      HashPieceAfterWrite(piece->piece);
    }
  }
}
