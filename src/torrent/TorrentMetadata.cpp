/*
 * Reads a torrent's metadata, finds the exact bytes of its "info" value and checks the piece table
 * against what the entry expects. BencodeSpanParser::Parse runs the bencode reader over
 * MetadataSpanInput, which tracks depth and notes the span while the tree is built.
 * ParseTorrentMetadata then checks piece length, table size and digest in that order, filling the
 * result as it goes. A false return can therefore leave the result partly written.
 */
#include "torrent/TorrentMetadata.h"

#include <memory>
#include <string_view>

#include "core/HashProvider.h"
#include "crypto/BaseHash.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencodingReader.h"
#include "util/BigEndian.h"

namespace {

// A missing "piece length" reads as 0 and fails this lower bound, as does a negative one.
constexpr uint64_t kMinPieceLength = 1024;
constexpr uint64_t kMaxPieceLength = 32 * 1024 * 1024;
constexpr size_t kMinPieceHashSize = 20;

// The flat input with the depth the reader is at and the progress of the
// root's "info" value: the reader skips the "d" and "l" that open a
// container, the "i" of an integer and the "e" that closes a container, and
// reads every key through ReadKey, so the value's first and last bytes are
// seen as the reader passes them, without a second pass over the input.
class MetadataSpanInput : public BencodingFlatInput<false> {
 public:
  MetadataSpanInput(const char* begin, const char* end) : BencodingFlatInput<false>(begin, end) {}

  // In "d4:infod1:ai1eee" the inner "d" at offset 7 raises the depth to 2 and the "e" at 14 brings
  // it back to 1, so the span is bytes 7 up to 15.
  void Skip() {
    // The character has to be read before the base class moves past it.
    const char c = Peek();
    if (c == 'd' || c == 'l') {
      if (depth_ == 1 && stage_ == Stage::kAwaitValue) stage_ = Stage::kInContainer;
      ++depth_;
    } else if (c == 'i') {
      if (depth_ == 1 && stage_ == Stage::kAwaitValue) stage_ = Stage::kInInteger;
    } else if (c == 'e' && depth_ > 0) {
      --depth_;
    }
    BencodingFlatInput<false>::Skip();
    // Tested after the base Skip, so that Position is already behind the closing "e" and the span
    // includes it. Nested containers close at a greater depth and do not end the span.
    if (c == 'e' && depth_ == 1 && stage_ == Stage::kInContainer) Close();
  }

  bool ReadInteger(int64_t& value) {
    if (!BencodingFlatInput<false>::ReadInteger(value)) return false;
    // Integers inside an "info" container leave the stage at kInContainer and so do not close the
    // span.
    if (stage_ == Stage::kInInteger) Close();
    return true;
  }

  bool ReadLength(uint64_t& length) {
    if (!BencodingFlatInput<false>::ReadLength(length)) return false;
    // A string has no opening character for Skip to see; its length is the first sign of it. The
    // stage test keeps other lengths from counting.
    if (depth_ == 1 && stage_ == Stage::kAwaitValue) stage_ = Stage::kInString;
    return true;
  }

  bool ReadString(uint64_t length, BencEntity& out) {
    if (!BencodingFlatInput<false>::ReadString(length, out)) return false;
    if (stage_ == Stage::kInString) Close();
    return true;
  }

  bool ReadKey(uint64_t length, std::string& key) {
    if (!BencodingFlatInput<false>::ReadKey(length, key)) return false;
    // A repeated key keeps its first value, and so does the span.
    if (depth_ == 1 && stage_ == Stage::kNone && key == "info") {
      span_.begin = Position();
      stage_ = Stage::kAwaitValue;
    }
    return true;
  }

  // Empty until the value was read whole.
  BencodeSpanParser::Span GetSpan() const {
    return stage_ == Stage::kDone ? span_ : BencodeSpanParser::Span();
  }

 private:
  // Moves from kNone to kAwaitValue at the key, then to one of the three kIn stages by the value's
  // type, then to kDone, which nothing leaves.
  enum class Stage { kNone, kAwaitValue, kInContainer, kInInteger, kInString, kDone };

  void Close() {
    span_.end = Position();
    stage_ = Stage::kDone;
  }

  unsigned depth_ = 0;
  Stage stage_ = Stage::kNone;
  // Points into the caller's buffer, so it is good only as long as that buffer is.
  BencodeSpanParser::Span span_;
};

void SetErrorText(std::string* errorText, const char* text) {
  if (errorText != nullptr) *errorText = text;
}

}  // namespace

// The value is read into a local and moved at the end, so out is untouched on failure, while info
// is reset in either case.
bool BencodeSpanParser::Parse(const char* data, size_t length, BencEntity& out, Span& info) {
  info = Span();
  MetadataSpanInput input(data, data + length);
  BencEntity value;
  if (!BencodingReader<MetadataSpanInput>(input).ReadValue(value) ||
      value.GetKind() == BENC_NONE) {
    return false;
  }
  if (value.IsDict()) info = input.GetSpan();
  out = std::move(value);
  return true;
}

