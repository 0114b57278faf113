#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/ByteVector.h"

// The bencoded value in data as python3 reads it with a strict decoder of its
// own, shown on one line with a newline after it: integers in decimal,
// strings as 'text' when printable ASCII (no quote, no backslash) and as
// x'lowercase hex' otherwise, lists as [a, b], dictionaries as {k: v, ...}.
// "error: ..." when the bytes are not exactly one value with its keys in
// byte order. Needs python3 on PATH.
std::string PythonDecodeBencode(const uint8_t* data, size_t length);
std::string PythonDecodeBencode(const ByteVector& bytes);
