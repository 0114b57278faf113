// What a torrent's connections hand it of the peers' metadata and file
// entries, and the VR_FILE_ENTRY payloads it gives them.

#include <utility>

#include "core/CoreClock.h"
#include "logging/Log.h"
#include "torrent/TorrentFile.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/LittleEndian.h"

namespace {

// Once per process: every torrent answers the same way.
bool TorrentMetadataFirstTime(bool& said) {
  const bool first = !said;
  said = true;
  return first;
}

}  // namespace

bool TorrentFile::SetMetadataSize(uint64_t size) {
  static bool said = false;
  if (TorrentMetadataFirstTime(said)) {
    LogTf("metadata is not fetched from peers: only the torrent's own size is accepted");
  }
  return metadata_size_ != 0 && size == metadata_size_;
}

uint64_t TorrentFile::PickMetadataPieces(uint64_t*, uint64_t) {
  return 0;
}

void TorrentFile::GotMetadataPiece(uint64_t, const uint8_t*, size_t) {}

void TorrentFile::DropMetadataRequest(uint64_t) {}

bool TorrentFile::OnPeerFileEntryDict(const std::shared_ptr<SyncPeer>&, const BencEntity&) {
  return RefusePeerFileEntry();
}

bool TorrentFile::OnPeerFileEntryBinary(const std::shared_ptr<SyncPeer>&, const uint8_t*, size_t) {
  return RefusePeerFileEntry();
}

bool TorrentFile::RefusePeerFileEntry() const {
  static bool said = false;
  if (TorrentMetadataFirstTime(said)) LogTf("peers' file entries are not taken yet");
  return false;
}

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

const uint8_t* TorrentFile::GetMetadataInfo() const {
  if (!HasMeta() || metadata_buffer_.empty()) return nullptr;
  return metadata_buffer_.data() + metadata_info_offset_;
}

void TorrentFile::SetFileEntryForms(FileEntryForms forms) {
  file_entry_forms_ = std::move(forms);
  for (ByteVector& payload : file_entry_payloads_) payload.clear();
}

const ByteVector& TorrentFile::GetFileEntryPayload(bool binary) {
  ByteVector& payload = file_entry_payloads_[binary ? 0 : 1];
  if (!payload.empty()) return payload;
  if (binary) {
    if (!file_entry_forms_.binary) return payload;
    ByteVector entry = file_entry_forms_.binary();
    if (entry.empty()) return payload;
    payload = std::move(entry);
    const size_t at = payload.size();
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
