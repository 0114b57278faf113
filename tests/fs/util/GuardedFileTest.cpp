/*
 * Checks saving and loading of bencoded dictionaries that carry a SHA-1 of their own content. A
 * save writes a ".new" file, reads it back, keeps the previous file as ".old" and moves the new
 * one into place. A load can fall back on those side files, and its result code tells whether the
 * main file or a copy was used. Loading a state file also finishes or undoes an interrupted save,
 * while the in-place write and the single-file load leave no copies and consult none. Two tests
 * use a child process, one with system calls refused and one killed while it writes.
 */
#include "fs/util/GuardedFile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fs/util/OsFile.h"
#include "support/LogCapture.h"
#include "support/SystemCallFilter.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"

namespace {

// SHA-1 of "d3:agei7ee", worked out apart from the code under test.
constexpr const char* kContent = "d3:agei7ee";
// The record is 56 bytes long: 13 for the key, 3 for "40:" and 40 digits. It follows the opening
// "d", so the content resumes at offset 57. The digest covers the dictionary as it reads without
// the record.
constexpr const char* kGuarded =
    "d10:.fileguard40:F2D14F06A8B6B28C605F7F49986E30FD6329B9F03:agei7ee";

class GuardedFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_ / name; }

  // The "age" of the dictionary loaded from "state", or -1; result in *result.
  int64_t LoadAge(int* result) const {
    // A new dictionary for each call, so an age left from an earlier load cannot be mistaken for
    // this one's.
    BencEntity dict(BENC_DICT);
    *result = LoadGuardedBencodedFile(Path("state"), dict);
    const BencEntity* age = dict.FindKey("age");
    return age == nullptr ? -1 : age->GetInt64(-1);
  }

  TempFolder folder_;
};

TEST_F(GuardedFileTest, SaveWritesTheIntegrityRecordAsTheFirstEntry) {
  ASSERT_TRUE(SaveGuardedBencodedFile(Path("state"), kContent, strlen(kContent)));
  EXPECT_EQ(ReadFileText(Path("state")), kGuarded);
  // Only the owner may read or write the file.
  EXPECT_EQ(PermissionBits(Path("state")), 0600);
  // The side file was moved into place, and there was no earlier file to keep.
  EXPECT_FALSE(OsFile::Exists(Path("state.new").c_str()));
  EXPECT_FALSE(OsFile::Exists(Path("state.old").c_str()));

  BencEntity loaded;
  EXPECT_EQ(loaded.LoadGuardedFile(Path("state")), kGuardedLoaded);
  // The record is no entry of the loaded dictionary.
  EXPECT_EQ(loaded.ToJson(), R"({"age":7})");
}

TEST_F(GuardedFileTest, SecondSaveKeepsThePreviousFileAsOld) {
  ASSERT_TRUE(SaveGuardedBencodedFile(Path("state"), "d3:agei1ee", 10));
  ASSERT_TRUE(SaveGuardedBencodedFile(Path("state"), "d3:agei2ee", 10));
  int result = -1;
  EXPECT_EQ(LoadAge(&result), 2);
  EXPECT_EQ(result, kGuardedLoaded);
  // Under the name "other" the file has no copies beside it, so the result below can only come
  // from its own bytes.
  ASSERT_TRUE(OsFile::MoveFile(Path("state.old").c_str(), Path("other").c_str()));
  BencEntity old;
  EXPECT_EQ(old.LoadGuardedFile(Path("other")), kGuardedLoaded);
  EXPECT_EQ(old.ToJson(), R"({"age":1})");
}

TEST_F(GuardedFileTest, KeptOldFileIsOwnerOnlyWhateverItsModeWas) {
  folder_.Write("state", "d3:agei1ee");
  // The earlier file is readable by everyone. Rotating it must narrow its mode, or the kept copy
  // would stay open after the new file is closed to others.
  ASSERT_EQ(chmod(Path("state").c_str(), 0644), 0);
  ASSERT_TRUE(SaveGuardedBencodedFile(Path("state"), "d3:agei2ee", 10));
  EXPECT_EQ(PermissionBits(Path("state")), 0600);
  EXPECT_EQ(PermissionBits(Path("state.old")), 0600);
}

