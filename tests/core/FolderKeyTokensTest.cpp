/*
 * Checks how a folder key turns console values into tokens, which token it offers at a given
 * second, and how it takes over another key's tokens. A token test builds a key from text, hands a
 * set of tokens to SetTokens and then asks by id and time. A token's id is the end of its window
 * on the console's clock, so the ids written here are window ends. CheckToken and GetTokenKey are
 * given the time, while CurrentTokenId reads the shared cached seconds, which CachedSeconds sets
 * first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "support/HexBytes.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/ByteVector.h"

namespace {

using Status = FolderKey::TokenStatus;

// Keys made from these two texts belong to different folders, which the UpdateFrom test needs. The
// digest and the identity written out further down hold for the V2 text alone.
constexpr const char* kTokenV2Text = "AAAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT";
constexpr const char* kTokenV4Text = "GTVQ3DHPP7VNGBOUEJL2JF3BMYRCETRLJPMZGSGLQHOWAGHFOP5QA";

ByteVector Bytes(const std::string& text) {
  return ByteVector(text.data(), text.size());
}

ByteVector KeyOf(const FolderKey::Token& token) {
  return ByteVector(token.key.data(), token.key.size());
}

// A token over the value with the console's window [from, to) taken as it
// is (the console's clock equals the monotonic one).
FolderKey::Token TokenOf(const FolderKey& key, const std::string& value, int64_t from, int64_t to) {
  // With both clocks at 0 the shift is 0, so from and to pass through unchanged and to also
  // becomes the id: a window [0, 100) gives id 100.
  return key.MakeToken(Bytes(value), 0, 0, from, to);
}

// Sets the core's cached monotonic seconds for the life of the object.
class CachedSeconds {
 public:
  explicit CachedSeconds(int64_t now) : saved_(CoreClock::seconds.load()) {
    CoreClock::seconds.store(now);
  }
  // The seconds are shared by the whole process, so a value left behind would reach whatever test
  // runs next.
  ~CachedSeconds() { CoreClock::seconds.store(saved_); }

 private:
  int64_t saved_;
};

}  // namespace

// The console's window moves onto the monotonic clock by the difference of
// the two clocks, and its only token takes the newer slot.
TEST(FolderKeyTokensTest, OneTokenFromTheConsoleClockTakesTheNewerSlot) {
  const auto key = FolderKey::Create(kTokenV2Text, 1);
  // The shift is 5000 - 150 = 4850, so 100 becomes 4950 and 200 becomes 5050. The id stays 200,
  // the end as the console gave it.
  const FolderKey::Token token = key->MakeToken(Bytes("abc"), 5000, 150, 100, 200);
  EXPECT_EQ(token.validFrom, 4950);
  EXPECT_EQ(token.validUntil, 5050);
  EXPECT_EQ(token.id, 200u);
  key->SetTokens({token});

  CachedSeconds now(5000);
  EXPECT_EQ(key->CurrentTokenId(), 200u);
  // 50 seconds are left and the overlap with the empty slot is 0 - 4950 = -4950, so the answer is
  // 50 + 4950 + 1 = 5001, far beyond the token's own end.
  const FolderKey::TokenCheck check = key->CheckToken(200, 5000);
  EXPECT_EQ(check.seconds, 5001) << "the empty older slot counts as a window ending at 0";
  EXPECT_EQ(check.status, Status::kValid);
  const std::optional<FolderKey::TokenKey> tokenKey = key->GetTokenKey(200, 5000);
  ASSERT_TRUE(tokenKey.has_value());
  EXPECT_EQ(tokenKey->id, 200u);
  EXPECT_EQ(tokenKey->remaining, 5001);
  EXPECT_EQ(tokenKey->key.Bytes(), KeyOf(token));
}

// The token key is the SHA-256 of the value followed by the key material.
TEST(FolderKeyTokensTest, TokenKeyIsTheDigestOfValueAndKeyMaterial) {
  const auto key = FolderKey::Create(kTokenV2Text, 1);
  const Secrets::Blob& material = key->GetSecret()->GetKeyMaterial();
  TempFolder folder;
  const std::string path = folder.Write(
      "input",
      "abc" + std::string(reinterpret_cast<const char*>(material.data()), material.size()));
  // An outside tool confirms the expected text before the token is compared with it. It prints the
  // 64 hex digits first and the file name after them, hence the cut.
  const ToolResult sum = RunTool({"sha256sum", path});
  ASSERT_EQ(sum.exitCode, 0);
  const std::string expected = "f5f4441b59d54a2f603e546b33bf5ffa009088231cdf9f16ec7cc72bdcd8dcfd";
  EXPECT_EQ(sum.output.substr(0, 64), expected);

  const FolderKey::Token token = key->MakeToken(Bytes("abc"), 0, 0, 0, 1);
  EXPECT_EQ(KeyOf(token), HexBytes(expected));
}

// Two overlapping windows: A [0, 100) id 100 and B [50, 150) id 150.
TEST(FolderKeyTokensTest, OverlappingTokensAreCheckedAndChosenByTheirWindows) {
  const auto key = FolderKey::Create(kTokenV4Text, 2);
  const FolderKey::Token older = TokenOf(*key, "older", 0, 100);
  const FolderKey::Token newer = TokenOf(*key, "newer", 50, 150);
  key->SetTokens({newer, older});

  const struct {
    uint64_t id;
    int64_t now;
    int64_t seconds;
    Status status;
  } kChecks[] = {
      // The older one until the newer one opens, then superseded.
      {100, 20, 31, Status::kValid},
      {100, 60, 0, Status::kSuperseded},
      {100, 149, 0, Status::kSuperseded},
      {100, 160, 0, Status::kExpired},
      // The newer one: what is left beyond the overlap of 50.
      {150, 60, 41, Status::kValid},
      {150, 99, 2, Status::kValid},
      {150, 100, 0, Status::kValid},
      {150, 120, 0, Status::kValid},
      {150, 150, 0, Status::kExpired},
      {150, 20, 0, Status::kExpired},
      {999, 60, 0, Status::kExpired},
  };
  // For the older token the seconds run to the newer one's opening, counting that second: at 20
  // they are 50 - 20 + 1 = 31. For the newer one the overlap is taken off: at 60 they are 150 - 60
  // - 50 + 1 = 41. At 100 just the overlap is left, and the answer is 0, not 1.
  for (const auto& c : kChecks) {
    const FolderKey::TokenCheck check = key->CheckToken(c.id, c.now);
    EXPECT_EQ(check.seconds, c.seconds) << c.id << " at " << c.now;
    EXPECT_EQ(check.status, c.status) << c.id << " at " << c.now;
  }

  const struct {
    int64_t now;
    uint64_t current;
  } kCurrent[] = {{-1, 0}, {0, 100}, {49, 100}, {50, 150}, {149, 150}, {150, 0}};
  for (const auto& c : kCurrent) {
    // CurrentTokenId picks the newer token as soon as its window opens, at 50, though the older
    // one lasts to 100. Ends are exclusive: at 150 no token is open and the answer is 0.
    CachedSeconds now(c.now);
    EXPECT_EQ(key->CurrentTokenId(), c.current) << c.now;
  }

  const struct {
    uint64_t id;
    int64_t now;
    std::optional<int64_t> remaining;
    const FolderKey::Token* token;
  } kKeys[] = {
      {150, 60, 41, &newer},
      {100, 20, 31, &older},
      {100, 60, 0, &older},
      {100, 120, std::nullopt, nullptr},
      {150, 40, std::nullopt, nullptr},
      {0, 60, std::nullopt, nullptr},
      {999, 60, std::nullopt, nullptr},
  };
  for (const auto& c : kKeys) {
    // A key is given out just while its own window is open. At 60 the superseded token still
    // yields its key with 0 seconds remaining, yet at 120 it yields none, though CheckToken still
    // calls it superseded at 149.
    const std::optional<FolderKey::TokenKey> tokenKey = key->GetTokenKey(c.id, c.now);
    ASSERT_EQ(tokenKey.has_value(), c.remaining.has_value()) << c.id << " at " << c.now;
    if (!tokenKey) continue;
    EXPECT_EQ(tokenKey->remaining, *c.remaining) << c.id << " at " << c.now;
    EXPECT_EQ(tokenKey->id, c.id);
    EXPECT_EQ(tokenKey->key.Bytes(), KeyOf(*c.token));
  }
}

// The set keeps the first of equal ends; the slots keep the two that end
// last; no tokens leave both slots empty.
TEST(FolderKeyTokensTest, SlotsKeepTheTwoLatestTokens) {
  const auto key = FolderKey::Create(kTokenV4Text, 2);
  FolderKey::TokenSet tokens;
  EXPECT_TRUE(tokens.insert(TokenOf(*key, "first", 0, 300)).second);
  EXPECT_FALSE(tokens.insert(TokenOf(*key, "second", 10, 300)).second);
  tokens.insert(TokenOf(*key, "early", 0, 100));
  tokens.insert(TokenOf(*key, "middle", 0, 200));
  key->SetTokens(tokens);
  EXPECT_EQ(key->GetTokenKey(300, 50)->key.Bytes(), KeyOf(TokenOf(*key, "first", 0, 300)));
  EXPECT_TRUE(key->GetTokenKey(200, 50).has_value());
  EXPECT_FALSE(key->GetTokenKey(100, 50).has_value()) << "only two slots";

  key->SetTokens({});
  CachedSeconds now(50);
  EXPECT_EQ(key->CurrentTokenId(), 0u);
  // Id 0 is what CurrentTokenId answers for no token, so looking it up must find nothing either,
  // even with empty slots.
  for (uint64_t id : {0u, 100u, 200u, 300u}) EXPECT_FALSE(key->GetTokenKey(id, 50)) << id;
}

// Wiping overwrites the key bytes of both slots and nothing else.
TEST(FolderKeyTokensTest, WipeOverwritesTheTokenKeys) {
  const auto key = FolderKey::Create(kTokenV2Text, 1);
  key->SetTokens({TokenOf(*key, "a", 0, 100), TokenOf(*key, "b", 50, 150)});
  key->Wipe();
  for (const uint64_t id : {100u, 150u}) {
    // Ids and windows outlive the wipe, so both keys can still be looked up at 60, where the
    // windows overlap.
    const auto tokenKey = key->GetTokenKey(id, 60);
    ASSERT_TRUE(tokenKey.has_value()) << id;
    EXPECT_EQ(tokenKey->key.Bytes(), Bytes(std::string(FolderKey::kTokenKeySize, '\xAA'))) << id;
  }
}

// UpdateFrom answers 0 for another folder, 1 for the same folder with a different secret, and 2
// for the same secret. The tokens change hands at 2 only, and then replace both slots: id 100 is
// gone after the update, with 500 and 900 in its place.
TEST(FolderKeyTokensTest, UpdateFromTakesTokensOfTheSameSecretOnly) {
  const auto current = FolderKey::Create(kTokenV4Text, 2);
  current->SetTokens({TokenOf(*current, "old", 0, 100)});

  const auto otherFolder = FolderKey::Create(kTokenV2Text, 2);
  otherFolder->SetTokens({TokenOf(*otherFolder, "x", 0, 500)});
  EXPECT_EQ(current->UpdateFrom(*otherFolder), 0);
  const auto otherHost = FolderKey::Create(std::string(kTokenV4Text) + "@host.example", 2);
  otherHost->SetTokens({TokenOf(*otherHost, "x", 0, 500)});
  EXPECT_EQ(current->UpdateFrom(*otherHost), 1);
  EXPECT_TRUE(current->GetTokenKey(100, 50)) << "nothing taken";
  EXPECT_FALSE(current->GetTokenKey(500, 50));

  const auto fresh = FolderKey::Create(kTokenV4Text, 2);
  fresh->SetTokens({TokenOf(*fresh, "new", 0, 500), TokenOf(*fresh, "next", 400, 900)});
  EXPECT_EQ(current->UpdateFrom(*fresh), 2);
  EXPECT_FALSE(current->GetTokenKey(100, 50));
  EXPECT_EQ(current->GetTokenKey(500, 50)->key.Bytes(), KeyOf(TokenOf(*fresh, "new", 0, 500)));
  EXPECT_EQ(current->GetTokenKey(900, 450)->key.Bytes(), KeyOf(TokenOf(*fresh, "next", 400, 900)));
  EXPECT_EQ(current->UpdateFrom(*fresh), 2) << "identical tokens";
  EXPECT_EQ(current->UpdateFrom(*current), 2);
}

// Network threads read a token while the core thread replaces the slots: a
// reader sees one whole token, never the bytes of two.
TEST(FolderKeyTokensTest, ReadersNeverSeeAHalfCopiedToken) {
  const auto key = FolderKey::Create(kTokenV4Text, 2);
  const auto first = FolderKey::Create(kTokenV4Text, 2);
  const auto second = FolderKey::Create(kTokenV4Text, 2);
  first->SetTokens({TokenOf(*first, "one", 0, 100)});
  second->SetTokens({TokenOf(*second, "two", 0, 100)});
  const ByteVector one = KeyOf(TokenOf(*key, "one", 0, 100));
  const ByteVector two = KeyOf(TokenOf(*key, "two", 0, 100));
  // Both tokens share the id 100 and the window [0, 100), so a lookup at 50 must find a key at
  // every moment and the bytes alone tell the two apart. This first token must be in place before
  // the readers start, since they count a missing key as torn.
  key->SetTokens({TokenOf(*key, "one", 0, 100)});

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto tokenKey = key->GetTokenKey(100, 50);
        if (!tokenKey || (tokenKey->key.Bytes() != one && tokenKey->key.Bytes() != two)) ++torn;
      }
    });
  }
  // The slot holds one at the start, so beginning with second makes every round change the bytes.
  for (int round = 0; round < 2000; ++round) {
    key->UpdateFrom(round % 2 == 0 ? *second : *first);
  }
  // The readers loop until this is set, so it has to come before the joins.
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(FolderKeyTokensTest, LegacyPskIsTheKeyMaterialUnderTheShareIdText) {
  const auto key = FolderKey::Create(kTokenV2Text, 1);
  const FolderKey::LegacyPsk psk = key->GetLegacyPsk();
  EXPECT_EQ(psk.keyMaterial.Bytes(), key->GetSecret()->GetKeyMaterial().Bytes());
  EXPECT_EQ(psk.identity, "JIYIXTCFYH4WF74BPZXH2VCG2O5Q7R2G");
  EXPECT_EQ(ShareIdFromBase32(psk.identity.c_str()), key->GetShareId());
  EXPECT_EQ(ShareIdFromBase32("jiyi-xtcf yh4w f74b pzxh 2vcg 2o5q 7r2g"), key->GetShareId())
      << "typed identities read leniently";
  EXPECT_TRUE(ShareIdFromBase32(nullptr).empty());
  EXPECT_FALSE(key->AllowsLegacyPsk());
  key->SetAllowLegacyPsk(true);
  EXPECT_TRUE(key->AllowsLegacyPsk());
}
