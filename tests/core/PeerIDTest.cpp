/*
 * Checks the 20-byte peer id and the packed peer version against fixed values, the coreutils
 * base32 program and each other. Ids are built from bytes, text, random data or a key, then
 * compared through their hex, Base32 and byte forms, so a mistake in one conversion shows up
 * against another. The first byte holds the kind, and the halves of ten bytes are compared
 * separately: a key-derived id takes its first half from the key and its second from an agent id.
 * The current id is shared by the whole process, so the test that sets it also puts the old one
 * back.
 */
#include "core/PeerID.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../support/RunTool.h"
#include "../support/TempFolder.h"
#include "core/PeerVersion.h"
#include "util/Base32.h"

namespace {

// A fixed agent id in which byte i holds i, after the kind 0x20 in front. A byte that is moved or
// lost shows at once in the hex text, which ends in 13 for byte 19.
PeerID Counting() {
  unsigned char bytes[PeerID::kSize];
  bytes[0] = 0x20;
  for (size_t i = 1; i < PeerID::kSize; ++i) bytes[i] = static_cast<unsigned char>(i);
  return PeerID::FromBytes(bytes, sizeof(bytes));
}

// Twenty bytes are 160 bits: 40 hex digits of four bits or 32 Base32 digits of five. The ids of
// zeros and ones test both ends of the digit range.
TEST(PeerIDTest, TextFormsOfKnownIds) {
  struct Case {
    const char* name;
    PeerID id;
    bool set;
    std::string hex;
    std::string base32;
  };
  const std::vector<Case> cases = {
      {"zero", PeerID(), false, std::string(40, '0'), std::string(32, 'A')},
      {"counting", Counting(), true, "200102030405060708090A0B0C0D0E0F10111213",
       "EAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT"},
      {"ones", PeerID::FromBytes(ByteVector(std::string(20, '\xFF').data(), 20)), true,
       std::string(40, 'F'), std::string(32, '7')},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(test.id.IsSet(), test.set);
    EXPECT_EQ(test.id.IsEmpty(), !test.set);
    EXPECT_EQ(test.id.ToHex(), test.hex);
    EXPECT_EQ(test.id.ToBase32(), test.base32);
    // The Base32 text reads back to the same 20 bytes.
    unsigned char decoded[PeerID::kSize];
    ASSERT_TRUE(DecodeBase32(decoded, sizeof(decoded), test.base32.data(), test.base32.size()));
    EXPECT_EQ(PeerID::FromBytes(decoded, sizeof(decoded)), test.id);
    EXPECT_EQ(PeerID::FromBytes(test.id.ToByteVector()), test.id);
  }
}

// A wrong length is neither cut nor padded but gives the empty id. The buffer has 21 bytes, so
// even the longest case stays inside it.
TEST(PeerIDTest, BytesOfAnotherLengthGiveTheEmptyId) {
  const std::string bytes(21, '\x42');
  for (size_t length : {size_t{0}, size_t{19}, size_t{21}}) {
    EXPECT_FALSE(PeerID::FromBytes(bytes.data(), length).IsSet()) << length;
  }
  EXPECT_FALSE(PeerID::FromBytes(nullptr, PeerID::kSize).IsSet());
}

TEST(PeerIDTest, NewIdsAreAgentIdsAndDiffer) {
  const PeerID first = PeerID::NewRandom();
  const PeerID second = PeerID::NewRandom();
  EXPECT_EQ(first.data()[0], PeerID::kKindAgent);
  EXPECT_EQ(second.data()[0], PeerID::kKindAgent);
  EXPECT_NE(first, second);
}

// Setting the id on one thread and reading it on another would fail if it were kept per thread.
// The join ensures that the write is finished before the read.
TEST(PeerIDTest, TheCurrentIdIsSharedByAllThreads) {
  const PeerID saved = PeerID::GetCurrent();
  const PeerID id = Counting();
  std::thread setter([&] { PeerID::SetCurrent(id); });
  setter.join();
  EXPECT_EQ(PeerID::GetCurrent(), id);
  // The id outlives this test, so the earlier value is restored for the tests that follow.
  PeerID::SetCurrent(saved);
}

TEST(PeerIDTest, OrderIsByteOrder) {
  unsigned char low[PeerID::kSize] = {0x20, 0x01};
  unsigned char high[PeerID::kSize] = {0x20, 0x02};
  EXPECT_LT(PeerID::FromBytes(low, sizeof(low)), PeerID::FromBytes(high, sizeof(high)));
  EXPECT_LT(PeerID(), PeerID::FromBytes(low, sizeof(low)));
}

TEST(PeerIDTest, FromStringReadsHexThenLenientBase32) {
  const PeerID counting = Counting();
  std::string lowerHex = counting.ToHex();
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lowerHex) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string shortBytes(20, '\0');
  shortBytes[0] = 0x20;
  shortBytes[1] = 0x01;
  const PeerID shortId = PeerID::FromBytes(shortBytes.data(), shortBytes.size());
  std::string hexWithG = counting.ToHex();
  hexWithG[39] = 'G';
  // Hex is tried first, and only text that is not 40 hex digits is read as Base32. There, "0"
  // stands for O and "8" for B, so "0caj-8ifq" reads as OCAJBIFQ. Short input leaves the remaining
  // bytes zero, input longer than 20 bytes is cut, and a character outside the lenient alphabet
  // gives the empty id.
  const struct {
    const char* name;
    std::string text;
    PeerID expected;
  } kCases[] = {
      {"upper hex", counting.ToHex(), counting},
      {"lower hex", lowerHex, counting},
      {"base32", counting.ToBase32(), counting},
      {"lenient base32: lower case, dashes, space, 0 and 8",
       "eaaq-eaye auda-0caj-8ifq-ydio-b4ib-ceqt", counting},
      // Two bytes of Base32 fill the front only.
      {"short base32", EncodeBase32(shortBytes.data(), 2), shortId},
      // Forty characters that are not all hex digits are Base32; "9" is not.
      {"hex with 9 and G", hexWithG, PeerID()},
      {"empty", "", PeerID()},
      {"longer than 20 bytes", EncodeBase32(std::string(30, 'x').data(), 30),
       PeerID::FromBytes(std::string(20, 'x').data(), 20)},
  };
  for (const auto& c : kCases) EXPECT_EQ(PeerID::FromString(c.text), c.expected) << c.name;
}

