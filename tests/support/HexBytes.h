#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "util/ByteVector.h"

// The bytes of a text of hexadecimal digit pairs (either case); a text that
// is not one fails the test.
ByteVector HexBytes(std::string_view hex);

// The bytes as lower-case hexadecimal digit pairs, as the digest tools print
// them.
std::string LowerHex(const ByteVector& bytes);

// count bytes from the generator, for reproducible test data.
ByteVector RandomBytes(std::mt19937_64& random, size_t count);
