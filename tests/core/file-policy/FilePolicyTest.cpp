#include "core/file-policy/FilePolicy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "util/BencJsonParser.h"

namespace {

const char* const kLimit = "\"sizeLimit\":{\"type\":\"absolute\",\"value\":1}";

std::string Policy(const std::string& pinning, const std::string& more = "") {
  return std::string("{\"pinning\":") + pinning + ",\"hydration\":[],\"exclusion\":[]," + kLimit +
         (more.empty() ? "" : "," + more) + "}";
}

class FilePolicyTest : public testing::Test {
 protected:
  FilePolicyTest() {
    SyncMessageThread::Instance().SetStopFlag(false);
    CoreClock::seconds.store(946100000);
  }

  int32_t Setting(TransferSettings::Key key) { return fake_.Controller().GetSettings().GetInt(key); }

  ScopedCoreLock coreLock_;
  FakeFilesController fake_;
};

TEST_F(FilePolicyTest, RefusedDictionariesAndWhatTheyLog) {
  const std::string folder = fake_.Controller().GetFolderRootPath();
  struct Case {
    std::string json;
    // A line the refusal logs; empty: no line at all.
    std::string line;
  };
  const Case cases[] = {
      {"{\"pinning\":[],\"hydration\":[],\"exclusion\":[]}", "FilePolicy[null]: null size limit"},
      {"{\"hydration\":[],\"exclusion\":[]}", "FilePolicy[null]: no policy pinning"},
      {"{\"pinning\":{},\"hydration\":[],\"exclusion\":[]}", "pinning must be list"},
      {"{\"pinning\":[],\"hydration\":[],\"exclusion\":[],\"sizeLimit\":{\"type\":\"absolute\"}}",
       "FilePolicy[null]: null size limit"},
      {"{\"pinning\":[],\"hydration\":[],\"exclusion\":[],\"sizeLimit\":{\"type\":\"absolute\","
       "\"value\":-1}}",
       "FilePolicy[null]: null size limit"},
      {"{\"pinning\":[],\"hydration\":[],\"exclusion\":[],\"sizeLimit\":{\"type\":\"bytes\","
       "\"value\":5}}",
       "FilePolicy[null]: null size limit"},
      {"{\"pinning\":[],\"hydration\":[],\"exclusion\":[],\"sizeLimit\":{\"type\":\"percent\","
       "\"value\":0}}",
       "FilePolicy[null]: null size limit, path: " + folder},
      {"{\"pinning\":[],\"hydration\":[],\"exclusion\":[],\"sizeLimit\":{\"type\":\"percent\","
       "\"value\":101}}",
       "FilePolicy[null]: null size limit, path: " + folder},
      // No core measures drives here: the drive's size is unknown.
      {"{\"pinning\":[],\"hydration\":[],\"exclusion\":[],\"sizeLimit\":{\"type\":\"percent\","
       "\"value\":50}}",
       "FilePolicy[null]: null size limit, path: " + folder},
      {Policy("[\"(\"]"), "FilePolicy[null]: invalid condition: ("},
      {Policy("[]", "\"priority\":{\"type\":\"download_priority\"}"),
       "FilePolicy[null]: invalid priority"},
      {Policy("[]", "\"priority\":{\"type\":\"download_priority\",\"value\":3}"),
       "FilePolicy[null]: invalid priority"},
      {Policy("[]", "\"priority\":{\"type\":\"other\"}"), "FilePolicy[null]: invalid priority"},
      {Policy("[]", "\"clearCache\":{\"when\":90,\"until\":95}"), ""},
      {Policy("[]", "\"clearCache\":{\"when\":101}"), ""},
      {Policy("[]", "\"clearCache\":{\"when\":-1}"), ""},
  };
  for (const Case& test : cases) {
    LogCapture log(0xFFFFFFFF);
    FilePolicy policy;
    EXPECT_FALSE(policy.Parse(fake_.Controller(), JsonToBenc(test.json))) << test.json;
    EXPECT_FALSE(policy.IsValid());
    size_t lines = 0;
    for (const std::string& line : log.Lines()) lines += line.find("FilePolicy[") != std::string::npos;
    if (test.line.empty()) {
      EXPECT_EQ(lines, 0u) << test.json;
    } else {
      EXPECT_TRUE(log.Contains(test.line)) << test.json;
      // Only the first failing step says anything.
      EXPECT_EQ(lines, 1u) << test.json;
    }
  }
  // The no-limit line says nothing after "limit".
  LogCapture log(0xFFFFFFFF);
  FilePolicy policy;
  policy.Parse(fake_.Controller(), JsonToBenc(cases[0].json));
  bool plain = false;
  for (const std::string& line : log.Lines()) {
    const size_t at = line.find("FilePolicy[null]: null size limit");
    if (at != std::string::npos) plain = line.substr(at) == "FilePolicy[null]: null size limit";
  }
  EXPECT_TRUE(plain);
}

TEST_F(FilePolicyTest, ConditionsSearchThePathBelowTheRoot) {
  FilePolicy policy;
  ASSERT_TRUE(policy.Parse(
      fake_.Controller(),
      JsonToBenc("{\"pinning\":[\"^docs/\", \"\", 7, \"\\\\.pdf$\"],\"hydration\":[\"^Media\"],"
                 "\"exclusion\":[\"tmp\"],\"sizeLimit\":{\"type\":\"absolute\",\"value\":4096},"
                 "\"priority\":{\"type\":\"download_priority\",\"value\":1},"
                 "\"clearCache\":{\"when\":90,\"until\":80}}")));
  EXPECT_TRUE(policy.IsValid());
  EXPECT_EQ(policy.GetSizeLimit(), 4096u);
  // The empty and the non-text condition are dropped.
  EXPECT_EQ(policy.GetPinning().size(), 2u);
  EXPECT_NE(fake_.Controller().GetDownloadQueueSorting(), nullptr);
  EXPECT_EQ(Setting(TransferSettings::kTransferJobUnusedFilesCleanupHighWatermarkPercent), 90);
  EXPECT_EQ(Setting(TransferSettings::kTransferJobUnusedFilesCleanupLowWatermarkPercent), 80);
  struct Case {
    const char* path;
    bool pinned, hydrated, excluded;
  };
  const Case cases[] = {
      {"docs/a.txt", true, false, false}, {"x/docs/a.txt", false, false, false},
      {"DOCS/b", true, false, false},     {"x/report.PDF", true, false, false},
      {"media/song", false, true, false}, {"a/tmpfile", false, false, true},
  };
  for (const Case& test : cases) {
    const std::string path = test.path;
    EXPECT_EQ(policy.IsPinnedPath(path.data(), path.size()), test.pinned) << path;
    EXPECT_EQ(policy.IsHydratedPath(path.data(), path.size()), test.hydrated) << path;
    EXPECT_EQ(policy.IsExcludedPath(path.data(), path.size()), test.excluded) << path;
  }
  SyncFileEntry* entry = fake_.AddFile("docs/tmp/x.pdf", 10, 1700000000);
  EXPECT_TRUE(policy.IsPinned(*entry));
  EXPECT_TRUE(policy.IsExcluded(*entry));
  EXPECT_FALSE(policy.IsHydrated(*entry));

  // Without the case flag folded; without a clean-up both thresholds are 0
  // and "download_priority" 0 is no ordering.
  ASSERT_TRUE(policy.Parse(fake_.Controller(),
                           JsonToBenc(Policy("[\"^docs/\"]", "\"caseInsensitive\":false,"
                                                             "\"priority\":{\"type\":"
                                                             "\"download_priority\",\"value\":0}"))));
  EXPECT_FALSE(policy.IsPinnedPath("DOCS/b", 6));
  EXPECT_TRUE(policy.IsPinnedPath("docs/b", 6));
  EXPECT_EQ(fake_.Controller().GetDownloadQueueSorting(), nullptr);
  EXPECT_EQ(Setting(TransferSettings::kTransferJobUnusedFilesCleanupHighWatermarkPercent), 0);
  EXPECT_EQ(Setting(TransferSettings::kTransferJobUnusedFilesCleanupLowWatermarkPercent), 0);
}

TEST_F(FilePolicyTest, ARefusedParseKeepsThePolicyInForce) {
  FilePolicy policy;
  ASSERT_TRUE(policy.Parse(fake_.Controller(),
                           JsonToBenc(Policy("[\"^keep\"]", "\"clearCache\":{\"when\":50,\"until\":40}"))));
  EXPECT_FALSE(policy.Parse(fake_.Controller(),
                            JsonToBenc(Policy("[\"^new\", \"[\"]", "\"clearCache\":{\"when\":9}"))));
  EXPECT_TRUE(policy.IsValid());
  EXPECT_TRUE(policy.IsPinnedPath("keep/a", 6));
  EXPECT_FALSE(policy.IsPinnedPath("new/a", 5));
  EXPECT_EQ(Setting(TransferSettings::kTransferJobUnusedFilesCleanupHighWatermarkPercent), 50);
  // A policy that is not valid meets nothing.
  FilePolicy empty;
  EXPECT_FALSE(empty.IsPinnedPath("keep/a", 6));
}

TEST_F(FilePolicyTest, ABackslashFoldersConditionsEscapeItsSeparator) {
  fake_.Controller().InitEntryTrees(fake_.Controller().GetSharePtr(), '\\');
  FilePolicy policy;
  ASSERT_TRUE(policy.Parse(fake_.Controller(), JsonToBenc(Policy("[\"/docs/\"]"))));
  EXPECT_TRUE(policy.IsPinnedPath("a\\docs\\b", 9));
  EXPECT_FALSE(policy.IsPinnedPath("a/docs/b", 8));
}

// Many threads match the same patterns at once, each with its own state.
TEST_F(FilePolicyTest, MatchingFromEightThreadsAtOnce) {
  FilePolicy policy;
  ASSERT_TRUE(policy.Parse(fake_.Controller(),
                           JsonToBenc(Policy("[\"\\\\.log$\", \"^a/(b|c)+/d\"]"))));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&policy, &wrong, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string yes = "x/" + std::to_string(t * i) + ".log";
        const std::string no = "a/bcb/e" + std::to_string(i);
        if (!policy.IsPinnedPath(yes.data(), yes.size())) ++wrong;
        if (policy.IsPinnedPath(no.data(), no.size())) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
