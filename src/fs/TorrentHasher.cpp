/*
 * Digests a file piece by piece into one flat array and builds the info dictionary and file hash
 * from it. Init sizes the arrays, HashRange cuts the caller's bytes into whole pieces, and
 * HashPiece writes each digest at a place that depends on the piece index alone, so ranges may
 * arrive in any order. BuildInfoDict reads the arrays as they stand and does not check that every
 * piece was hashed.
 */
#include "fs/TorrentHasher.h"

#include <cstring>
#include <utility>

#include "core/FolderKey.h"
#include "core/HashProvider.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "fs/DiskBuffer.h"
#include "fs/FullFileIndexer.h"
#include "util/BencEntity.h"
#include "util/RollingChecksum.h"

namespace {

constexpr uint64_t kRollingChecksumSize = 4;

}  // namespace

bool TorrentHasher::Init(std::shared_ptr<RunContext> runContext, const FolderKey& key,
                         uint64_t fileSize, uint64_t pieceSize) {
  // (size - 1) / piece size would wrap for an empty file.
  if (fileSize == 0) return false;
  // Both members are set before the call below because GetPieceSizeFromSettings reads them when
  // pieceSize is 0.
  runContext_ = std::move(runContext);
  fileSize_ = fileSize;
  return Init(key.GetHashProvider(), fileSize,
              pieceSize != 0 ? pieceSize : GetPieceSizeFromSettings(),
              runContext_->settings->GetBool(TransferSettings::kTorrentRollingChecksum));
}

bool TorrentHasher::Init(const HashProvider& provider, uint64_t fileSize, uint64_t pieceSize,
                         bool rollingChecksums) {
  if (fileSize == 0 || pieceSize == 0) return false;
  fileSize_ = fileSize;
  pieceSize_ = pieceSize;
  pieceCount_ = FullFileIndexer::CalcPieceCount(fileSize_, pieceSize_);
  // Only the address is kept, so the provider must outlive the last HashRange or BuildInfoDict
  // call.
  hashProvider_ = &provider;
  digestSize_ = hashProvider_->GetDigestSize();
  pieceDigests_.assign(pieceCount_ * digestSize_, 0);
  rollingChecksums_.clear();
  if (rollingChecksums) rollingChecksums_.assign(pieceCount_ * kRollingChecksumSize, 0);
  return true;
}

uint64_t TorrentHasher::GetPieceSizeFromSettings() const {
  return FullFileIndexer::CalcPieceSizeFromSettings(*runContext_, fileSize_);
}

bool TorrentHasher::HashRange(const uint8_t* data, uint64_t length, uint64_t offset,
                              uint64_t* hashed) {
  uint64_t done = 0;
  if (hashed != nullptr) *hashed = 0;
  if (offset % pieceSize_ != 0) return false;
  // With 10 bytes in pieces of 4, the last piece, index 2, has 10 - 8 = 2 bytes. A range of 7
  // bytes at offset 0 hashes piece 0, then stops at piece 1, since 4 > 3, and reports 4.
  for (uint64_t index = offset / pieceSize_; index < pieceCount_ && done < length; ++index) {
    const uint64_t pieceLength =
        index == pieceCount_ - 1 ? fileSize_ - index * pieceSize_ : pieceSize_;
    // Hashing a piece the range cuts off would read past the caller's data.
    if (pieceLength > length - done) break;
    // Pieces hashed before the failure keep their digests, but *hashed stays 0.
    if (!HashPiece(index, data + done, pieceLength)) return false;
    done += pieceLength;
  }
  if (hashed != nullptr) *hashed = done;
  return true;
}

bool TorrentHasher::HashBuffer(const DiskBuffer& buffer, uint64_t offset, uint64_t* hashed) {
  return HashRange(buffer.Data(), buffer.Size(), offset, hashed);
}

bool TorrentHasher::HashPiece(uint64_t index, const uint8_t* bytes, uint64_t length) {
  const std::unique_ptr<BaseHash> digest = hashProvider_->CreatePieceHash();
  digest->Update(bytes, length);
  if (!digest->Final(pieceDigests_.data() + index * digestSize_, digestSize_)) return false;
  // The array doubles as the flag for "rp": after Init there is at least one piece, so it is empty
  // only when the checksums are off.
  if (!rollingChecksums_.empty()) {
    RollingChecksum(bytes, length)
        .Digest()
        .StoreBigEndian(rollingChecksums_.data() + index * kRollingChecksumSize);
  }
  return true;
}

bool TorrentHasher::BuildInfoDict(ByteVector& infoDict, ByteVector& fileHash) const {
  BencEntity outer(BENC_DICT);
  BencEntity* info = outer.InsertDict("info");
  info->InsertInt("piece length", static_cast<int32_t>(pieceSize_));
  info->InsertInt64("length", static_cast<int64_t>(fileSize_));
  info->InsertByteVector("pieces", pieceDigests_);
  if (!rollingChecksums_.empty()) info->InsertByteVector("rp", rollingChecksums_);
  infoDict = outer.Serialize();

  const std::unique_ptr<BaseHash> digest = hashProvider_->CreateFileHash();
  digest->Update(pieceDigests_);
  ByteVector hash;
  hash.resize(digestSize_);
  // On failure infoDict has already been replaced, while fileHash keeps its old content thanks to
  // the local copy.
  if (!digest->Final(hash.data(), hash.size())) return false;
  fileHash = std::move(hash);
  return true;
}
