#include "net/SyncPacket.h"

#include <gtest/gtest.h>

#include <string>

#include "util/BencEntity.h"

namespace {

TEST(SyncPacket, KindAndBodyByTheMagicAlone) {
  struct Case {
    std::string bytes;
    int32_t kind;
    bool parses;
  };
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"TEMR", 0, false},
      {"TEMRI", 2, false},
      {"TEMRI" + nul, 2, false},
      {"KOLVA" + nul + "d1:ai1ee", 1, true},
      {"TEMRI" + nul + "d1:ai1ee", 2, true},
      {"TEMRIxd1:ai1ee", 2, true},  // the sixth byte is never examined
      {"TEMRI" + nul + "li1ee", 2, false},
      {"TEMRI" + nul + "d1:a", 2, false},
      {"temri" + nul + "de", 0, true},
      {"XKOLVA", 0, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.bytes);
    const auto* data = reinterpret_cast<const uint8_t*>(test.bytes.data());
    EXPECT_EQ(SyncPacket::GetKind(data, test.bytes.size()), test.kind);
    BencEntity body;
    EXPECT_EQ(SyncPacket::ParseBody(data, test.bytes.size(), body), test.parses);
  }
}

}  // namespace
