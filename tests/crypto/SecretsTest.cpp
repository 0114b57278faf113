#include "crypto/Secrets.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/AppSecrets.h"
#include "crypto/BencodedDictWipe.h"
#include "logging/LogSecrets.h"
#include "util/BencEntity.h"

namespace {

const std::string kWiped16(16, '\xAA');

// The bytes of a buffer, also past the size of the container that owns it.
std::string Raw(const char* data, size_t length) {
  return std::string(data, length);
}
std::string Raw(const unsigned char* data, size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

ByteVector SecretBytes(const std::string& text) {
  return ByteVector(text.data(), text.size());
}

TEST(Secrets, WipeMemoryWritesThePatternOverExactlyTheGivenBytes) {
  std::vector<unsigned char> bytes = {1, 2, 3, 4, 5, 6};
  Secrets::WipeMemory(bytes.data() + 1, 4);
  EXPECT_EQ(bytes, (std::vector<unsigned char>{1, 0xAA, 0xAA, 0xAA, 0xAA, 6}));
  Secrets::WipeMemory(bytes.data(), 0);
  EXPECT_EQ(bytes[0], 1);
  Secrets::WipeMemory(nullptr, 0);
}

// A text that lives inside the std::string object is copied by a move: the
// source's own bytes must not keep the clear text.
TEST(Secrets, TakingATextOverLeavesNoClearCopyBehind) {
  for (const std::string& clear : {std::string("short pw"), std::string(100, 'p')}) {
    std::string source = clear;
    const char* sourceBytes = source.data();
    const bool sameBuffer = clear.size() > std::string().capacity();
    Secrets::String secret(std::move(source));
    EXPECT_EQ(secret.Text(), clear);
    EXPECT_TRUE(source.empty());
    if (sameBuffer) {
      EXPECT_EQ(secret.Text().data(), sourceBytes) << "a heap buffer is handed over, not copied";
    } else {
      // The emptied source keeps its terminator in the first byte.
      EXPECT_EQ(std::string(sourceBytes + 1, clear.size() - 1),
                std::string(clear.size() - 1, '\xAA'));
    }
  }
}

TEST(Secrets, WipeKeepsTheLengthAndStoredFormIsTheTextWithoutAKey) {
  Secrets::String secret(std::string("Aq7Zr2"));
  EXPECT_EQ(secret.ToStored(), "Aq7Zr2");
  secret.Wipe();
  EXPECT_EQ(secret.Text(), std::string(6, '\xAA'));

  Secrets::String empty{std::string()};
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.ToStored(), "");
}

// Every construction registers, every destruction unregisters, empty or not;
// moved-from holders stay registered until they end.
TEST(Secrets, HoldersAreRegisteredForTheirWholeLife) {
  const size_t before = AppSecrets::RegisteredCount();
  {
    Secrets::String text(std::string("first secret"));
    Secrets::String empty;
    Secrets::Blob bytes(SecretBytes("blob"));
    EXPECT_EQ(AppSecrets::RegisteredCount(), before + 3);

    Secrets::String copied(text);
    Secrets::String moved(std::move(text));
    Secrets::Blob movedBytes(std::move(bytes));
    EXPECT_EQ(AppSecrets::RegisteredCount(), before + 6);
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(moved.Text(), "first secret");
    EXPECT_EQ(copied, moved);
    EXPECT_EQ(movedBytes.Bytes(), SecretBytes("blob"));
  }
  EXPECT_EQ(AppSecrets::RegisteredCount(), before);
}

TEST(Secrets, WipeAllOverwritesEveryLiveSecretAndKeepsLengths) {
  Secrets::String text(std::string(40, 's'));
  Secrets::Blob bytes(SecretBytes("0123456789abcdef"));
  const size_t registered = AppSecrets::RegisteredCount();

  BencEntity message(BENC_DICT);
  message.AsDict().InsertString("password", "hunter2");
  message.AsDict().InsertInt("port", 8443);
  BencEntity* nested = message.AsDict().InsertDict("cloud");
  nested->AsDict().InsertString("secret", "AKIA-nested");
  nested->AsDict().InsertString("empty", "");
  BencEntity* list = nested->AsDict().InsertList("tokens");
  list->AsList().AppendString("t1");
  char viewed[] = "viewed-bytes";
  message.AsDict().InsertStringView("view", viewed, sizeof(viewed) - 1);
  BencEntity target(BENC_STR);
  target.TakeString("behind a reference");
  BencEntity reference;
  reference.SetReference(&target);
  message.AsDict().Insert("ref", std::move(reference));
  Secrets::BencodedDictWipe wipe(&message.AsDict());

  AppSecrets::WipeAll();
  EXPECT_EQ(AppSecrets::RegisteredCount(), registered + 1);
  EXPECT_EQ(text.Text(), std::string(40, '\xAA'));
  EXPECT_EQ(bytes.Bytes(), SecretBytes(kWiped16));
  EXPECT_EQ(message.AsDict().GetString("password"), std::string(7, '\xAA'));
  EXPECT_EQ(message.AsDict().GetInt("port", 0), 8443);
  EXPECT_EQ(nested->AsDict().GetString("secret"), std::string(11, '\xAA'));
  EXPECT_EQ(nested->AsDict().GetString("empty"), "");
  EXPECT_EQ(list->AsList().GetString(0), std::string(2, '\xAA'));
  EXPECT_EQ(std::string(viewed), std::string(12, '\xAA'));
  EXPECT_EQ(target.GetString(), std::string(18, '\xAA'));
  EXPECT_NE(message.AsDict().Find("cloud"), nullptr) << "keys stay readable";
}

// A holder whose Wipe waits until it is let go: the thread unregistering it
// holds the registry's lock all the while.
class HeldSecret final : public Secrets::Secret {
 public:
  HeldSecret() { AppSecrets::RegisterSecret(this); }
  void Wipe() override {
    entered_.set_value();
    released_.get_future().wait();
  }
  std::future<void> Entered() { return entered_.get_future(); }
  void Release() { released_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> released_;
};

// The crash handler may run while another thread (or the crashing one)
// changes the registry: it then walks nothing, rather than a list half moved.
TEST(Secrets, WipeAllWalksNothingWhileTheRegistryIsLocked) {
  Secrets::String text(std::string(40, 's'));
  HeldSecret held;
  std::future<void> entered = held.Entered();
  std::thread unregistering([&held] { AppSecrets::UnregisterSecret(&held); });
  entered.wait();
  EXPECT_FALSE(AppSecrets::WipeAll());
  EXPECT_EQ(text.Text(), std::string(40, 's'));
  held.Release();
  unregistering.join();

  EXPECT_TRUE(AppSecrets::WipeAll());
  EXPECT_EQ(text.Text(), std::string(40, '\xAA'));
}

// A replaced text is overwritten before its buffer is reused or released: a
// shorter text copied into the same buffer leaves the pattern after it.
TEST(Secrets, ReplacingContentWipesTheOldBytesFirst) {
  Secrets::String text(std::string(30, 'o'));
  const char* buffer = text.Text().data();
  const Secrets::String shorter(std::string("new"));
  text = shorter;
  ASSERT_EQ(text.Text().data(), buffer);
  EXPECT_EQ(text.Text(), "new");
  // Byte 3 holds the terminator.
  EXPECT_EQ(Raw(buffer + 4, 26), std::string(26, '\xAA'));

  text.Clear();
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(Raw(buffer + 1, 2), "\xAA\xAA");

  Secrets::Blob bytes(SecretBytes(std::string(24, 'b')));
  const unsigned char* block = bytes.data();
  const Secrets::Blob small(SecretBytes("xy"));
  bytes = small;
  ASSERT_EQ(bytes.data(), block);
  EXPECT_EQ(Raw(block, 24), "xy" + std::string(22, '\xAA'));
}

TEST(Secrets, AppendWritesInPlaceOnlyBelowTheCapacity) {
  Secrets::String text(std::string(20, 'a'));
  text.Clear();
  const size_t capacity = text.Text().capacity();
  const char* buffer = text.Text().data();

  text.Append(std::string(capacity - 1, 'b'));
  EXPECT_EQ(text.Text().data(), buffer);
  text.Clear();
  text.Append(std::string(capacity, 'c'));
  EXPECT_NE(text.Text().data(), buffer) << "length equal to the capacity moves";
  EXPECT_EQ(text.Text(), std::string(capacity, 'c'));
}

TEST(Secrets, ResizeGrowsIntoAnExactBufferAndShrinkingWipesTheTail) {
  Secrets::Blob bytes(SecretBytes("abc"));
  bytes.Resize(32);
  EXPECT_EQ(bytes.size(), 32u);
  EXPECT_EQ(bytes.Bytes().capacity(), 32u);
  EXPECT_EQ(Raw(bytes.data(), 3), "abc");

  for (size_t i = 0; i < 32; ++i) bytes.data()[i] = static_cast<unsigned char>('A' + i % 26);
  const unsigned char* buffer = bytes.data();
  bytes.Resize(16);
  EXPECT_EQ(bytes.data(), buffer);
  EXPECT_EQ(bytes.size(), 16u);
  EXPECT_EQ(Raw(buffer + 16, 16), kWiped16);

  bytes.Append("xyz", 3);
  EXPECT_EQ(bytes.size(), 19u);
  EXPECT_EQ(bytes.Bytes().capacity(), 19u);
  EXPECT_EQ(Raw(bytes.data() + 16, 3), "xyz");
}

TEST(Secrets, TrimmedAndEquality) {
  const Secrets::String padded(std::string(" \t\r\n pass word \n"));
  EXPECT_EQ(padded.Trimmed().Text(), "pass word");
  EXPECT_EQ(Secrets::String(std::string(" \t ")).Trimmed().Text(), "");
  EXPECT_EQ(Secrets::String(std::string("a\0b", 3)), Secrets::String("a\0b", 3));
  EXPECT_FALSE(Secrets::String(std::string("a\0b", 3)) == Secrets::String(std::string("a\0c", 3)));
  EXPECT_FALSE(Secrets::String(std::string("ab")) == Secrets::String(std::string("abc")));
}

// Whether the log would mask text (a registered secret value).
bool LogMasks(const std::string& text) {
  std::string copy = "x " + text + " x";
  return LogSecrets::Instance().Mask(copy.data(), copy.size()) != copy.size();
}

// A secret text is registered with the log for as long as some holder holds
// it, whichever way the holder got it, and let go once none does.
TEST(Secrets, AHeldTextIsMaskedInTheLogUntilNoHolderHoldsIt) {
  const std::string value = "heldSecretValue-7c41";
  EXPECT_FALSE(LogMasks(value));
  {
    Secrets::String first(std::string(value.data(), value.size()));
    EXPECT_TRUE(LogMasks(value));
    Secrets::String copy(first);
    Secrets::String moved(std::move(first));
    EXPECT_TRUE(first.empty());
    first.Clear();
    copy.Clear();
    EXPECT_TRUE(LogMasks(value));
    moved.Assign(std::string("anotherSecret-0a9d"));
    EXPECT_FALSE(LogMasks(value));
    EXPECT_TRUE(LogMasks("anotherSecret-0a9d"));
    // The text before the append is a piece of the new one and masked as
    // such; that it was let go shows at the end, where neither is held.
    moved.Append("-more");
    EXPECT_TRUE(LogMasks("anotherSecret-0a9d-more"));
    Secrets::String stored;
    stored.AssignStored(value);
    EXPECT_TRUE(LogMasks(value));
    const Secrets::String trimmed = Secrets::String(std::string("  " + value + " ")).Trimmed();
    stored.Clear();
    EXPECT_TRUE(LogMasks(value));
  }
  EXPECT_FALSE(LogMasks(value));
  EXPECT_FALSE(LogMasks("anotherSecret-0a9d-more"));
}

}  // namespace
