/*
 * Runs SaveAtomically against a real temporary folder and judges it by what is left there: file
 * contents, permission bits and the list of names. Callbacks in the options drive each save: the
 * write callback fills a descriptor, then the check callback gets the temporary's path and can
 * refuse it by returning an errno value. The tests cover success, a kept previous file, failures
 * at several stages, a refused check, and a system that denies links, which runs in a child
 * process. Tests with a case table reuse one folder for all rows, so what one row leaves is there
 * for the next.
 */
#include "fs/util/AtomicSave.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/SystemCallFilter.h"
#include "support/TempFolder.h"
#include "util/posix/PosixUtil.h"

namespace {

class AtomicSaveTest : public ::testing::Test {
 protected:
  // Options that write text and record the temporary's name the check saw.
  AtomicSaveOptions Writing(const std::string& text) {
    AtomicSaveOptions options;
    // Text is copied into the callback because it runs later, inside SaveAtomically, when the
    // caller's temporary string is gone.
    options.write = [text](int descriptor) {
      return WriteAll(descriptor, text.data(), text.size());
    };
    // Holds a pointer to the fixture, so the options must not outlive the test. Returning 0 lets
    // the save go on.
    options.check = [this](const std::string& temporary) {
      seenTemporary_ = temporary;
      seenContent_ = ReadFileText(temporary);
      return 0;
    };
    return options;
  }