TEST_F(GuardedFileTest, SaveOfAnythingButADictionaryFailsAndLeavesTheFile) {
  ASSERT_TRUE(SaveGuardedBencodedFile(Path("state"), kContent, strlen(kContent)));
  // A list, a dictionary cut short, nothing at all, and a number. Each attempt also meets the
  // ".new" file that the one before it left.
  for (const std::string bad : {"li1ee", "d3:age", "", "i5e"}) {
    EXPECT_FALSE(SaveGuardedBencodedFile(Path("state"), bad.data(), bad.size())) << bad;
    EXPECT_EQ(ReadFileText(Path("state")), kGuarded) << bad;
    // Left behind for a look, never loaded.
    EXPECT_TRUE(OsFile::Exists(Path("state.new").c_str())) << bad;
    int result = -1;
    // The rejected ".new" lies beside the file but does not parse, so the load passes it over and
    // reports the main file.
    EXPECT_EQ(LoadAge(&result), 7);
    EXPECT_EQ(result, kGuardedLoaded);
  }
}

TEST_F(GuardedFileTest, SaveTellsTheFailingStepsErrorNumber) {
  folder_.Write("folder/inside", "x");
  struct Case {
    const char* name;
    std::string path;
    std::string bytes;
    bool saved;
    int error;
  };
  // EIO stands for bytes that were written but did not read back as a dictionary, where no system
  // call failed. The other numbers are those of the failing call.
  const Case cases[] = {
      {"saved", Path("state"), kContent, true, 0},
      {"no such folder", Path("missing/state"), kContent, false, ENOENT},
      {"reads back as no dictionary", Path("state"), "li1ee", false, EIO},
      {"a folder holds the name", Path("folder"), kContent, false, EISDIR},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Starts at a value no case expects, which shows that a successful save sets the number to 0
    // too.
    int error = -1;
    EXPECT_EQ(SaveGuardedBencodedFile(test.path, test.bytes.data(), test.bytes.size(), &error),
              test.saved);
    EXPECT_EQ(error, test.error);
  }
}

TEST_F(GuardedFileTest, SaveRefusesALinkAtTheNewName) {
  folder_.Write("victim", "keep");
  // The side file's name is already taken by a link to another file. Opening it for writing would
  // follow the link and overwrite the victim.
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("state.new").c_str()), 0);
  ASSERT_TRUE(SaveGuardedBencodedFile(Path("state"), kContent, strlen(kContent)));
  EXPECT_EQ(ReadFileText(Path("victim")), "keep");
  EXPECT_EQ(ReadFileText(Path("state")), kGuarded);
}

TEST_F(GuardedFileTest, LoadResultsOfTheMainFile) {
  const std::string guarded = kGuarded;
  std::string wrongDigest = guarded;
  // Offset 20 is the fourth digit of the digest, which starts at 17. It is changed to another
  // valid digit, so the record is well formed and only the comparison can fail.
  wrongDigest[20] = wrongDigest[20] == '0' ? '1' : '0';
  std::string notHex = guarded;
  notHex[20] = 'G';
  std::string edited = guarded;
  // The third byte from the end is the 7 of "i7ee". The dictionary still parses, with an age the
  // digest does not cover.
  edited[guarded.size() - 3] = '8';
  std::string older = guarded;
  // Both names have ten letters, so the length prefix "10:" stays right.
  older.replace(4, 10, "file_guard");
  struct Case {
    const char* name;
    std::string bytes;
    int result;
    int64_t age;
  } cases[] = {
      {"guarded", guarded, kGuardedLoaded, 7},
      {"older record name", older, kGuardedLoaded, 7},
      {"lower-case digits", "d10:.fileguard40:f2d14f06a8b6b28c605f7f49986e30fd6329b9f03:agei7ee",
       kGuardedLoaded, 7},
      {"no record", kContent, kGuardedLoaded, 7},
      {"wrong digest", wrongDigest, kGuardedNotParsed, -1},
      {"record not hexadecimal", notHex, kGuardedNotParsed, -1},
      {"content edited", edited, kGuardedNotParsed, -1},
      {"truncated", guarded.substr(0, guarded.size() - 1), kGuardedNotParsed, -1},
      {"truncated inside the record", guarded.substr(0, 30), kGuardedNotParsed, -1},
      {"record alone", guarded.substr(0, 57), kGuardedNotParsed, -1},
      {"a list", "li1ee", kGuardedNotParsed, -1},
      {"empty", "", kGuardedNotParsed, -1},
  };
  // No save has run in this folder, so there are no side files and every result is the main file's
  // own. A dictionary without a record loads with the same result as a guarded one. The first 57
  // bytes alone lack the closing "e".
  for (const Case& c : cases) {
    folder_.Write("state", c.bytes);
    int result = -1;
    EXPECT_EQ(LoadAge(&result), c.age) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
  }
  ASSERT_TRUE(OsFile::DeleteFile(Path("state").c_str()));
  int result = -1;
  EXPECT_EQ(LoadAge(&result), -1);
  EXPECT_EQ(result, kGuardedNoFile);
  // A folder at the name is told apart from a missing file.
  ASSERT_EQ(mkdir(Path("state").c_str(), 0700), 0);
  EXPECT_EQ(LoadAge(&result), -1);
  EXPECT_EQ(result, kGuardedUnreadableFile);
}

