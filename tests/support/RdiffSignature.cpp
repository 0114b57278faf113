/*
 * Checks and splits a signature file, and has one made by the rdiff tool. RdiffWeakSums writes the
 * signature next to the input, then passes its bytes to ReadRdiffWeakSums, so both report a bad
 * signature the same way.
 */
#include "support/RdiffSignature.h"

#include <gtest/gtest.h>

#include "support/RunTool.h"
#include "support/TempFolder.h"

bool ReadRdiffWeakSums(const std::string& signature, uint32_t blockLength,
                       std::vector<RollingChecksumDigest>& weakSums) {
  constexpr uint32_t kMd4SignatureMagic = 0x72730136;
  constexpr size_t kHeaderSize = 12;
  if (signature.size() < kHeaderSize) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
  if (RollingChecksumDigest(bytes).Value() != kMd4SignatureMagic) return false;
  if (RollingChecksumDigest(bytes + 4).Value() != blockLength) return false;
  const uint32_t strongLength = RollingChecksumDigest(bytes + 8).Value();
  const size_t recordSize = 4 + strongLength;
  // With strong sums of 8 bytes a record takes 12, so two blocks give 12 + 24 = 36 bytes and (36 -
  // 12) % 12 is 0. A header alone passes too and adds no sums.
  if ((signature.size() - kHeaderSize) % recordSize != 0) return false;
  for (size_t at = kHeaderSize; at < signature.size(); at += recordSize) {
    // Appends, so sums the caller already had in the vector stay in front.
    weakSums.emplace_back(bytes + at);
  }
  return true;
}

bool RdiffWeakSums(const std::string& path, uint32_t blockLength,
                   std::vector<RollingChecksumDigest>& weakSums) {
  const std::string signaturePath = path + ".sig";
  const ToolResult run =
      RunTool({"rdiff", "-f", "-H", "md4", "-R", "rollsum", "-b", std::to_string(blockLength), "-S",
               "8", "signature", path, signaturePath});
  if (run.exitCode != 0) {
    ADD_FAILURE() << "rdiff signature failed";
    return false;
  }
  if (!ReadRdiffWeakSums(ReadFileText(signaturePath), blockLength, weakSums)) {
    ADD_FAILURE() << "not an rdiff signature of blocks of " << blockLength;
    return false;
  }
  return true;
}