  TempFolder folder_;
  std::string seenTemporary_;
  std::string seenContent_;
};

TEST_F(AtomicSaveTest, TheNewContentIsWrittenWholeBesideTheFileBeforeItTakesTheName) {
  struct Case {
    const char* name;
    const char* temporarySuffix;
  };
  const Case cases[] = {{"nameless or random temporary", nullptr}, {"named temporary", ".new"}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = folder_.Write("file", "old");
    AtomicSaveOptions options = Writing("new content");
    options.temporarySuffix = test.temporarySuffix;
    // Starts at a value no errno has, so the 0 expected below proves that success sets it too.
    int error = -1;
    ASSERT_TRUE(SaveAtomically(path, options, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ReadFileText(path), "new content");
    EXPECT_EQ(PermissionBits(path), 0600);
    // The check saw the whole content in the file's own folder, under the name
    // the options give.
    EXPECT_EQ(seenContent_, "new content");
    const size_t slash = seenTemporary_.rfind('/');
    ASSERT_NE(slash, std::string::npos);
    EXPECT_EQ(seenTemporary_.substr(0, slash), folder_.Path());
    if (test.temporarySuffix != nullptr) {
      EXPECT_EQ(seenTemporary_, path + test.temporarySuffix);
    } else {
      EXPECT_TRUE(IsTemporaryNameOf(seenTemporary_.substr(slash + 1), "file")) << seenTemporary_;
    }
    EXPECT_EQ(ListNames(folder_.Path()), std::vector<std::string>{"file"});
  }
}

TEST_F(AtomicSaveTest, ThePreviousFileIsKeptOnlyWhenAsked) {
  struct Case {
    const char* name;
    const char* keptSuffix;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"not asked", nullptr, {"file"}},
      {"asked", ".old", {"file", "file.old"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = folder_.Write("file", "first");
    // The result is ignored, as there may be no such file. A kept copy from an earlier row would
    // otherwise spoil the list of names.
    unlink((path + ".old").c_str());
    // A kept copy gets the new file's permissions, whatever its own were.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    AtomicSaveOptions options = Writing("second");
    options.keptSuffix = test.keptSuffix;
    ASSERT_TRUE(SaveAtomically(path, options));
    EXPECT_EQ(ReadFileText(path), "second");
    EXPECT_EQ(ListNames(folder_.Path()), test.names);
    if (test.keptSuffix != nullptr) {
      EXPECT_EQ(ReadFileText(path + test.keptSuffix), "first");
      EXPECT_EQ(PermissionBits(path + test.keptSuffix), 0600);
    }
  }
}

TEST_F(AtomicSaveTest, AFailureLeavesTheOldFileAndNoTemporary) {
  // Gives the last row a folder with something in it, whose content must survive the attempt to
  // save over its name.
  folder_.Write("folder/inside", "x");
  struct Case {
    const char* name;
    std::string file;  // In the folder; "" for none.
    std::string path;
    const char* temporarySuffix;
    // Fails the write after a part of the content, with this error (0: writes
    // whole).
    int writeError;
    int error;
  };
  const Case cases[] = {
      {"write fails, nameless", "file", folder_ / "file", nullptr, ENOSPC, ENOSPC},
      {"write fails, named", "file", folder_ / "file", ".new", EIO, EIO},
      {"no such folder", "", folder_ / "missing/file", nullptr, 0, ENOENT},
      {"no such folder, named", "", folder_ / "missing/file", ".new", 0, ENOENT},
      {"a folder holds the name", "", folder_ / "folder", nullptr, 0, EISDIR},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (!test.file.empty()) folder_.Write(test.file, "old");
    // Taken afresh for each row, because "file" from the first rows is still there in the rows
    // that write none.
    const std::vector<std::string> before = ListNames(folder_.Path());
    AtomicSaveOptions options;
    options.temporarySuffix = test.temporarySuffix;
    // Set in every row, so that a previous file kept too early would show up as an extra name.
    options.keptSuffix = ".old";
    options.write = [&test](int descriptor) {
      // 11 is the whole of "new content". A failing row writes just "new" and then returns its
      // error, such as ENOSPC; a real write error comes first.
      const int written = WriteAll(descriptor, "new content", test.writeError == 0 ? 11 : 3);
      return written != 0 ? written : test.writeError;
    };
    int error = 0;
    EXPECT_FALSE(SaveAtomically(test.path, options, &error));
    EXPECT_EQ(error, test.error);
    EXPECT_EQ(ListNames(folder_.Path()), before);
    if (!test.file.empty()) {
      EXPECT_EQ(ReadFileText(folder_ / test.file), "old");
    }
    EXPECT_EQ(ReadFileText(folder_ / "folder/inside"), "x");
  }
}

// Death-test child on a file system that makes unnamed files but refuses
// links to them: the save writes its content again under a name, and leaves
// nothing but the file.
[[noreturn]] void SaveWithoutLinks(const std::string& folder) {
  // Both calls are refused, since a link can be made through either. Each exit code names the step
  // that failed, and _exit skips destructors and exit handlers, leaving the folder to the parent.
  if (!RefuseSystemCalls({{SYS_link, EPERM}, {SYS_linkat, EPERM}})) _exit(2);
  AtomicSaveOptions options;
  options.write = [](int descriptor) { return WriteAll(descriptor, "new content", 11); };
  const std::string path = folder + "/file";
  if (!SaveAtomically(path, options)) _exit(3);
  if (ReadFileText(path) != "new content") _exit(4);
  _exit(ListNames(folder) == std::vector<std::string>{"file"} ? 0 : 5);
}

TEST_F(AtomicSaveTest, AFileSystemWithoutLinksSavesUnderANamedTemporary) {
  // EXPECT_EXIT runs the statement in a child process, so the refused calls do not affect later
  // tests.
  EXPECT_EXIT(SaveWithoutLinks(folder_.Path()), ::testing::ExitedWithCode(0), "");
}

TEST_F(AtomicSaveTest, ARefusedTemporaryStaysOnlyUnderItsNamedSuffix) {
  const std::string path = folder_.Write("file", "old");
  // The nameless run must come first: the named one leaves "file.new" behind, which would break
  // the single-name list. The cast gives both list elements one type.
  for (const char* suffix : {static_cast<const char*>(nullptr), ".new"}) {
    SCOPED_TRACE(suffix == nullptr ? "nameless" : suffix);
    AtomicSaveOptions options = Writing("refused");
    options.temporarySuffix = suffix;
    options.keptSuffix = ".old";
    options.check = [](const std::string&) { return EIO; };
    int error = 0;
    EXPECT_FALSE(SaveAtomically(path, options, &error));
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(ReadFileText(path), "old");
    if (suffix == nullptr) {
      EXPECT_EQ(ListNames(folder_.Path()), std::vector<std::string>{"file"});
    } else {
      // For the loader that finishes or removes it, or for a look.
      EXPECT_EQ(ListNames(folder_.Path()), (std::vector<std::string>{"file", "file.new"}));
      EXPECT_EQ(ReadFileText(path + suffix), "refused");
    }
  }
}

}  // namespace