TEST_F(GuardedFileTest, LoadFallsBackToTheCopies) {
  ASSERT_TRUE(SaveGuardedBencodedFile(Path("state"), "d3:agei1ee", 10));
  ASSERT_TRUE(SaveGuardedBencodedFile(Path("state"), "d3:agei2ee", 10));
  const std::string current = ReadFileText(Path("state"));
  // Drops the closing "ee", which leaves both the number and the dictionary open.
  const std::string damaged = current.substr(0, current.size() - 2);
  int result = -1;

  // A damaged or missing file: the ".old" copy.
  folder_.Write("state", damaged);
  // The older age is the price of the copy, and the result code is how a caller learns of it.
  EXPECT_EQ(LoadAge(&result), 1);
  EXPECT_EQ(result, kGuardedLoadedCopy);
  ASSERT_TRUE(OsFile::DeleteFile(Path("state").c_str()));
  EXPECT_EQ(LoadAge(&result), 1);
  EXPECT_EQ(result, kGuardedLoadedCopy);

  // A ".new" that loads is the newest content, whatever the others hold.
  folder_.Write("state", current);
  // The side file is given the older age 1 while the main file holds 2. It wins because it loads,
  // not because its content is compared with the others.
  folder_.Write("state.new", ReadFileText(Path("state.old")));
  EXPECT_EQ(LoadAge(&result), 1);
  EXPECT_EQ(result, kGuardedLoadedCopy);
  // A damaged ".new" is passed over.
  folder_.Write("state.new", damaged);
  EXPECT_EQ(LoadAge(&result), 2);
  EXPECT_EQ(result, kGuardedLoaded);

  // Nothing loads: the main file's failure, and the dictionary as it was.
  folder_.Write("state", damaged);
  folder_.Write("state.old", "junk");
  // The damaged ".new" from the step before is still there, so all three names fail.
  EXPECT_EQ(LoadAge(&result), -1);
  EXPECT_EQ(result, kGuardedNotParsed);
  // An entity of another type ends up as an empty dictionary even though nothing could be loaded.
  BencEntity value(BENC_LIST);
  EXPECT_EQ(value.LoadGuardedFile(Path("state")), kGuardedNotParsed);
  EXPECT_TRUE(value.IsDict());
  EXPECT_EQ(value.ToJson(), "{}");
}

