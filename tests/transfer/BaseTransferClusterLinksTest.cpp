// A gateway member's request to keep a copy, as the folder takes it: only an
// entry the folder's secret signed is kept or marks a local file, whoever
// sends it over a proven link.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "../support/LogCapture.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/SyncMessageThread.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/GatewayCache.h"
#include "fs/SyncFileEntry.h"
#include "logging/LogCategory.h"
#include "support/FakeFilesController.h"
#include "transfer/BaseTransfer.h"
#include "util/Bencoding.h"

namespace {

constexpr int64_t kMTime = 1700000000;

// A folder with a gateway cache over the fake controller's tree and share.
class KeepCopyTransfer : public BaseTransfer {
 public:
  explicit KeepCopyTransfer(FakeFilesController& fake) : BaseTransfer(kSyncFolder) {
    filesController = fake.Shared();
    folderKey = fake.Share().key;
    // The fake owns the share and outlives the transfer.
    shareContext_ = std::shared_ptr<ShareContext>(std::shared_ptr<void>(), &fake.Share());
    auto settings = std::make_shared<TransferSettings>(nullptr);
    TransferSettings::RegisterDefaults(*settings);
    filesController->gatewayCache = std::make_shared<GatewayCache>(settings);
  }
  ~KeepCopyTransfer() override { filesController->gatewayCache.reset(); }
  GatewayCache& Cache() { return *filesController->gatewayCache; }
};

struct KeepCopyLock {
  KeepCopyLock() { SyncMessageThread::Instance().SetStopFlag(false); }
  ScopedCoreLock lock;
};

class BaseTransferKeepCopyTest : protected KeepCopyLock, public ::testing::Test {
 protected:
  // The dictionary a member sends for an empty file at path, owned by
  // another agent; signed by signer when there is one.
  BencEntity EntryDict(const std::string& path, FolderKey* signer) {
    const std::string text =
        "d4:maind5:mtimei" + std::to_string(kMTime) + "e5:owner20:" + std::string(20, 'B') +
        "4:pathl" + std::to_string(path.size()) + ":" + path + "e4:sizei0e5:statei1e4:timei" +
        std::to_string(kMTime) + "e4:typei1eee";
    BencEntity dict;
    EXPECT_TRUE(Bencoding::ParseAll(text.data(), text.size(), dict));
    SyncFileEntry entry = SyncFileEntry::FromBencode(fake_.Share(), dict);
    if (signer != nullptr) {
      EXPECT_TRUE(signer->SignEntry(entry, fake_.Share(), fake_.Share().GetHashingMode(), false));
    }
    BencEntity sent(BENC_DICT);
    entry.SerializeToBencode(sent, fake_.Share());
    return sent;
  }

  FakeFilesController fake_;
  // Another folder's secret, which signs as well.
  FakeFilesController other_;
  LogCapture log_{0xFFFFFFFFu};
  KeepCopyTransfer transfer_{fake_};
  const PeerID member_ = PeerID::FromBytes(std::string(20, 'C').data(), 20);
};

// Forged entries of every kind the sender can make: none waits in the
// cache, none marks the local file at its path as seen; each refusal is
// counted on the throttled line.
TEST_F(BaseTransferKeepCopyTest, OnlyEntriesTheFoldersSecretSignedAreKept) {
  ASSERT_TRUE(fake_.Share().SignsEntries());
  SyncFileEntry* local = fake_.AddFile("local.bin", 0, kMTime);
  ASSERT_NE(local, nullptr);
  struct Case {
    const char* name;
    std::function<BencEntity(const std::string&)> make;
    bool kept;
  };
  const Case cases[] = {
      {"unsigned", [&](const std::string& path) { return EntryDict(path, nullptr); }, false},
      {"signed by another folder's secret",
       [&](const std::string& path) { return EntryDict(path, other_.Share().key.get()); }, false},
      {"signed, then a byte of its signature changed",
       [&](const std::string& path) {
         BencEntity dict = EntryDict(path, fake_.Share().key.get());
         std::string signature(dict.AsDict().GetStringView("sig"));
         signature[10] ^= 1;
         dict.AsDict().Replace("sig", BencEntity())->SetString(signature.data(), signature.size());
         return dict;
       },
       false},
      {"signed, then its time changed",
       [&](const std::string& path) {
         BencEntity dict = EntryDict(path, fake_.Share().key.get());
         dict.FindKey("main")
             ->AsDict()
             .Replace("mtime", BencEntity(BENC_INT))
             ->SetInt64(kMTime + 1);
         return dict;
       },
       false},
      {"signed by the folder's secret",
       [&](const std::string& path) { return EntryDict(path, fake_.Share().key.get()); }, true},
  };
  size_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A path no local entry has, each case's own: kept for its file to come.
    const size_t pending = transfer_.Cache().GetPendingCount();
    BencEntity fresh = c.make("fresh-" + std::to_string(++number) + ".bin");
    EXPECT_TRUE(transfer_.KeepGatewayCopy(member_, fresh));
    EXPECT_EQ(transfer_.Cache().GetPendingCount(), pending + (c.kept ? 1 : 0));
    // The local file's path: only a signed entry marks it as a member's.
    BencEntity atLocal = c.make("local.bin");
    EXPECT_TRUE(transfer_.KeepGatewayCopy(member_, atLocal));
    EXPECT_EQ(transfer_.Cache().IsSeen(local), c.kept);
  }
  // Eight refusals within a second or two: the first is written, the ones
  // after it counted for the next line.
  const size_t lines =
      log_.CountContaining("keep-copy entry from 4343 refused: no valid signature");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u);
}

}  // namespace
