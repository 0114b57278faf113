/*
 * Checks how a scan history record is written to a bencoded dictionary and read back relative to a
 * folder. A test fills a record, writes it with WriteTo at a given tick, inspects the stored keys
 * and reads the dictionary back with ReadFrom. The status decides what is stored, since an aborted
 * record leaves out its duration and counters. The same folder must be passed for writing and
 * reading, because the root may be stored relative to it.
 */
#include "fs/ScanHistoryRecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/BencEntity.h"

namespace {

// The counters all differ, so that two fields swapped while writing or reading show up as a failed
// comparison. The start tick of 500 is what the duration of an unfinished record is measured from,
// while the duration of 7 is what a finished one stores.
ScanHistoryRecord Counted(int32_t status, const std::string& root) {
  ScanHistoryRecord record;
  record.root = root;
  record.reason = "By schedule";
  record.periodic = true;
  record.SetStatus(status);
  record.startTime = 1700000000;
  record.startTick = 500;
  record.duration = 7;
  record.files = 3;
  record.ignoredFiles = 4;
  record.folders = 5;
  record.ignoredFolders = 6;
  record.failedFolders = 1;
  record.size = 30000;
  record.ignoredSize = 40;
  record.sizeIndexed = 20000;
  return record;
}

// Looks up a fixed list of names and returns those present, so a stored key outside this list
// would go unnoticed. A new key has to be added here and to the expected counts.
std::vector<std::string> Keys(const BencEntity& dict) {
  std::vector<std::string> keys;
  for (const char* key :
       {"reason", "abort_reason", "id", "user", "status", "periodic", "hot", "start_time", "root",
        "duration", "files", "ignored_files", "folders", "ignored_folders", "failed_folders",
        "streams", "size", "ignored_size", "size_indexed"}) {
    if (dict.Get(key) != nullptr) keys.push_back(key);
  }
  return keys;
}

TEST(ScanHistoryRecordTest, AFinishedRecordStoresEveryKeyAndReadsBackTheSame) {
  const ScanHistoryRecord record = Counted(ScanHistoryRecord::kFinished, "/data/R");
  BencEntity dict(BENC_DICT);
  // Tick 900 lies 400 after the start tick, so a duration worked out from ticks would be 400 and
  // not the expected 7.
  record.WriteTo(dict, "/data/R", 900);
  EXPECT_EQ(Keys(dict).size(), 19u);
  EXPECT_EQ(dict.AsDict().GetString("root"), "") << "the folder root is stored as the empty text";
  EXPECT_EQ(dict.AsDict().GetInt64("duration", -1), 7)
      << "a finished record keeps its own duration";

  const ScanHistoryRecord back = ScanHistoryRecord::ReadFrom(dict, "/data/R");
  EXPECT_EQ(back.root, "/data/R");
  EXPECT_EQ(back.id, record.id);
  EXPECT_EQ(back.GetStatus(), ScanHistoryRecord::kFinished);
  EXPECT_EQ(back.reason, "By schedule");
  EXPECT_TRUE(back.periodic);
  EXPECT_EQ(back.startTime, 1700000000);
  EXPECT_EQ(back.files, 3);
  EXPECT_EQ(back.ignoredFiles, 4);
  EXPECT_EQ(back.folders, 5);
  EXPECT_EQ(back.ignoredFolders, 6);
  EXPECT_EQ(back.failedFolders, 1);
  EXPECT_EQ(back.size, 30000);
  EXPECT_EQ(back.ignoredSize, 40);
  EXPECT_EQ(back.sizeIndexed, 20000);
}

// Roots below the base are stored relative to it; others whole.
TEST(ScanHistoryRecordTest, RootsAreStoredRelativeToTheFolderOnlyWhenInsideIt) {
  // "/data/Rx" begins with the text of the base "/data/R" but is a sibling folder. A plain prefix
  // comparison would wrongly cut it to "x".
  const struct {
    const char* root;
    const char* stored;
  } cases[] = {
      {"/data/R", ""},
      {"/data/R/sub/deep", "sub/deep"},
      {"/data/Rx", "/data/Rx"},
      {"/elsewhere", "/elsewhere"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.root);
    BencEntity dict(BENC_DICT);
    Counted(ScanHistoryRecord::kFinished, test.root).WriteTo(dict, "/data/R", 0);
    EXPECT_EQ(dict.AsDict().GetString("root"), test.stored);
    EXPECT_EQ(ScanHistoryRecord::ReadFrom(dict, "/data/R").root, test.root);
  }
}

// A running record stores its duration up to now; read back after a
// restart it is aborted by "shutdown" and then stores no counters.
TEST(ScanHistoryRecordTest, ARecordStoredWhileRunningReadsBackAbortedByShutdown) {
  for (int32_t status : {ScanHistoryRecord::kRunning, ScanHistoryRecord::kWaiting}) {
    SCOPED_TRACE(status);
    BencEntity dict(BENC_DICT);
    // The stored duration is the tick passed in minus the start tick, 530 - 500 = 30, and the
    // preset 7 is ignored.
    Counted(status, "/data/R").WriteTo(dict, "/data/R", 530);
    EXPECT_EQ(dict.AsDict().GetInt64("duration", -1), 30);

    const ScanHistoryRecord back = ScanHistoryRecord::ReadFrom(dict, "/data/R");
    EXPECT_EQ(back.GetStatus(), ScanHistoryRecord::kAborted);
    EXPECT_EQ(back.abortReason, "shutdown");
    BencEntity again(BENC_DICT);
    back.WriteTo(again, "/data/R", 600);
    EXPECT_EQ(again.Get("files"), nullptr);
    EXPECT_EQ(again.Get("duration"), nullptr);
    // Of the 19 known keys, the duration and the nine counters are gone, which leaves the nine
    // that describe the scan.
    EXPECT_EQ(Keys(again).size(), 9u);
  }
}

TEST(ScanHistoryRecordTest, MissingKeysReadAsEmptyAndCopiesKeepTheId) {
  const BencEntity empty(BENC_DICT);
  const ScanHistoryRecord record = ScanHistoryRecord::ReadFrom(empty, "/data/R");
  // With no "root" key the record falls back to the folder itself, the same result as a stored
  // empty text.
  EXPECT_EQ(record.root, "/data/R");
  EXPECT_EQ(record.reason, "");
  EXPECT_FALSE(record.user);
  EXPECT_EQ(record.GetStatus(), ScanHistoryRecord::kCreated);
  EXPECT_EQ(record.files, 0);

  ScanHistoryRecord fresh;
  ScanHistoryRecord other;
  other = fresh;
  // Copy construction and assignment are separate operations, so each is checked for taking over
  // the id.
  EXPECT_EQ(ScanHistoryRecord(fresh).id, fresh.id);
  EXPECT_EQ(other.id, fresh.id);
}

}  // namespace
