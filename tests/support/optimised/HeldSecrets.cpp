/*
 * Narrows the search in stages, from a bit filter to a hash map to a full compare. Both tables are
 * filled from the secrets before the scan starts. The scan only marks held, and the result is
 * built from it.
 */
#include "support/optimised/HeldSecrets.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

std::vector<std::string> HeldSecrets(const std::string& bytes,
                                     const std::vector<std::string>& secrets) {
  size_t width = SIZE_MAX;
  for (const std::string& secret : secrets) width = std::min(width, secret.size());
  // Past here width is at least 1 and bytes holds a full window, so hashOf stays in bounds.
  if (secrets.empty() || width == 0 || bytes.size() < width) return {};
  constexpr uint64_t kBase = 0x100000001b3ull;
  uint64_t dropped = 1;  // kBase to the power width - 1: takes out the byte leaving
  for (size_t i = 1; i < width; ++i) dropped *= kBase;
  const auto hashOf = [&](const char* begin) {
    uint64_t hash = 0;
    for (size_t i = 0; i < width; ++i) hash = hash * kBase + static_cast<unsigned char>(begin[i]);
    return hash;
  };
  // A bit per hash's top bits turns nearly every offset away before the map.
  constexpr int kFilterBits = 22;
  std::vector<uint64_t> filter((size_t{1} << kFilterBits) / 64);
  // Secrets with the same first width bytes share a hash, so one key can hold several indexes.
  std::unordered_multimap<uint64_t, size_t> starts;
  for (size_t index = 0; index < secrets.size(); ++index) {
    const uint64_t hash = hashOf(secrets[index].data());
    const uint64_t slot = hash >> (64 - kFilterBits);
    filter[slot / 64] |= uint64_t{1} << (slot % 64);
    starts.emplace(hash, index);
  }
  std::vector<bool> held(secrets.size());
  uint64_t hash = hashOf(bytes.data());
  for (size_t offset = 0;; ++offset) {
    const uint64_t slot = hash >> (64 - kFilterBits);
    if ((filter[slot / 64] >> (slot % 64) & 1) != 0) {
      const auto [first, last] = starts.equal_range(hash);
      for (auto it = first; it != last; ++it) {
        // compare clips at the end of bytes, so a longer secret cut off there is unequal.
        if (!held[it->second] &&
            bytes.compare(offset, secrets[it->second].size(), secrets[it->second]) == 0) {
          held[it->second] = true;
        }
      }
    }
    // With 5 bytes and width 3, offset 2 is the last.
    if (offset + width >= bytes.size()) break;
    // Unsigned arithmetic wraps modulo 2^64, so this equals hashOf at offset + 1.
    hash = (hash - dropped * static_cast<unsigned char>(bytes[offset])) * kBase +
           static_cast<unsigned char>(bytes[offset + width]);
  }
  std::vector<std::string> found;
  for (size_t index = 0; index < secrets.size(); ++index) {
    if (held[index]) found.push_back(secrets[index]);
  }
  return found;
}