TEST(PeerIDTest, SamePrefixComparesTheFirstTenBytes) {
  const PeerID base = Counting();
  std::string bytes(reinterpret_cast<const char*>(base.data()), PeerID::kSize);
  std::string tail = bytes, head = bytes;
  // Byte 19 is outside the compared half, while byte 9, changed next, is its last byte.
  tail[19] = 0x7F;
  head[9] = 0x7F;
  EXPECT_TRUE(base.SamePrefix(PeerID::FromBytes(tail.data(), tail.size())));
  EXPECT_FALSE(base.SamePrefix(PeerID::FromBytes(head.data(), head.size())));
  EXPECT_TRUE(PeerID().SamePrefix(PeerID()));
}

// Sets the listed bytes and leaves the others zero. An index must be below PeerID::kSize, as it
// goes straight into the array.
PeerID PeerIDWithBytes(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  uint8_t raw[PeerID::kSize] = {};
  for (const auto& [index, value] : bytes) raw[index] = value;
  return PeerID::FromBytes(raw, sizeof(raw));
}

TEST(PeerIDTest, Base32OfRandomIdsEqualsCoreutilsAndReadsBackInEveryForm) {
  TempFolder folder;
  for (int round = 0; round < 8; ++round) {
    const PeerID id = round % 2 == 0 ? PeerID::NewRandom() : PeerID::RandomKind23();
    // The length is given explicitly because a random id may contain zero bytes, which would end a
    // C string early.
    const std::string path = folder.Write(
        "id" + std::to_string(round), std::string(reinterpret_cast<const char*>(id.data()), 20));
    // With -w0 base32 neither wraps its output nor ends it with a line feed, so it can be compared
    // directly.
    const ToolResult coreutils = RunTool({"base32", "-w0", path});
    ASSERT_EQ(coreutils.exitCode, 0);
    // Twenty bytes need no padding.
    EXPECT_EQ(id.ToBase32(), coreutils.output);
    EXPECT_EQ(PeerID::BytesToBase32(id.data()), coreutils.output);
    std::string lowerHex = id.ToHex();
    for (char& c : lowerHex) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const std::string& text : {coreutils.output, id.ToHex(), lowerHex}) {
      EXPECT_EQ(PeerID::FromString(text), id) << text;
    }
  }
}