bool ParseTorrentMetadata(const TorrentMetadataExpectation& expected, const uint8_t* data,
                          size_t length, TorrentMetadataPieces& pieces, std::string* errorText) {
  if (errorText != nullptr) errorText->clear();
  if (expected.hash_provider == nullptr) {
    ASSERT_FAILED();
    return false;
  }
  const char* begin = reinterpret_cast<const char*>(data);
  BencEntity root;
  BencodeSpanParser::Span span;
  // This and the other plain false returns leave errorText empty; callers can't count on a text
  // for every failure.
  if (!BencodeSpanParser::Parse(begin, length, root, span)) return false;
  const BencEntity* info = root.IsDict() ? root.FindKey("info") : nullptr;
  if (info == nullptr || !info->IsDict() || span.begin == nullptr) return false;
  // Kept as an offset, not a pointer, so it holds for any copy of the buffer.
  pieces.info_offset = static_cast<uint64_t>(span.begin - begin);
  pieces.info_length = static_cast<uint64_t>(span.end - span.begin);

  const BencEntity* lengthValue = info->FindKey("piece length");
  const int64_t pieceLengthSigned = lengthValue != nullptr ? lengthValue->GetInt64(0) : 0;
  if (pieceLengthSigned < static_cast<int64_t>(kMinPieceLength) ||
      pieceLengthSigned > static_cast<int64_t>(kMaxPieceLength)) {
    return false;
  }
  const uint64_t pieceLength = static_cast<uint64_t>(pieceLengthSigned);
  pieces.piece_length = pieceLength;
  // With several pieces the length must equal the local one. A single piece only has to hold the
  // file: for 5000 bytes, 8192 or 16384 pass whatever the local size is, and 4096 is refused. A
  // count of 0 passes here and is refused below.
  if ((pieceLength != expected.piece_size && expected.piece_count > 1) ||
      (expected.piece_count == 1 && pieceLength < expected.file_size)) {
    LogDebug(LogCategory::kFiles, "TF[%R] [%p][%s]: unexpected piece size: %z, local: %z",
             &expected.log_tag, expected.torrent, expected.name.c_str(), pieceLength,
             expected.piece_size);
    SetErrorText(errorText, "wrong piece length");
    return false;
  }

  const BencEntity* piecesValue = info->FindKey("pieces");
  if (piecesValue == nullptr || !piecesValue->IsString()) return false;
  const std::string_view hashes = piecesValue->GetStringView();
  // A file with no piece has nothing to verify against: refused rather than
  // divided by.
  const size_t hashSize = expected.piece_count != 0 ? hashes.size() / expected.piece_count : 0;
  LogDebug(LogCategory::kFiles, "TF[%R] [%p][%s]: parse meta - piece hash size = %z",
           &expected.log_tag, expected.torrent, expected.name.c_str(), uint64_t{hashSize});
  // The hash size is not fixed but follows from the division: for 3 pieces, 60 bytes mean 20 each
  // and 96 mean 32, while 61 do not divide and 30 give only 10.
  if (expected.piece_count == 0 || hashes.size() % expected.piece_count != 0 ||
      hashSize < kMinPieceHashSize) {
    SetErrorText(errorText, "wrong pieces size");
    return false;
  }

  const BencEntity* rollingValue = info->FindKey("rp");
  std::string_view rolling;
  // Rolling checksums are optional: an "rp" of the wrong type or size is ignored, not an error.
  // For 3 pieces it must be 12 bytes.
  if (rollingValue != nullptr && rollingValue->IsString() &&
      rollingValue->GetStringView().size() == 4 * expected.piece_count) {
    rolling = rollingValue->GetStringView();
  }
  pieces.hashes.clear();
  pieces.rolling_checksums.clear();
  // The size check above bounds the count by the input, at least 20 bytes a piece, so a large
  // expected count cannot reserve memory out of proportion.
  pieces.hashes.reserve(expected.piece_count);
  pieces.rolling_checksums.reserve(expected.piece_count);
  for (uint64_t i = 0; i < expected.piece_count; ++i) {
    const auto* hash = reinterpret_cast<const uint8_t*>(hashes.data()) + i * hashSize;
    pieces.hashes.emplace_back(hash, hashSize);
    // The count is at least 1 here, so a usable "rp" is never empty and an empty view can only
    // mean there is none.
    pieces.rolling_checksums.push_back(
        rolling.empty()
            ? 0
            : LoadBigEndian32(reinterpret_cast<const uint8_t*>(rolling.data()) + 4 * i));
  }

  // The digest runs over the whole "pieces" string, not over the file's data.
  const std::unique_ptr<BaseHash> digest = expected.hash_provider->CreateFileHash();
  digest->Update(hashes.data(), hashes.size());
  ByteVector contentHash;
  contentHash.resize(digest->GetDigestSize());
  const bool hashed = digest->Final(contentHash.data(), contentHash.size());
  // Stored before the comparison, so the caller gets the computed hash even on a mismatch, and
  // also when no hash was expected.
  if (hashed) pieces.content_hash = contentHash;
  if (!hashed || (!expected.content_hash.empty() && contentHash != expected.content_hash)) {
    SetErrorText(errorText, "Failed to verify metadata hash");
    ASSERT_FAILED();
    return false;
  }
  return true;
}
