#pragma once

#include "util/ByteVector.h"

// The 20-byte SHA-1 digest of the bytes; empty when the crypto library fails.
ByteVector Sha1Digest(const ByteVector& bytes);