TEST_F(GuardedFileTest, LoadTellsTheMainFilesOwnErrorNumber) {
  BencEntity dict(BENC_DICT);
  int error = -1;
  // No copies exist: the failed look at "state.old" must not replace the
  // reason the file itself gave.
  ASSERT_EQ(mkdir(Path("state").c_str(), 0700), 0);
  EXPECT_EQ(LoadGuardedBencodedFile(Path("state"), dict, &error), kGuardedUnreadableFile);
  EXPECT_EQ(error, EINVAL);
  ASSERT_EQ(rmdir(Path("state").c_str()), 0);
  EXPECT_EQ(LoadGuardedBencodedFile(Path("state"), dict, &error), kGuardedNoFile);
  EXPECT_EQ(error, ENOENT);
  folder_.Write("state", "d3:age");
  EXPECT_EQ(LoadGuardedBencodedFile(Path("state"), dict, &error), kGuardedNotParsed);
  // The file was read without trouble and only its content was wrong, so there is no system error
  // to tell.
  EXPECT_EQ(error, 0);
  folder_.Write("state", kGuarded);
  EXPECT_EQ(LoadGuardedBencodedFile(Path("state"), dict, &error), kGuardedLoaded);
  EXPECT_EQ(error, 0);
}

// The state files' load at start: an interrupted save is finished or undone,
// and a load from the kept copy sets the damaged file aside, so that the
// next save keeps the copy.
TEST_F(GuardedFileTest, StateFileLoadRepairsWhatItFindsAndKeepsTheKeptCopy) {
  const std::string one = "d3:agei1ee";
  const std::string two = "d3:agei2ee";
  // These two saves only produce the guarded bytes of both dictionaries. Each case then lays out
  // its own folder from them.
  ASSERT_TRUE(SaveGuardedBencodedFile(Path("state"), one.data(), one.size()));
  const std::string guardedOne = ReadFileText(Path("state"));
  ASSERT_TRUE(SaveGuardedBencodedFile(Path("state"), two.data(), two.size()));
  const std::string guardedTwo = ReadFileText(Path("state"));
  ASSERT_EQ(ReadFileText(Path("state.old")), guardedOne);

  // What lies in the folder before the load, what the load returns, and what must be there
  // afterwards. ".old" starts as the guarded age 1 in every case.
  struct Case {
    const char* name;
    const char* state;  // nullptr: no such file
    const char* newFile;
    int result;
    int64_t age;
    const char* stateAfter;
    const char* oldAfter;
    bool setAside;
  };
  // Turns the ending "i2ee" into "i29e": the length is unchanged, but the "e" now closes the
  // number and none is left for the dictionary.
  const std::string damaged = guardedTwo.substr(0, guardedTwo.size() - 2) + "9e";
  // A whole ".new" is moved into place before loading, so the result is that of the main file,
  // unlike in the plain load above, which reports a copy. After a load from ".old" the main name
  // stays empty until the next save.
  const Case cases[] = {
      {"intact", guardedTwo.c_str(), nullptr, kGuardedLoaded, 2, guardedTwo.c_str(),
       guardedOne.c_str(), false},
      {"damaged", damaged.c_str(), nullptr, kGuardedLoadedCopy, 1, nullptr, guardedOne.c_str(),
       true},
      {"missing", nullptr, nullptr, kGuardedLoadedCopy, 1, nullptr, guardedOne.c_str(), false},
      {"a part of a new file", guardedTwo.c_str(), "d10:.fileguard40:01", kGuardedLoaded, 2,
       guardedTwo.c_str(), guardedOne.c_str(), false},
      {"a whole new file", guardedOne.c_str(), guardedTwo.c_str(), kGuardedLoaded, 2,
       guardedTwo.c_str(), guardedOne.c_str(), false},
      {"a whole new file, renamed in part", nullptr, guardedTwo.c_str(), kGuardedLoaded, 2,
       guardedTwo.c_str(), guardedOne.c_str(), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempFolder folder;
    const std::string path = folder / "state";
    if (test.state != nullptr) {
      ASSERT_TRUE(WriteFileText(path, test.state));
    }
    if (test.newFile != nullptr) {
      ASSERT_TRUE(WriteFileText(path + ".new", test.newFile));
    }
    ASSERT_TRUE(WriteFileText(path + ".old", guardedOne));

    BencEntity dict(BENC_DICT);
    EXPECT_EQ(LoadGuardedStateFile(path, dict), test.result);
    EXPECT_EQ(dict.AsDict().GetInt64("age", -1), test.age);
    EXPECT_FALSE(OsFile::Exists((path + ".new").c_str()));
    EXPECT_EQ(OsFile::Exists(path.c_str()), test.stateAfter != nullptr);
    if (test.stateAfter != nullptr) {
      EXPECT_EQ(ReadFileText(path), test.stateAfter);
    }
    EXPECT_EQ(ReadFileText(path + ".old"), test.oldAfter);
    std::vector<std::string> aside;
    for (const std::string& name : ListNames(folder.Path())) {
      // Only the start of the name is compared, because what follows the dash is not fixed.
      if (name.rfind("state.damaged-", 0) == 0) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), test.setAside ? 1u : 0u);
    if (test.setAside) {
      // The damaged bytes are kept exactly as they were found.
      EXPECT_EQ(ReadFileText(folder / aside[0]), damaged);
    }

    // The next save keeps the copy that was loaded when the file itself was
    // not there to load.
    const std::string three = "d3:agei3ee";
    // With the main name empty there is nothing to rotate, so ".old" keeps the age 1 that was
    // loaded.
    ASSERT_TRUE(SaveGuardedBencodedFile(path, three.data(), three.size()));
    if (test.result == kGuardedLoadedCopy) {
      EXPECT_EQ(ReadFileText(path + ".old"), guardedOne);
    }
  }
}

