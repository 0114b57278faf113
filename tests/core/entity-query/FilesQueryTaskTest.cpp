/*
 * Runs files queries as tasks on the message thread, against a fake controller filled with made-up
 * files. A test builds a task from a JSON clause, pumps the message thread until the task reports
 * that it is finished, and compares what the callback stored in an Outcome. Errors arrive through
 * that same callback, so a test reads them after pumping too.
 */
#include "core/entity-query/files/FilesQueryTask.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "util/BencJsonParser.h"

namespace {
namespace task_test {

// What one callback delivered. It sits in a std::optional, so "not called yet" stays distinct from
// "called with no paths and no error".
struct Outcome {
  std::vector<std::string> paths;
  std::string error;
};

// The value is a strict lower bound: files of 2000 bytes match, files of 10 do not.
const char* const kBigFiles =
    "{\"operator\":\">\",\"operands\":{\"column\":\"size\",\"value\":1000}}";

class FilesQueryTaskTest : public testing::Test {
 protected:
  // The message thread and the clock are global, so an earlier test may have left them stopped or
  // changed. The loaded flag matters as well: without it a task answers "Files are not loaded".
  FilesQueryTaskTest() {
    SyncMessageThread::Instance().SetStopFlag(false);
    CoreClock::seconds.store(946100000);
    fake_.Controller().databaseLoaded = true;
  }

  // Ten big files among small ones, in walk order b00 .. b09.
  void AddTen() {
    for (int i = 0; i < 10; ++i) {
      char name[16];
      std::snprintf(name, sizeof(name), "b%02d", i);
      fake_.AddFile(name, 2000, 1700000000);
      fake_.AddFile(std::string(name) + "s", 10, 1700000000);
    }
  }

  // The callback keeps a reference to outcome, so the optional must outlive the task; callers
  // declare it first. The controller may be null. The query is made from a copy of the pointer
  // before the task takes the pointer itself by move.
  std::unique_ptr<FilesQueryTask> Make(const std::string& where, uint64_t limit, uint64_t offset,
                                       std::optional<Outcome>& outcome,
                                       std::shared_ptr<SyncFilesController> controller) {
    FilesQuery query = FilesQuery::Create(controller, JsonToBenc(where), limit, offset, false);
    EXPECT_TRUE(query.IsValid());
    return std::make_unique<FilesQueryTask>(
        std::move(query), std::move(controller),
        [&outcome](std::vector<FilesQueryTask::Item> results, std::string_view error) {
          EXPECT_FALSE(outcome.has_value()) << "called back twice";
          Outcome got;
          for (const FilesQueryTask::Item& item : results) {
            // The item's handle can yield null, which is recorded as "<gone>" so that the path
            // count still equals the result count.
            SyncFileEntry* entry = item.first.Get();
            got.paths.push_back(entry != nullptr ? entry->GetRelativePath() : "<gone>");
          }
          got.error = std::string(error);
          outcome = std::move(got);
        });
  }

  // The cap of 100 passes turns a task that never finishes into a failed expectation instead of a
  // hang.
  static void RunToEnd(const FilesQueryTask& task) {
    for (int pass = 0; pass < 100 && !task.IsFinished(); ++pass) {
      SyncMessageThread::Instance().PumpMessages();
    }
    EXPECT_TRUE(task.IsFinished());
  }

  Outcome Run(const std::string& where, uint64_t limit, uint64_t offset = 0) {
    std::optional<Outcome> outcome;
    auto task = Make(where, limit, offset, outcome, fake_.Shared());
    RunToEnd(*task);
    EXPECT_TRUE(outcome.has_value());
    // A missing callback becomes an error text that no expectation accepts, so the comparison in
    // the caller fails too.
    return outcome.value_or(Outcome{{}, "<not called>"});
  }

  static std::vector<std::string> Big(int first, int count) {
    std::vector<std::string> names;
    for (int i = first; i < first + count; ++i) {
      char name[16];
      std::snprintf(name, sizeof(name), "b%02d", i);
      names.push_back(name);
    }
    return names;
  }

