// A folder database killed in the middle of its saves: whatever was reported
// committed is whole after a restart, and nothing is half applied.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SyncDb.h"
#include "fs/storage/SyncDbDirectFileIter.h"
#include "support/RunSqlite3.h"
#include "support/TempFolder.h"

namespace {

constexpr int kKeys = 20;
constexpr int kRows = 50;

ByteVector KillBytes(const std::string& text) {
  return ByteVector(text.data(), text.size());
}

std::string KillText(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// An entry image of the round: long enough to spread a round over pages.
ByteVector Image(uint32_t round, int row) {
  return KillBytes(std::to_string(round) + ":" + std::string(200 + row, 'x'));
}

// The round an image or value was written in; 0 for none.
uint32_t RoundOf(const std::string& text) {
  if (text.empty()) return 0;
  return static_cast<uint32_t>(std::stoul(text.substr(0, text.find(':'))));
}

// The child: round after round, the key/value changes of a save in one
// transaction on the main file, then the rows of the round and a rewrite of
// the shared rows in one transaction on the files file; each round ends with
// its number on the pipe. Never returns.
[[noreturn]] void WriteRounds(const std::string& mainPath, int pipe) {
  SyncDb db(mainPath);
  if (!db.Init(nullptr, kDbPreloadNone)) _exit(2);
  // On from the last round whose rows are in: a kill between the two
  // commits leaves the keys of the next round in without its rows.
  ByteVector last;
  {
    const std::string shared = "shared/0";
    SQLiteStatement(db.GetFilesDb(), "SELECT data FROM files WHERE path=?")
        .BindBlob(shared.data(), shared.size())
        .Step()
        .GetBlob(last);
  }
  SQLiteStatement statement;
  for (uint32_t round = RoundOf(KillText(last)) + 1;; ++round) {
    const std::string value = std::to_string(round) + ":value";
    for (int key = 0; key < kKeys; ++key) {
      db.QueueKeyValue(SyncDb::kMeta, KillBytes("key" + std::to_string(key)), KillBytes(value));
    }
    db.QueueKeyValue(SyncDb::kPieces, KillBytes("round"), KillBytes(value));
    {
      SQLiteTransaction transaction(db.GetMainDb());
      if (!db.CommitKeyValueChanges() || !transaction.End()) _exit(3);
    }
    {
      SQLiteTransaction transaction(db.GetFilesDb());
      for (int row = 0; row < kRows; ++row) {
        const ByteVector image = Image(round, row);
        if (!db.WriteFile("r" + std::to_string(round) + "/" + std::to_string(row), image,
                          statement) ||
            !db.WriteFile("shared/" + std::to_string(row), image, statement)) {
          _exit(4);
        }
      }
      if (!transaction.End()) _exit(5);
    }
    if (write(pipe, &round, sizeof(round)) != sizeof(round)) _exit(6);
  }
}

// What a start finds: the rounds of the key/value tables and of the shared
// rows, each of which must be one round throughout, and the rows per round.
struct Loaded {
  uint32_t keyRound = 0;
  uint32_t fileRound = 0;
  std::map<uint32_t, int> rowsPerRound;
};

Loaded Load(const std::string& mainPath) {
  Loaded loaded;
  SyncDb db(mainPath);
  EXPECT_TRUE(db.Init(nullptr, kDbPreloadReadAhead));
  // Killed before its first table: nothing can have been committed.
  if (!db.HasFilesTable()) return loaded;
  loaded.keyRound = RoundOf(KillText(db.ReadKeyValue(SyncDb::kPieces, KillBytes("round"))));
  for (auto row = db.LoadKeyValues(SyncDb::kMeta); !row.AtEnd(); row.Next()) {
    EXPECT_EQ(RoundOf(KillText(row.Value())), loaded.keyRound) << KillText(row.Key());
  }
  // The rows as a start reads them (page order, from the file's pages), and
  // as the table answers in path order: the same set.
  std::map<std::string, ByteVector> direct;
  for (SyncDb::DirectFileIter it(db); !it.AtEnd(); it.Advance()) {
    EXPECT_TRUE(direct.emplace(KillText(it.GetPath()), it.GetData()).second)
        << KillText(it.GetPath());
  }
  std::map<std::string, ByteVector> ordered;
  for (auto rows = db.FileIter(); SQLiteRow row = rows.Next();) {
    std::string path;
    ByteVector image;
    row.GetText(path).GetBlob(image);
    ordered.emplace(path, image);
  }
  EXPECT_EQ(direct, ordered);
  bool first = true;
  for (const auto& [path, image] : direct) {
    const uint32_t round = RoundOf(KillText(image));
    const size_t slash = path.find('/');
    EXPECT_EQ(image, Image(round, std::stoi(path.substr(slash + 1)))) << path;
    if (path.compare(0, slash, "shared") == 0) {
      if (first) loaded.fileRound = round;
      first = false;
      EXPECT_EQ(round, loaded.fileRound) << path;
    } else {
      EXPECT_EQ(path.substr(0, slash), "r" + std::to_string(round));
      ++loaded.rowsPerRound[round];
    }
  }
  EXPECT_EQ(db.HasError(), 0) << db.GetErrorText();
  return loaded;
}

TEST(SyncDbKillTest, ReportedCommitsSurviveSigkillWhole) {
  TempFolder folder;
  const std::string mainPath = folder / "0123ABCD.7.db";
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  uint32_t reported = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipes[0]);
      WriteRounds(mainPath, pipes[1]);
    }
    close(pipes[1]);
    // Let it report a few rounds, then kill it at some moment of the next.
    const int wanted = static_cast<int>(random() % 4);
    for (int seen = 0; seen < wanted; ++seen) {
      uint32_t round = 0;
      ASSERT_EQ(read(pipes[0], &round, sizeof(round)), static_cast<ssize_t>(sizeof(round)));
      reported = round;
    }
    usleep(static_cast<useconds_t>(random() % 20000));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    // Reports written before the kill count too.
    uint32_t round = 0;
    while (read(pipes[0], &round, sizeof(round)) == static_cast<ssize_t>(sizeof(round))) {
      reported = round;
    }
    close(pipes[0]);

    const Loaded loaded = Load(mainPath);
    SCOPED_TRACE("attempt " + std::to_string(attempt) + ", reported " + std::to_string(reported));
    EXPECT_GE(loaded.keyRound, reported);
    EXPECT_GE(loaded.fileRound, reported);
    // The files of a round are committed after its keys.
    EXPECT_LE(loaded.fileRound, loaded.keyRound);
    EXPECT_LE(loaded.keyRound, loaded.fileRound + 1);
    for (uint32_t each = 1; each <= loaded.fileRound; ++each) {
      EXPECT_EQ(loaded.rowsPerRound.count(each) ? loaded.rowsPerRound.at(each) : 0, kRows)
          << "round " << each;
    }
    EXPECT_EQ(loaded.rowsPerRound.size(), loaded.fileRound);
    for (const std::string& path : {mainPath, SyncDb::GetFilesDbPath(mainPath)}) {
      EXPECT_EQ(RunSqlite3(path, "PRAGMA integrity_check"), "ok\n") << path;
    }
    if (HasFailure()) break;
  }
}

}  // namespace