// Death-test child where nothing can set a damaged file aside (no hard
// links, no rename that refuses a target): each load from the kept copy says
// so, and the saves that follow replace the damaged file without rotating it
// over the kept copy, a failed one included. Writes the first fault it finds
// to standard error.
[[noreturn]] void SaveAfterAFileThatCannotBeSetAside(const std::string& folder) {
  // The refusals hold for the rest of the process, so this may only run in a child. Exit code 2
  // means they could not be set up, which is different from a fault found.
  if (!RefuseSystemCalls({{SYS_renameat2, EPERM}, {SYS_link, EPERM}, {SYS_linkat, EPERM}})) {
    _exit(2);
  }
  const auto fail = [](const std::string& fault) {
    fprintf(stderr, "%s\n", fault.c_str());
    // _exit skips destructors and exit handlers, which belong to the parent's copy of the test.
    _exit(1);
  };
  const std::string path = folder + "/state";
  const auto save = [&](int age) {
    const std::string content = "d3:agei" + std::to_string(age) + "ee";
    return SaveGuardedBencodedFile(path, content.data(), content.size());
  };
  const auto damage = [&] {
    std::string bytes = ReadFileText(path);
    // Flips the lowest bit of the age digit: 2 becomes 3. The dictionary still parses, so only the
    // digest reveals the damage.
    bytes[bytes.size() - 3] ^= 0x01;
    WriteFileText(path, bytes);
  };
  const auto loadedAge = [&] {
    BencEntity dict(BENC_DICT);
    // Loading from the copy is demanded here, so callers need to compare the age only.
    if (LoadGuardedStateFile(path, dict) != kGuardedLoadedCopy) fail("not loaded from the copy");
    return dict.AsDict().GetInt64("age", -1);
  };
  LogCapture capture(0);
  if (!save(1) || !save(2)) fail("the first saves failed");
  // The kept copy holds age 1, and it must stay byte for byte the same until a good file takes its
  // place.
  const std::string kept = ReadFileText(path + ".old");
  damage();
  if (loadedAge() != 1) fail("the first damage did not load the kept copy");
  if (!capture.Contains("state cannot be read (the file is damaged): loaded from the kept copy "
                        "state.old; the file could not be set aside: Operation not permitted")) {
    fail("the load did not say that the file stays");
  }
  // A save that fails leaves the damaged file, which the next one replaces.
  mkdir((path + ".new").c_str(), 0700);
  // The folder at the side file's name stops this save early. It has to be removed again before
  // the next save can work.
  if (save(3)) fail("a save over a folder at the side file's name succeeded");
  rmdir((path + ".new").c_str());
  // An ordinary rotation here would put the damaged file over the only good copy.
  if (!save(4) || ReadFileText(path + ".old") != kept) fail("a save rotated the damaged file");
  BencEntity saved(BENC_DICT);
  // This load looks at no side files, so age 4 can only come from the main file.
  if (LoadGuardedBencoded(path, saved) != kGuardedLoaded ||
      saved.AsDict().GetInt64("age", -1) != 4) {
    fail("the save did not replace the damaged file");
  }
  // Damages the file that save 4 wrote. The copy was not rotated then, so age 1 is expected once
  // more.
  damage();
  if (loadedAge() != 1) fail("the second damage did not load the kept copy");
  for (const std::string& name : ListNames(folder)) {
    if (name.rfind("state.damaged-", 0) == 0) fail("a file was set aside: " + name);
  }
  // Once replaced, the file is rotated as any other.
  if (!save(5) || !save(6) || ReadFileText(path + ".old").find("agei5e") == std::string::npos) {
    fail("a later save did not rotate the good file");
  }
  _exit(0);
}