TEST(PeerIDTest, KindsQueriesKeysShortTagAndHash) {
  const ByteVector key(std::string("0123456789abcdefghij").data(), 20);
  const ByteVector shortKey(std::string("123456789").data(), 9);
  const PeerID agent = Counting();
  const PeerID derived = PeerID::FromKeyAndSuffix(key, agent);
  const PeerID tagged =
      PeerIDWithBytes({{0, 0x20}, {16, 0x01}, {17, 0x02}, {18, 0x1A}, {19, 0x2B}});
  const PeerID lowKind = PeerIDWithBytes({{0, 0x04}, {5, 1}});
  // The expected flags follow from the first byte. A high nibble of 2, or an empty id, gives
  // kindNibbleOrEmpty. The kinds 0x24 and 0x04 have a key tail, but 0x20, 0x22 and 0x23 do not. Of
  // these kinds only 0x23 has bit 0 set.
  const struct {
    const char* name;
    PeerID id;
    bool set;
    bool kindNibbleOrEmpty;
    bool keyDerived;
    bool bit0;
  } kCases[] = {
      {"zero", PeerID(), false, true, false, false},
      {"agent", agent, true, true, false, false},
      {"bare 22", PeerID::BareKind22(), true, true, false, false},
      {"random 23", PeerID::RandomKind23(), true, true, false, true},
      {"derived 24", derived, true, true, true, false},
      {"kind 04", lowKind, true, false, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.id.IsSet(), c.set);
    EXPECT_EQ(c.id.IsEmpty(), !c.set);
    EXPECT_EQ(c.id.HasKindNibbleOrEmpty(), c.kindNibbleOrEmpty);
    EXPECT_EQ(c.id.KeyTail().size(), c.keyDerived ? PeerID::kKeyTailSize : 0u);
    EXPECT_EQ(c.id.KindBit0(), c.bit0);
  }
  EXPECT_EQ(PeerID::BareKind22().ToHex(), "22" + std::string(38, '0'));

  // The key-derived id: kind 0x24, the key's last nine bytes, the agent's
  // last ten.
  EXPECT_EQ(derived.ToHex().substr(0, 20), "24" + ByteVector(key.data() + 11, 9).ToString());
  EXPECT_TRUE(derived.SameSuffix(agent));
  EXPECT_FALSE(derived.SamePrefix(agent));
  EXPECT_EQ(derived.WithSuffixOf(), agent.WithSuffixOf());
  // The first half depends only on the key, so another agent id gives the same prefix.
  EXPECT_TRUE(derived.SamePrefix(PeerID::FromKeyAndSuffix(&key, PeerID::NewRandom())));
  EXPECT_TRUE(derived.MatchesKey(key));
  EXPECT_TRUE(derived.MatchesKey(&key));
  // Only the last nine bytes count.
  ByteVector otherHead = key;
  // Byte 0 lies outside the nine bytes that went into the id, byte 19 below inside them.
  otherHead.data()[0] = 'X';
  EXPECT_TRUE(derived.MatchesKey(otherHead));
  ByteVector otherTail = key;
  otherTail.data()[19] = 'X';
  EXPECT_FALSE(derived.MatchesKey(otherTail));
  // An agent id never matches, whatever its bytes hold.
  PeerID agentWithTail = derived;
  // Changes the kind but keeps the key bytes, so the refusal below can only come from the kind.
  agentWithTail.SetKindAgent();
  EXPECT_FALSE(agentWithTail.MatchesKey(key));
  // A key too short to derive from matches nothing and derives nothing.
  EXPECT_FALSE(derived.MatchesKey(shortKey));
  EXPECT_FALSE(derived.MatchesKey(static_cast<const ByteVector*>(nullptr)));
  EXPECT_FALSE(PeerID::FromKeyAndSuffix(shortKey, agent).IsSet());

  // The tag takes the last two bytes, 1A 2B, with the high byte first. The hash takes the last
  // four, 01 02 1A 2B, with the low byte first, and so gives 0x2B1A0201.
  EXPECT_EQ(tagged.ShortTag(), 0x1A2B);
  char tag[8];
  snprintf(tag, sizeof(tag), "[%04X]", tagged.ShortTag());
  EXPECT_STREQ(tag, "[1A2B]");
  EXPECT_EQ(std::hash<PeerID>()(tagged), 0x2B1A0201u);

  const std::span<const uint8_t> twenty(agent.data(), PeerID::kSize);
  const std::span<const uint8_t> nineteen(agent.data(), PeerID::kSize - 1);
  // The pointer overload follows the same length rule, and null gives the empty id.
  EXPECT_EQ(PeerID::FromBytes(&twenty), agent);
  EXPECT_FALSE(PeerID::FromBytes(&nineteen).IsSet());
  EXPECT_FALSE(PeerID::FromBytes(static_cast<const std::span<const uint8_t>*>(nullptr)).IsSet());
  PeerID overwritten = agent;
  PeerID::NewRandom(&overwritten);
  EXPECT_NE(overwritten, agent);
  EXPECT_EQ(overwritten.data()[0], PeerID::kKindAgent);
}

// Major and minor take one byte each and patch the lower two, so 4.1.1 packs to 0x04010001. Packed
// values therefore compare in version order, as long as each part fits its field.
TEST(PeerVersionTest, PacksMajorMinorPatchAndStartsAt120) {
  EXPECT_EQ(PeerVersion().Packed(), 0x01020000u);
  EXPECT_EQ(PeerVersion(4, 1, 1).Packed(), 0x04010001u);
  const PeerVersion version(2, 0, 9);
  EXPECT_EQ(version.Major(), 2u);
  EXPECT_EQ(version.Minor(), 0u);
  EXPECT_EQ(version.Patch(), 9u);
  // The thresholds peers are compared with.
  EXPECT_GT(PeerVersion(2, 0, 9), PeerVersion(2, 0, 8));
  // 0x0201FFFF is the highest value that any 2.1 version can have. 2.2.0 packs to 0x02020000, just
  // above it, and 2.1.9 to 0x02010009, below it.
  EXPECT_GT(PeerVersion(2, 2, 0).Packed(), 0x0201FFFFu);
  EXPECT_LE(PeerVersion(2, 1, 9).Packed(), 0x0201FFFFu);
  EXPECT_EQ(PeerVersion(0x02000009), PeerVersion(2, 0, 9));
}

}  // namespace