  // Declared first, hence constructed before the capture and the fake and destroyed after them.
  ScopedCoreLock coreLock_;
  LogCapture capture_{0xFFFFFFFF};
  FakeFilesController fake_;
};

TEST_F(FilesQueryTaskTest, LimitAndOffsetPageTheMatchesInWalkOrder) {
  AddTen();
  struct Case {
    uint64_t limit, offset;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {3, 0, Big(0, 3)},
      {3, 4, Big(4, 3)},
      {10, 0, Big(0, 10)},
      // The limit used up exactly at the last match, and a limit past them.
      {10, 0, Big(0, 10)},
      {100, 8, Big(8, 2)},
      // An offset at or past the matches, and a limit of 0: nothing, and no
      // error.
      {5, 10, {}},
      {5, 50, {}},
      {0, 0, {}},
  };
  // Limit 3 with offset 4 skips b00 to b03 and returns b04 to b06. The small files between them
  // use up neither the offset nor the limit.
  for (const Case& test : cases) {
    const Outcome outcome = Run(kBigFiles, test.limit, test.offset);
    EXPECT_EQ(outcome.paths, test.paths) << test.limit << "/" << test.offset;
    EXPECT_EQ(outcome.error, "") << test.limit << "/" << test.offset;
  }
}

// With 10050 matches, a limit of 20000 is still cut to 10000. The largest uint64_t checks that an
// extreme limit is capped the same way.
TEST_F(FilesQueryTaskTest, NoMoreThanTenThousandMatches) {
  for (int i = 0; i < 10050; ++i) fake_.AddFile("d/f" + std::to_string(i), 2000, 1700000000);
  for (uint64_t limit : {uint64_t{20000}, ~uint64_t{0}}) {
    const Outcome outcome = Run(kBigFiles, limit);
    EXPECT_EQ(outcome.paths.size(), 10000u) << limit;
    EXPECT_EQ(outcome.error, "");
  }
}

// The same names below "sub/" are returned, so the exclusion depends on the place at the top.
// "root_acl_entry2" shows that the whole name must agree, not just its beginning.
TEST_F(FilesQueryTaskTest, TheFoldersOwnFilesAtItsTopAreNeverReturned) {
  for (const char* name : {"root_acl_entry", "transfer_job_commit", "transfer_job_prefs.!sync"}) {
    fake_.AddFile(name, 2000, 1700000000);
    fake_.AddFile(std::string("sub/") + name, 2000, 1700000000);
  }
  fake_.AddFile("root_acl_entry2", 2000, 1700000000);
  const Outcome outcome = Run(kBigFiles, 100);
  EXPECT_EQ(outcome.paths, (std::vector<std::string>{"root_acl_entry2", "sub/root_acl_entry",
                                                     "sub/transfer_job_commit",
                                                     "sub/transfer_job_prefs.!sync"}));
}

TEST_F(FilesQueryTaskTest, UnloadedFilesAndCancelsAnswerWithAnError) {
  AddTen();
  {
    // The flag is false only while the task is made and true again before pumping. The error still
    // comes, so the state at creation decides.
    fake_.Controller().databaseLoaded = false;
    std::optional<Outcome> outcome;
    auto task = Make(kBigFiles, 100, 0, outcome, fake_.Shared());
    fake_.Controller().databaseLoaded = true;
    RunToEnd(*task);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error, "Files are not loaded");
    EXPECT_TRUE(outcome->paths.empty());
  }
  {
    std::optional<Outcome> outcome;
    auto task = Make(kBigFiles, 100, 0, outcome, nullptr);
    RunToEnd(*task);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error, "Files are not loaded");
  }
  {
    // A cancel once some matched drops them.
    for (int i = 0; i < 9000; ++i) fake_.AddFile("z/f" + std::to_string(i), 2000, 1700000000);
    // There are 9010 matches here, below the limit of 10000, so the limit cannot end the walk
    // early.
    std::optional<Outcome> outcome;
    auto task = Make(kBigFiles, 10000, 0, outcome, fake_.Shared());
    SyncMessageThread::Instance().PumpMessages();
    ASSERT_FALSE(task->IsFinished()) << "the walk should yield after its first slice";
    ASSERT_FALSE(outcome.has_value());
    task->Cancel();
    RunToEnd(*task);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error, "Cancelled");
    EXPECT_TRUE(outcome->paths.empty());
  }
}

}  // namespace task_test
}  // namespace