TEST_F(GuardedFileTest, AFileThatCannotBeSetAsideIsReplacedWithoutRotation) {
  // The function ends its process in every branch, so it has to run as a death test.
  EXPECT_EXIT(SaveAfterAFileThatCannotBeSetAside(folder_.Path()), ::testing::ExitedWithCode(0), "");
}

// The record's digits are those sha1sum gives for the plain dictionary.
TEST_F(GuardedFileTest, SavedBytesAgreeWithSha1sum) {
  std::string digest;
  ASSERT_EQ(RunCommand("printf 'd1:ai1ee' | sha1sum", &digest), 0);
  // sha1sum prints 40 digits and then a file name. Its digits are in lower case and the record's
  // in upper case, hence the conversion below.
  digest = digest.substr(0, 40);
  for (char& c : digest) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const std::string expected = "d10:.fileguard40:" + digest + "1:ai1ee";
  // Pins the digest as a literal too, so a shell command that hashed other bytes would not go
  // unnoticed.
  EXPECT_EQ(expected, "d10:.fileguard40:F07B49D80353D8BC839CB1B2782F2EB8FC1CCDD21:ai1ee");
  folder_.Write("state", "d1:bi2ee");
  BencEntity dict(BENC_DICT);
  dict.AsDict().InsertInt("a", 1);
  const ByteVector bytes = dict.AsDict().Serialize();
  ASSERT_TRUE(SaveGuardedBencodedFile(Path("state"), bytes.data(), bytes.size()));
  EXPECT_EQ(ReadFileText(Path("state")), expected);
  EXPECT_EQ(PermissionBits(Path("state")), 0600);
  // The earlier file had no record, and rotation keeps it as it was without adding one.
  EXPECT_EQ(ReadFileText(Path("state.old")), "d1:bi2ee");

  // In place: the same bytes, and no side files.
  ASSERT_TRUE(WriteGuardedBencodedInPlace(Path("alone"), dict.AsDict()));
  EXPECT_EQ(ReadFileText(Path("alone")), expected);
  EXPECT_EQ(PermissionBits(Path("alone")), 0600);
  // The in-place write leaves one file. The only copy in the folder comes from the ordinary save
  // above.
  EXPECT_EQ(ListNames(folder_.Path()), (std::vector<std::string>{"alone", "state", "state.old"}));
}

TEST_F(GuardedFileTest, LoadGuardedBencodedReadsOneRegularFile) {
  folder_.Write("good", kGuarded);
  folder_.Write("damaged", std::string(kGuarded).substr(0, strlen(kGuarded) - 1));
  folder_.Write("list", "li1ee");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink(Path("good").c_str(), Path("link").c_str()), 0);
  // A ".new" or ".old" beside it is not looked at.
  folder_.Write("missing.new", kGuarded);
  // Only a regular file is read. A link is refused even though it leads to a good file, and a
  // folder counts as no file here, while the load with copies calls it unreadable.
  const std::pair<const char*, int> cases[] = {
      {"good", kGuardedLoaded}, {"damaged", kGuardedNotParsed}, {"list", kGuardedNotParsed},
      {"dir", kGuardedNoFile},  {"link", kGuardedNoFile},       {"missing", kGuardedNoFile}};
  for (const auto& [name, result] : cases) {
    BencEntity dict(BENC_DICT);
    EXPECT_EQ(LoadGuardedBencoded(Path(name), dict), result) << name;
    EXPECT_EQ(dict.ToJson(), result == kGuardedLoaded ? R"({"age":7})" : "{}") << name;
  }
}

