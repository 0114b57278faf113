#include "core/SyncStateFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/SettingsFixture.h"
#include "core/SettingsRecords.h"
#include "core/SyncManagerTestPeer.h"
#include "core/SyncError.h"
#include "support/TempFolder.h"
#include "support/TestTransfer.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"
#include "util/ByteVector.h"

namespace {

// A transfer whose record is its id, or which cannot write one.
class RecordTransfer : public TestTransfer {
 public:
  explicit RecordTransfer(uint64_t id) : TestTransfer(kSyncFolder, id, 0) {}
  bool Serialize(BencStreamWriter& writer) const override {
    if (!writable) return false;
    writer.AddString(("T" + std::to_string(transferId)).c_str());
    return true;
  }
  bool writable = true;
};

BencEntity Parse(const std::string& bytes) {
  BencEntity entity;
  EXPECT_NE(Bencoding::Parse(bytes.data(), entity, bytes.data() + bytes.size()), nullptr) << bytes;
  return entity;
}

std::string Bytes(const BencStreamWriter& writer) {
  ByteVector bytes;
  writer.CopyTo(bytes);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class SyncStateFileTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    UpdateCachedClocks();
  }

  // The list as written for count transfers with ids 1 to count, with the
  // kept records "K<position>" at the positions given.
  std::string WriteList(const std::vector<size_t>& kept, uint64_t count) {
    SyncStateFile file(coreState_);
    for (size_t position : kept) {
      file.KeepRecord(SyncStateFile::kFolderRecords, position,
                      Parse("2:K" + std::to_string(position)), "folder", "test");
    }
    std::vector<std::unique_ptr<RecordTransfer>> transfers;
    std::vector<BaseTransfer*> pointers;
    for (uint64_t id = 1; id <= count; ++id) {
      transfers.push_back(std::make_unique<RecordTransfer>(id));
      pointers.push_back(transfers.back().get());
    }
    BencStreamWriter writer;
    EXPECT_TRUE(file.WriteTransferList(writer, SyncStateFile::kFolderRecords, pointers));
    // Records kept for one list never reach the other.
    BencStreamWriter jobs;
    EXPECT_TRUE(file.WriteTransferList(jobs, SyncStateFile::kJobRecords, {}));
    EXPECT_EQ(Bytes(jobs), "le");
    return Bytes(writer);
  }

  ScopedCoreLock coreLock_;
  CoreState coreState_;
};

TEST_F(SyncStateFileTest, KeptRecordsGoBackToTheirPositionsAmongTheTransfersRecords) {
  struct Case {
    std::vector<size_t> kept;
    uint64_t transfers;
    std::string list;
  };
  const Case cases[] = {
      {.kept = {}, .transfers = 0, .list = "le"},
      {.kept = {0}, .transfers = 2, .list = "l2:K02:T12:T2e"},
      {.kept = {1, 2}, .transfers = 1, .list = "l2:T12:K12:K2e"},
      {.kept = {0, 3}, .transfers = 2, .list = "l2:K02:T12:T22:K3e"},
      // Fewer transfers than before: a position past the end follows them.
      {.kept = {5}, .transfers = 1, .list = "l2:T12:K5e"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(WriteList(test.kept, test.transfers), test.list) << test.list;
  }

  SyncStateFile file(coreState_);
  RecordTransfer broken(1);
  broken.writable = false;
  BencStreamWriter writer;
  EXPECT_FALSE(file.WriteTransferList(writer, SyncStateFile::kFolderRecords, {&broken}));
}

TEST_F(SyncStateFileTest, EachSectionIsWrittenAsKeptElseInItsEmptyForm) {
  struct Case {
    SyncStateFile::Section section;
    std::string empty;
  };
  const Case cases[] = {
      {SyncStateFile::kConsole, ""},
  };
  SyncStateFile file(coreState_);
  for (const Case& test : cases) {
    BencStreamWriter writer;
    file.WriteSection(writer, test.section);
    EXPECT_EQ(Bytes(writer), test.empty);
  }

  // A later state without the section leaves the kept one; one with it
  // replaces it.
  const BencEntity first = Parse("d3:ORXd1:bi2ee4:statd1:ai1eee");
  const BencEntity second = Parse("d4:statd1:ai3eee");
  const BencEntity third = Parse("d3:ORXd1:bi4eee");
  file.KeepSection(first.AsDict(), SyncStateFile::kConsole);
  file.KeepSection(second.AsDict(), SyncStateFile::kConsole);
  BencStreamWriter writer;
  file.WriteSection(writer, SyncStateFile::kConsole);
  EXPECT_EQ(Bytes(writer), "3:ORXd1:bi2ee");
  file.KeepSection(third.AsDict(), SyncStateFile::kConsole);
  BencStreamWriter replaced;
  file.WriteSection(replaced, SyncStateFile::kConsole);
  EXPECT_EQ(Bytes(replaced), "3:ORXd1:bi4ee");
}

TEST_F(SyncStateFileTest, AFailedSaveIsTriedAgainWithTheSameContent) {
  SyncStateFile file(coreState_);
  std::string device = "one";
  const SyncStateFile::WriteBody body = [&device](BencStreamWriter& writer) {
    writer.AddString("device").AddString(device.c_str());
    return true;
  };
  const std::string path = Path(SyncStateFile::kFileName);

  // The first call only learns the content; an unchanged one is not written.
  EXPECT_TRUE(file.SaveIfChanged(body));
  file.MarkDirty();
  EXPECT_TRUE(file.SaveIfChanged(body));
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  // A changed state whose write fails is reported and not taken as saved.
  device = "two";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  file.MarkDirty();
  EXPECT_FALSE(file.SaveIfChanged(body));
  EXPECT_NE(coreState_.GetError(SE_SETTINGS_NO_ACCESS), nullptr);
  // Tried again soon, not after the whole interval: nothing else may ask.
  EXPECT_EQ(CachedMonotonicSeconds() - SyncManagerTestPeer::LastSaveCheck(file),
            CoreSettings().config_save_interval.load() - SyncStateFile::kFailedSaveRetrySeconds);
  ASSERT_EQ(rmdir(path.c_str()), 0);
  file.MarkDirty();
  EXPECT_TRUE(file.SaveIfChanged(body));
  EXPECT_EQ(coreState_.GetError(SE_SETTINGS_NO_ACCESS), nullptr);
  const BencEntity saved = Parse(ReadFileText(path));
  EXPECT_EQ(saved.AsDict().GetString("device"), "two");

  // Saved now: the same content is not written again, and a body that
  // cannot be written saves nothing.
  ASSERT_EQ(unlink(path.c_str()), 0);
  file.MarkDirty();
  EXPECT_TRUE(file.SaveIfChanged(body));
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_FALSE(file.Save([](BencStreamWriter&) { return false; }));
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace
