#pragma once

#include <cstddef>

#include "util/BencEntity.h"
#include "util/ByteVector.h"
#include "util/PacketBuffer.h"
#include "util/ParseBounds.h"

// Bencoding, the agent's byte form of BencEntity values: state files, peer,
// tracker, relay, discovery and cluster messages. BencodingWriter.h gives the
// bytes written and BencodingReader.h the grammar read.
//
// Parsers read only the first value and leave the bytes after it alone. A
// failed parse passes the "BencodingDecode" unexpected-error check, resets
// the output to BENC_NONE and returns its failure result; it never leaves a
// partial value. Copying parsers own every string of the result; in-place
// parsers make string views into the input, which must then outlive the
// result (or the caller calls BencEntity::MakeOwned). Keys are always owned.
//
// No shared state: any thread may parse and write its own values.
namespace Bencoding {

// Appends the value's bytes. BENC_NONE ends the process; references, raw
// views, BENC_NULL, doubles and invalid values raise a non-fatal assertion
// and write nothing (in a dictionary, not even their key).
void SerializeTo(ByteVector& out, const BencEntity& value);
// A new vector (4096 bytes reserved) holding the value's bytes.
ByteVector Serialize(const BencEntity& value);

// Every parser fails where the value would take more than maxTreeBytes
// (BencodingReader.h counts them): input from outside passes the bound of its
// kind (ParseBounds.h), what the agent wrote itself the stored-file bound.
constexpr size_t kStoredTreeBytes = ParseBounds::kStoredFile.treeBytes;

// Copying parse of [begin, end): the position just past the first value, or
// null on failure. An empty range succeeds, reads nothing and leaves out as
// it was.
const char* Parse(const char* begin, BencEntity& out, const char* end,
                  size_t maxTreeBytes = kStoredTreeBytes);
// True only when the parse succeeds and consumes the whole input.
bool ParseAll(const char* data, size_t length, BencEntity& out,
              size_t maxTreeBytes = kStoredTreeBytes);
// As Parse; an empty vector gives null.
const char* ParseByteVector(const ByteVector& bytes, BencEntity& out,
                            size_t maxTreeBytes = kStoredTreeBytes);
// As Parse, in place.
const char* ParseInPlace(const char* data, size_t length, BencEntity& out,
                         size_t maxTreeBytes = kStoredTreeBytes);

// The value's bytes in a heap block with reserved + 40 bytes free in front of
// the data, starting with capacity bytes of data room (doubled as needed).
PacketSpan SerializeReserved(const BencEntity& value, size_t capacity, size_t reserved);
// The value's bytes as a zlib stream (default level) in a heap block with
// headroom bytes free in front of the data.
PacketSpan SerializeCompressed(const BencEntity& value, size_t capacity, size_t headroom);
// Copying parse of the first value of a zlib stream, inflated through a
// 1024-byte window. At most maxInflatedSize bytes are inflated: content that
// needs more fails, as do a truncated stream and one that zlib reports
// damaged. A complete stream with empty content parses to no value. Returns
// out.
BencEntity& ParseCompressed(BencEntity& out, const void* data, size_t length,
                            size_t maxInflatedSize, size_t maxTreeBytes = kStoredTreeBytes);

}  // namespace Bencoding
