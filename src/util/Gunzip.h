#pragma once

#include <cstddef>
#include <cstdint>

class ByteVector;

// The most bytes GunzipBuffer produces: larger members are refused before
// any decoding.
constexpr size_t kGunzipMaxSize = 5 * 1024 * 1024;

// Decodes one gzip member (RFC 1952), such as an HTTP body sent with gzip
// content encoding. Returns a new malloc block of the uncompressed bytes
// followed by a NUL, which the caller frees with free(), and their count in
// *outLength; null (and 0) when the member is malformed, states more than
// kGunzipMaxSize bytes, does not decode to exactly its stated size and CRC-32,
// or cannot be held in memory. Logs nothing; any thread.
char* GunzipBuffer(const void* data, size_t length, size_t* outLength);
// GunzipBuffer with the caller's bound in place of kGunzipMaxSize.
char* GunzipBufferBounded(const void* data, size_t length, uint64_t maxSize, size_t* outLength);
// GunzipBufferBounded into *out, which holds the bytes alone (no NUL after
// them) and nothing when false is returned; no other copy is made.
bool GunzipInto(const void* data, size_t length, uint64_t maxSize, ByteVector* out);

// Walks the header of one gzip member: returns the first byte of its deflate
// data, with the data's length (up to the 8-byte trailer) and the size stated
// in the trailer (ISIZE, read as a signed 32-bit number); null when the
// header is malformed or leaves no deflate data.
const uint8_t* ParseGzipMember(const void* data, size_t length, size_t* dataLength,
                               int64_t* statedSize);
