#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/RollingChecksumDigest.h"

// The weak sums of an rdiff signature made with the rollsum weak sum and MD4
// strong sums (`rdiff -H md4 -R rollsum -b <block length> signature`), one
// per block of the file, in order. The signature is librsync's: the magic
// 0x72730136, the block length, the strong sum length, then per block the
// 4-byte weak sum and the strong sum, all numbers big-endian. False when the
// signature is not one of that block length.
bool ReadRdiffWeakSums(const std::string& signature, uint32_t blockLength,
                       std::vector<RollingChecksumDigest>& weakSums);

// Runs rdiff on the file at path and reads the weak sums of its signature
// (written beside it); false, with a test failure, when that fails.
bool RdiffWeakSums(const std::string& path, uint32_t blockLength,
                   std::vector<RollingChecksumDigest>& weakSums);