TEST_F(GuardedFileTest, WholeFileBytes) {
  // Eight bytes with a NUL in the middle, which any use of the content as a C string would cut to
  // four.
  const std::string content("with\0nul", 8);
  ASSERT_TRUE(WriteByteVectorToFile(Path("bytes"), ByteVector(content.data(), content.size())));
  EXPECT_EQ(ReadFileText(Path("bytes")), content);
  EXPECT_EQ(PermissionBits(Path("bytes")), 0600);
  const ByteVector whole = ReadFileToByteVector(Path("bytes"), content.size());
  EXPECT_EQ(std::string(whole.begin(), whole.end()), content);
  errno = 0;
  // The limit is inclusive: exactly 8 bytes are accepted above, and a limit of 7 gives an empty
  // vector. errno tells the reason, since an empty vector alone does not.
  EXPECT_TRUE(ReadFileToByteVector(Path("bytes"), content.size() - 1).empty());
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_TRUE(ReadFileToByteVector(Path("missing"), 0).empty());
  EXPECT_EQ(errno, ENOENT);
}

// A child rewrites the file in place without pause; it is killed at a random
// moment, and whatever the moment, the file loads as one of the two
// dictionaries. Twenty kills (a write straight into the file fails this).
TEST_F(GuardedFileTest, InPlaceWriteKilledAtAnyMomentLeavesALoadableFile) {
  const std::string path = Path("secrets");
  // Large enough that a write takes a few milliseconds.
  constexpr size_t kLarger = 2 << 20;
  // 1572864 bytes against 2097152. The different sizes are how a loaded dictionary is recognised
  // as one of the two.
  constexpr size_t kSmaller = 3 << 19;
  BencEntity first(BENC_DICT);
  first.AsDict().InsertString("fill", std::string(kLarger, 'a'));
  BencEntity second(BENC_DICT);
  second.AsDict().InsertString("fill", std::string(kSmaller, 'b'));
  ASSERT_TRUE(WriteGuardedBencodedInPlace(path, first.AsDict()));
  std::mt19937 random(std::random_device{}());
  for (int kill = 0; kill < 20; ++kill) {
    SCOPED_TRACE(kill);
    // Through this pipe the child tells that its first write is done, so no kill falls before it
    // has begun to work.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      // The loop has no end, so the child never returns into the test framework. Round 0 writes
      // the smaller dictionary, and the two then take turns.
      for (uint64_t round = 0;; ++round) {
        WriteGuardedBencodedInPlace(path, (round % 2 == 0 ? second : first).AsDict());
        if (round == 0) (void)!write(ready[1], "r", 1);
      }
    }
    // With the parent's own writing end closed, a child that died early makes the read below
    // return 0 instead of waiting for ever.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // The moment: up to 1 ms after the path is next seen changing, when a
    // write into the file itself would be under way.
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // Bounds the wait, so a child that stopped writing fails a check or ends the round and does
    // not hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat now = before;
    // A replaced file shows as a new inode, a rewritten one as a new size or time. Watching all
    // three catches the change whichever way the write is done.
    while (now.st_ino == before.st_ino && now.st_size == before.st_size &&
           now.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      // A path that is missing for a moment counts as unchanged, and the wait goes on.
      if (stat(path.c_str(), &now) != 0) now = before;
    }
    // Between 0 and 999 microseconds, so the kills are spread over different stages of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
    // The loop variable hides the function's name, hence the leading colons.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Makes sure that the child was ended by the signal and had not left its loop on its own.
    ASSERT_TRUE(WIFSIGNALED(status));
    BencEntity loaded(BENC_DICT);
    // The same path is used for all rounds, so leftovers of one killed write must not keep the
    // next child from writing.
    ASSERT_EQ(LoadGuardedBencoded(path, loaded), kGuardedLoaded);
    const size_t size = loaded.AsDict().GetStringRef("fill").size();
    EXPECT_TRUE(size == kLarger || size == kSmaller) << size;
  }
}

}  // namespace
