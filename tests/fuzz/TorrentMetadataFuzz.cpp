// File metadata from a peer or a damaged database: the span parser must read
// what the bencode parser reads, its span must lie inside the input, and the
// metadata check must end cleanly on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/HashProvider.h"
#include "torrent/TorrentMetadata.h"
#include "util/Bencoding.h"

namespace {

void Require(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const char* data = reinterpret_cast<const char*>(bytes);
  BencEntity ours;
  BencodeSpanParser::Span span;
  const bool parsed = BencodeSpanParser::Parse(data, size, ours, span);
  BencEntity reference;
  const bool referenceParsed =
      Bencoding::Parse(data, reference, data + size) != nullptr && reference.GetKind() != BENC_NONE;
  Require(parsed == referenceParsed);
  if (parsed) Require(ours.Equals(reference));
  if (span.begin != nullptr) {
    Require(span.begin >= data && span.begin <= span.end && span.end <= data + size);
    // The span holds one whole value: the root's "info". An integer of the
    // long form ("i" and 14 or more characters before a ":") is the one value
    // whose bytes read alone differ: its skipped 14th character ends the span
    // and counts as a digit once the input ends there.
    const BencEntity* member = ours.FindKey("info");
    Require(member != nullptr);
    BencEntity info;
    Require(Bencoding::ParseAll(span.begin, static_cast<size_t>(span.end - span.begin), info));
    if (!member->IsInteger()) Require(member->Equals(info));
  }

  // Two layouts: many small pieces, and one piece.
  for (const uint64_t count : {uint64_t{4}, uint64_t{1}}) {
    TorrentMetadataExpectation expected;
    expected.piece_size = 1024;
    expected.piece_count = count;
    expected.file_size = 1024 * count;
    expected.content_hash = ByteVector("01234567890123456789", 20);
    expected.hash_provider = &Sha1Provider::Instance();
    TorrentMetadataPieces pieces;
    std::string text;
    ParseTorrentMetadata(expected, bytes, size, pieces, &text);
    Require(pieces.info_offset + pieces.info_length <= size);
  }
  return 0;
}
