/*
 * Exercises SyncHandle on local files, folders, links and streams kept in a temporary folder. The
 * fixture builds paths and closed handles; a test then opens, reads, writes, deletes or copies
 * through a handle and compares return values and recorded errors with what is really on disk.
 * That second view comes from outside the handle: command line tools, std::filesystem and /proc.
 * Errors can surface in three places, the handle's last error, a caller's ErrorInfo and an
 * IOResult, and the tests pin down which of them an operation fills. Open modes and entry types
 * are passed as plain numbers, and the table in the OpenModes test shows what each mode does to a
 * missing or existing file.
 */
#include "fs/util/Handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fs/DiskThreadStats.h"
#include "fs/SyncFileInfo.h"
#include "support/DirectIo.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/Undeletable.h"
#include "util/ByteVector.h"

namespace {

// What stat prints for the path (links not followed), without the newline.
std::string Stat(const std::string& format, const std::string& path) {
  // A failing stat is recorded as a test failure but does not stop the test; the caller still gets
  // whatever was printed.
  const ToolResult result = RunTool({"stat", "-c", format, path});
  EXPECT_EQ(result.exitCode, 0) << path;
  std::string text = result.output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Dumps the user extended attributes, which is where the streams of a local file are stored. The
// first line of the output names the file, so dumps of two files can only be compared from the
// first newline on.
std::string Streams(const std::string& path) {
  return RunTool({"getfattr", "-d", "--absolute-names", path}).output;
}

class HandleTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_ / name; }
  // Only builds the handle and opens nothing, so tests also use it for names that do not exist yet
  // or must stay missing.
  std::shared_ptr<SyncHandle> File(const std::string& name) const {
    return SyncHandle::CreateLocal(Path(name), SyncHandle::kTypeFile);
  }

  // GoogleTest constructs a new fixture object for each test, so tests can reuse names such as
  // "file" without meeting each other's leftovers.
  TempFolder folder_;
};

TEST_F(HandleTest, NewHandlesAreClosedReadNothingAndTakeTheirTypeFromTheirClass) {
  folder_.Write("file", "data");
  struct Case {
    // The number given to CreateLocal, as opposed to the one GetType reports back.
    int32_t entryType;
    int32_t type;
  };
  // Four of the numbers come back unchanged; entry type 4 is reported as type 1.
  const Case cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 1}, {5, 5}};
  for (const Case& c : cases) {
    // The item on disk is a file whatever the handle's kind.
    const std::string path = c.entryType == 5 ? Path("file/note") : Path("file");
    const std::shared_ptr<SyncHandle> handle = SyncHandle::CreateLocal(path, c.entryType);
    char buffer[4];
    IOResult result;
    // A value no closed read could produce, so the zero expected below proves that ReadAsync
    // writes the count even when it transfers nothing.
    result.count = 7;
    EXPECT_FALSE(handle->IsOpen()) << c.entryType;
    EXPECT_EQ(handle->GetOpenMode(), -1);
    EXPECT_EQ(handle->Read(buffer, sizeof(buffer)), 0u) << c.entryType;
    EXPECT_EQ(handle->ReadAsync(buffer, sizeof(buffer), 0, &result), 0u);
    EXPECT_EQ(result.count, 0u);
    // Reading from a closed handle yields zero bytes without recording an error, so a caller
    // cannot tell it from the end of a file by the error alone.
    EXPECT_FALSE(handle->GetLastError().IsError()) << c.entryType;
    EXPECT_EQ(handle->GetType(), c.type);
    EXPECT_EQ(handle->GetPath(), path);
  }
  EXPECT_EQ(File("file")->GetName(), "file");
}

TEST_F(HandleTest, ReadsStopAtTheEndOfTheFile) {
  folder_.Write("four", "abcd");
  const std::shared_ptr<SyncHandle> handle = File("four");
  ASSERT_TRUE(handle->Open(0));
  char buffer[10] = {};
  // Ten bytes are asked for and four exist: a short count is a normal result, and the next read
  // returns 0, again without an error.
  EXPECT_EQ(handle->Read(buffer, 10), 4u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(handle->Read(buffer, 10), 0u) << "at the end";
  EXPECT_FALSE(handle->GetLastError().IsError());

  // Positioned: from the offset, the position untouched.
  IOResult result;
  // From offset 1 of "abcd" three bytes remain, so both the return value and the count in the
  // result are 3 although the buffer takes 10.
  EXPECT_EQ(handle->ReadAsync(buffer, 10, 1, &result), 3u);
  EXPECT_EQ(result.count, 3u);
  EXPECT_FALSE(result.error.IsError());
  EXPECT_EQ(std::string(buffer, 3), "bcd");
  ASSERT_TRUE(handle->Seek(2));
  // After the seek to 2 the two bytes "cd" are left.
  EXPECT_EQ(handle->Read(buffer, 10), 2u);
  EXPECT_EQ(std::string(buffer, 2), "cd");
}

// The open flags of the handle's descriptor, as /proc prints them (octal).
unsigned long OpenFlags(const SyncHandle& handle) {
  // The descriptor number is only valid in this process, hence /proc/self. Reading the flags from
  // the kernel shows what the open descriptor really uses, not what the handle was asked for.
  const std::string info =
      ReadFileText("/proc/self/fdinfo/" + std::to_string(handle.GetDescriptor()));
  const size_t at = info.find("flags:");
  // Skips the six characters of "flags:"; stoul passes over the blanks that follow and reads the
  // digits in base 8. Without such a line the result is 0, which looks like a descriptor with no
  // flags set.
  return at == std::string::npos ? 0 : std::stoul(info.substr(at + 6), nullptr, 8);
}

TEST_F(HandleTest, UnbufferedReadsUseDirectIOUntilTheFileSystemRefusesIt) {
  // Support for direct I/O differs between file systems, so the probe's answers serve as the
  // expected values below instead of fixed ones.
  const DirectIo direct = ProbeDirectIo(folder_.Path());
  std::string content(8192, '\0');
  // Neighbouring bytes differ by 7 (modulo 256), so a read that starts one byte off returns
  // visibly different text.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  folder_.Write("direct", content);
  const std::shared_ptr<SyncHandle> handle = File("direct");
  // A file system without direct I/O opens the file through the cache.
  ASSERT_TRUE(handle->Open(0, true));
  EXPECT_EQ((OpenFlags(*handle) & O_DIRECT) != 0, direct.opens);

  // Direct I/O takes page-aligned buffers, offsets and lengths.
  std::unique_ptr<char, decltype(&std::free)> page(
      static_cast<char*>(std::aligned_alloc(4096, 2 * 4096)), &std::free);
  IOResult result;
  // The second page of the 8192 byte file: buffer, offset and length are all multiples of 4096, so
  // direct I/O has no reason to refuse.
  EXPECT_EQ(handle->ReadAsync(page.get(), 4096, 4096, &result), 4096u);
  EXPECT_EQ(std::string(page.get(), 4096), content.substr(4096));
  // A successful aligned read must not switch the descriptor to the cache.
  EXPECT_EQ((OpenFlags(*handle) & O_DIRECT) != 0, direct.opens);

  // A read the file system refuses for direct I/O (here: a buffer off a
  // page) is read through the cache, and so is every later one; where the
  // file system takes it, direct I/O stays.
  EXPECT_EQ(handle->ReadAsync(page.get() + 1, 100, 1, &result), 100u);
  EXPECT_FALSE(result.error.IsError());
  EXPECT_EQ(std::string(page.get() + 1, 100), content.substr(1, 100));
  // The flag survives only if the file was opened with direct I/O and the file system also
  // accepted the unaligned read. In the other cases the handle must have gone over to the cache
  // while still delivering the 100 bytes.
  EXPECT_EQ((OpenFlags(*handle) & O_DIRECT) != 0, direct.opens && direct.takesUnalignedReads);

  // Writing keeps the cache: its buffers are not aligned.
  ASSERT_TRUE(handle->Open(5, true));
  EXPECT_EQ(OpenFlags(*handle) & O_DIRECT, 0u);
  ASSERT_TRUE(handle->Open(0, false));
  EXPECT_EQ(OpenFlags(*handle) & O_DIRECT, 0u);
}

TEST_F(HandleTest, WritesAtThePositionAndAtOffsets) {
  const std::shared_ptr<SyncHandle> handle = File("new");
  ASSERT_TRUE(handle->Open(1));
  // The content develops as "hello", then "Jello" by the write at offset 0, then "Jello!" because
  // the position is still 5, which makes the size 6. Had the positioned write moved the position
  // to 1, the "!" would have replaced the "e".
  EXPECT_EQ(handle->Write("hello", 5), 5u);
  EXPECT_EQ(handle->Write("", 0), 0u);
  IOResult result;
  EXPECT_EQ(handle->WriteAsync("J", 1, 0, &result), 1u);
  EXPECT_EQ(result.count, 1u);
  EXPECT_EQ(handle->Write("!", 1), 1u) << "the position moved by the writes only";
  EXPECT_TRUE(handle->Flush(nullptr));
  EXPECT_EQ(handle->GetSize(nullptr), 6u);
  // Cuts "Jello!" down to its first two bytes, which is the "Je" read back after the close.
  ASSERT_TRUE(handle->SetSize(2, nullptr));
  handle->Close();
  EXPECT_EQ(ReadFileText(Path("new")), "Je");

  // An offset no file can have is refused, not taken as "the position".
  ASSERT_TRUE(handle->Open(5));
  // As a signed 64-bit offset this value would be -1. The write must transfer nothing and report
  // EINVAL in the result.
  EXPECT_EQ(handle->WriteAsync("x", 1, UINT64_MAX, &result), 0u);
  EXPECT_EQ(result.error.system_error, EINVAL);
}

TEST_F(HandleTest, OpenModes) {
  struct Case {
    const char* name;
    int32_t mode;
    bool existing;
    bool opens;
    // The errno expected as the handle's last error, 0 where the open succeeds.
    int error;
    const char* contentAfter;  // null: the file is not there
  };
  const Case cases[] = {
      {"read missing", 0, false, false, ENOENT, nullptr},
      {"read existing", 0, true, true, 0, "old"},
      {"mode 3 reads as 0", 3, true, true, 0, "old"},
      {"create missing", 1, false, true, 0, ""},
      {"keep existing", 1, true, true, 0, "old"},
      {"replace existing", 2, true, true, 0, ""},
      {"append", 4, true, true, 0, "old"},
      {"existing only, missing", 5, false, false, ENOENT, nullptr},
      {"new only, existing", 6, true, false, EEXIST, "old"},
      {"new only, missing", 6, false, true, 0, ""},
  };
  for (const Case& c : cases) {
    const std::string path = Path("modes");
    // All cases share one path, so the file of the previous round has to go first; removing a path
    // that is not there is no error.
    std::filesystem::remove(path);
    if (c.existing) folder_.Write("modes", "old");
    const std::shared_ptr<SyncHandle> handle = File("modes");
    EXPECT_EQ(handle->Open(c.mode), c.opens) << c.name;
    EXPECT_EQ(handle->IsOpen(), c.opens) << c.name;
    // GetOpenMode gives the mode last asked for, so after a failed open it is not -1. Whether the
    // handle is usable must be taken from IsOpen.
    EXPECT_EQ(handle->GetOpenMode(), c.mode) << "stored also on failure: " << c.name;
    EXPECT_EQ(handle->GetLastError().system_error, c.error) << c.name;
    // Only mode 4 writes: "old" must become "old+", which shows that writing starts at the end and
    // not at offset 0.
    if (c.mode == 4) {
      EXPECT_EQ(handle->Write("+", 1), 1u);
    }
    handle->Close();
    if (c.contentAfter == nullptr) {
      // A failed open in mode 0 or 5 must not leave an empty file behind.
      EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    } else {
      EXPECT_EQ(ReadFileText(path), std::string(c.contentAfter) + (c.mode == 4 ? "+" : ""))
          << c.name;
    }
  }
}

TEST_F(HandleTest, ReplacingLeavesOtherHardLinksAndNeverWritesThroughALink) {
  folder_.Write("file", "shared");
  ASSERT_EQ(link(Path("file").c_str(), Path("second").c_str()), 0);
  const std::shared_ptr<SyncHandle> handle = File("file");
  // Mode 2 has to put a new file at the path. Truncating the existing one in place would also
  // empty "second", since both names refer to the same file.
  ASSERT_TRUE(handle->Open(2));
  EXPECT_EQ(handle->Write("new", 3), 3u);
  handle->Close();
  EXPECT_EQ(ReadFileText(Path("file")), "new");
  EXPECT_EQ(ReadFileText(Path("second")), "shared");

  // A link planted at the path: modes that keep the file refuse it, and the
  // replacing mode removes the link, never the file behind it.
  folder_.Write("target", "secret");
  // Mode 2 comes last on purpose: the check after the loop looks at what the final round left at
  // "planted".
  for (int32_t mode : {1, 4, 5, 2}) {
    // Removes the link itself, not its target, so "target" keeps its content from round to round.
    std::filesystem::remove(Path("planted"));
    std::filesystem::create_symlink(Path("target"), Path("planted"));
    const std::shared_ptr<SyncHandle> planted = File("planted");
    // Whether the open succeeds is left open here; what counts is that neither the open nor a
    // following write reaches the target.
    if (planted->Open(mode)) planted->Write("x", 1);
    planted->Close();
    EXPECT_EQ(ReadFileText(Path("target")), "secret") << "mode " << mode;
  }
  EXPECT_FALSE(std::filesystem::is_symlink(Path("planted"))) << "mode 2 replaced the link";
}

TEST_F(HandleTest, ReopeningClosesFirstAndAFailedOpenLeavesTheHandleClosed) {
  folder_.Write("a", "a");
  const std::shared_ptr<SyncHandle> handle = File("a");
  ASSERT_TRUE(handle->Open(0));
  EXPECT_EQ(handle->Write("x", 1), 0u) << "read-only";
  // A write refused because of the mode returns 0 bytes, and the reason is found only in the last
  // error.
  EXPECT_EQ(handle->GetLastError().system_error, EBADF);
  ASSERT_TRUE(handle->Open(0)) << "the open clears the last error";
  EXPECT_FALSE(handle->GetLastError().IsError());
  // Mode 6 wants a new file and "a" exists. The descriptor from the previous open is already gone
  // when this fails, so the handle does not fall back to it.
  EXPECT_FALSE(handle->Open(6));
  EXPECT_FALSE(handle->IsOpen());
  EXPECT_EQ(handle->GetLastError().system_error, EEXIST);
  handle->Close();
  EXPECT_FALSE(handle->GetLastError().IsError()) << "a close clears the recorded error";
  // The failed open had stored mode 6; the close resets it even though no file was open.
  EXPECT_EQ(handle->GetOpenMode(), -1);
}

TEST_F(HandleTest, DescriptorOperationsOnAClosedHandle) {
  const std::shared_ptr<SyncHandle> handle = File("closed");
  EXPECT_FALSE(handle->Seek(0));
  EXPECT_FALSE(handle->GetLastError().IsError()) << "a closed seek records nothing";
  using Operation = bool (*)(SyncHandle&, ErrorInfo*);
  // The lambdas capture nothing and so convert to the plain function pointer type above, which
  // lets operations with different arguments share one loop.
  const std::pair<const char*, Operation> cases[] = {
      {"SetSize", [](SyncHandle& h, ErrorInfo* e) { return h.SetSize(1, e); }},
      {"Flush", [](SyncHandle& h, ErrorInfo* e) { return h.Flush(e); }},
      {"ReserveSize", [](SyncHandle& h, ErrorInfo* e) { return h.ReserveSize(1, e); }},
  };
  for (const auto& [name, operation] : cases) {
    ErrorInfo err;
    // Clears the error left by the previous operation, so that each EBADF checked below was
    // recorded by the operation under test.
    handle->Close();
    EXPECT_FALSE(operation(*handle, &err)) << name;
    EXPECT_EQ(err.system_error, EBADF) << name;
    EXPECT_EQ(handle->GetLastError().system_error, EBADF) << name;
  }
  // The storage-only operations.
  ErrorInfo err;
  // These calls differ in how they decline on a local handle: SetAttributes gives ENOSYS,
  // CopyRangeFrom a null pointer, and QueryUnsupported records EINVAL. InitMultipartUpload reports
  // success, yet no part is pending afterwards.
  EXPECT_FALSE(handle->SetAttributes(0x80, &err));
  EXPECT_EQ(err.system_error, ENOSYS);
  EXPECT_EQ(handle->CopyRangeFrom(handle, 0, 1, &err), nullptr);
  EXPECT_FALSE(handle->QueryUnsupported());
  EXPECT_EQ(handle->GetLastError().system_error, EINVAL);
  EXPECT_TRUE(handle->InitMultipartUpload(1, 1, false, nullptr));
  EXPECT_FALSE(handle->HasPendingPart(0));
}

TEST_F(HandleTest, GetSizeOfAClosedHandleComesFromThePathsStatus) {
  folder_.Write("sized", "12345");
  const std::shared_ptr<SyncHandle> handle = File("sized");
  IOResult result;
  EXPECT_EQ(handle->GetSize(&result), 5u);
  EXPECT_FALSE(result.error.IsError());
  EXPECT_FALSE(handle->IsOpen()) << "stays closed";

  const std::shared_ptr<SyncHandle> missing = File("missing");
  // The result record is reused from the successful query, so ENOENT must be newly written into
  // it. The size 0 alone would look like an empty file.
  EXPECT_EQ(missing->GetSize(&result), 0u);
  EXPECT_EQ(result.error.system_error, ENOENT);
  EXPECT_FALSE(missing->GetLastError().IsError()) << "only the result record tells";
}

TEST_F(HandleTest, GetSizeOfAFifoDoesNotBlock) {
  const std::string fifo = Path("fifo");
  // Opening a FIFO for reading normally waits until some process opens it for writing, so a size
  // query that opens the path could hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::shared_ptr<SyncHandle> handle = File("fifo");
  // The query runs on a second thread so that this one can time it. The future must be released in
  // any case: its destructor, like get, waits for the thread to finish.
  std::future<uint64_t> size =
      std::async(std::launch::async, [&] { return handle->GetSize(nullptr); });
  const bool answered = size.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!answered) {
    // Release a query blocked in open, so that the test ends with its failure.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK this open fails at once if nobody is reading, so the rescue cannot hang
    // itself. If it succeeds, the blocked reader has been let through and the descriptor is no
    // longer needed.
    if (writer >= 0) close(writer);
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(size.get(), 0u);
}

TEST_F(HandleTest, FolderDeletion) {
  folder_.Write("tree/a/b/file", "x");
  // The link's target lies outside "tree", so a delete that followed links would take "kept" with
  // it.
  std::filesystem::create_symlink(folder_.Write("outside/kept", "k"), Path("tree/a/link"));
  const std::shared_ptr<SyncHandle> tree = SyncHandle::CreateLocal(Path("tree"), 2);
  ErrorInfo err;
  // Without the recursive flag a folder with content is refused as a whole; nothing below it may
  // be lost.
  EXPECT_FALSE(tree->Delete(false, &err));
  EXPECT_EQ(err.system_error, ENOTEMPTY);
  EXPECT_EQ(tree->GetLastError().system_error, ENOTEMPTY);
  EXPECT_TRUE(std::filesystem::exists(Path("tree/a/b/file")));

  EXPECT_TRUE(tree->Delete(true, nullptr));
  EXPECT_FALSE(std::filesystem::exists(Path("tree")));
  EXPECT_EQ(ReadFileText(Path("outside/kept")), "k") << "a link in the tree is not followed";

  const std::shared_ptr<SyncHandle> file = File("gone");
  EXPECT_FALSE(file->Delete(false, &err));
  EXPECT_EQ(err.system_error, ENOENT);
}

// A recursive delete that leaves something behind fails with the error of
// the last removal that failed, as the handle's last error and the caller's.
TEST_F(HandleTest, RecursiveFolderDeletionReportsWhatRemains) {
  folder_.Write("tree/file", "x");
  std::filesystem::create_directory(Path("tree/stuck"));
  const std::shared_ptr<SyncHandle> tree = SyncHandle::CreateLocal(Path("tree"), 2);
  {
    // Keeps "stuck" from being removed for as long as this object lives, which is why the failing
    // delete sits in a block of its own.
    const Undeletable stuck(Path("tree/stuck"), Undeletable::OnRefusal::kReport);
    // Where the folder cannot be held, the delete would simply succeed, so the test is skipped
    // with the reason instead of failing.
    if (!stuck.IsHeld()) GTEST_SKIP() << stuck.Refusal();
    ErrorInfo err;
    EXPECT_FALSE(tree->Delete(true, &err));
    // The folder itself is removed after its contents. Its removal is therefore the last to fail,
    // and it fails because "stuck" is still inside, hence ENOTEMPTY and not the error of "stuck".
    EXPECT_EQ(err.system_error, ENOTEMPTY);
    EXPECT_EQ(tree->GetLastError().system_error, ENOTEMPTY);
  }
  // One entry that cannot be removed must not stop the delete from taking the others.
  EXPECT_FALSE(std::filesystem::exists(Path("tree/file")));
  EXPECT_TRUE(std::filesystem::is_directory(Path("tree/stuck")));
  // The hold has ended with the block, and the same handle can finish the work after its earlier
  // failure.
  EXPECT_TRUE(tree->Delete(true, nullptr));
  EXPECT_FALSE(std::filesystem::exists(Path("tree")));
}

TEST_F(HandleTest, CreateItem) {
  folder_.Write("file", "x");
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
  struct Case {
    const char* name;
    int32_t type;
    bool created;
    int error;
    // What is at the path afterwards, with links not followed; not_found means nothing was
    // created.
    std::filesystem::file_type after;
  };
  using Type = std::filesystem::file_type;
  // The order matters: asking for a folder over "file" must fail and leave the regular file, which
  // the next case then replaces with a link. An existing folder counts as created, and a missing
  // parent is not made.
  const Case cases[] = {
      {"new", 2, true, 0, Type::directory},
      {"folder", 2, true, 0, Type::directory},
      {"file", 2, false, ENOTDIR, Type::regular},
      {"file", 3, true, 0, Type::symlink},
      {"missing/child", 2, false, ENOENT, Type::not_found},
  };
  // Passed in every case, but only the link (type 3) stores it. The target does not exist, and
  // creating the link must not depend on it.
  const std::string target = "elsewhere";
  for (const Case& c : cases) {
    const std::shared_ptr<SyncHandle> handle = SyncHandle::CreateLocal(Path(c.name), c.type);
    EXPECT_EQ(handle->CreateItem(false, &target), c.created) << c.name;
    EXPECT_EQ(handle->GetLastError().system_error, c.error) << c.name;
    EXPECT_EQ(std::filesystem::symlink_status(Path(c.name)).type(), c.after) << c.name;
  }
  EXPECT_EQ(std::filesystem::read_symlink(Path("file")), target);

  // A file handle makes an empty file over what was there.
  folder_.Write("replaced", "old");
  const std::shared_ptr<SyncHandle> file = File("replaced");
  EXPECT_TRUE(file->CreateItem(true, nullptr));
  // The file is made without leaving the handle open, so a caller that wants to write must open it
  // afterwards.
  EXPECT_FALSE(file->IsOpen());
  EXPECT_EQ(ReadFileText(Path("replaced")), "");
}

TEST_F(HandleTest, SetFileTimesSetsTheModificationTimeAndTheAccessTimeToNow) {
  folder_.Write("file", "x");
  std::filesystem::create_symlink(Path("file"), Path("link"));
  // Two handles on the same file, one left closed and one opened, cover both ways of setting the
  // times.
  const std::shared_ptr<SyncHandle> closed = File("file");
  const std::shared_ptr<SyncHandle> open = File("file");
  ASSERT_TRUE(open->Open(5));
  struct Case {
    const char* name;
    std::shared_ptr<SyncHandle> handle;
    int64_t time;
    const char* changed;  // the entry whose times change
  };
  // Each case uses a different time, so a value left by an earlier round cannot pass for the new
  // one. The link comes last, so the check after the loop can show that "file" still has the time
  // of the second case.
  const Case cases[] = {
      {"closed, through the path", closed, 1000000000, "file"},
      {"open, through the descriptor", open, 1100000000, "file"},
      {"a link, itself", SyncHandle::CreateLocal(Path("link"), 3), 1200000000, "link"},
  };
  // The kernel stamps a file with its coarse clock or, where a stamp was
  // asked for since, with the precise one, which runs up to a tick ahead:
  // the bounds are the coarse clock before and the precise one after.
  const auto seconds = [](clockid_t clock) {
    struct timespec now {};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec);
  };
  for (const Case& c : cases) {
    ErrorInfo err;
    const int64_t before = seconds(CLOCK_REALTIME_COARSE);
    ASSERT_TRUE(c.handle->SetFileTimes(c.time, 5, &err)) << c.name;
    const int64_t after = seconds(CLOCK_REALTIME);
    // Prints modification and access time in whole seconds separated by a blank; the text is split
    // there below. Since stat does not follow links, the third case sees the link's own times.
    const std::string times = Stat("%Y %X", Path(c.changed));
    const int64_t access = std::atoll(times.substr(times.find(' ') + 1).c_str());
    EXPECT_EQ(times.substr(0, times.find(' ')), std::to_string(c.time)) << c.name;
    EXPECT_GE(access, before) << c.name;
    EXPECT_LE(access, after) << c.name;
  }
  EXPECT_EQ(Stat("%Y", Path("file")), "1100000000") << "the link's times left the file alone";
  // The closed handle reports the time that was set through the other handle, so it reads the
  // current state of the path instead of remembering what it set itself.
  EXPECT_EQ(closed->GetMTime(nullptr), 1100000000);

  ErrorInfo err;
  EXPECT_FALSE(File("missing")->SetFileTimes(1, &err));
  EXPECT_EQ(err.system_error, ENOENT);
}

TEST_F(HandleTest, CopyFromAFileOrAStream) {
  const std::string source = folder_.Write("source", "content");
  ASSERT_EQ(chmod(source.c_str(), 0640), 0);
  // A stream called "note" is the extended attribute "user.note". The second one has an empty
  // value, which a copy must keep as well.
  ASSERT_EQ(RunTool({"setfattr", "-n", "user.note", "-v", "streamed", source}).exitCode, 0);
  ASSERT_EQ(RunTool({"setfattr", "-n", "user.empty", "-v", "", source}).exitCode, 0);

  const std::shared_ptr<SyncHandle> copy = File("copy");
  EXPECT_TRUE(copy->CopyFrom(source, 1, 0));
  EXPECT_EQ(RunTool({"cmp", source, Path("copy")}).exitCode, 0);
  // The permissions travel with the content: 0640 was set on the source only.
  EXPECT_EQ(Stat("%a", Path("copy")), "640");
  // Compares the attributes without the first line, which holds each file's own path.
  EXPECT_EQ(Streams(Path("copy")).substr(Streams(Path("copy")).find('\n')),
            Streams(source).substr(Streams(source).find('\n')));

  struct Case {
    const char* stream;
    bool copied;
    const char* content;
  };
  // An empty stream is a successful copy of no bytes. A missing one fails, but the old content of
  // the target is gone in that case too.
  const Case cases[] = {{"note", true, "streamed"}, {"empty", true, ""}, {"missing", false, ""}};
  for (const Case& c : cases) {
    folder_.Write("fromstream", "old content");
    const std::shared_ptr<SyncHandle> target = File("fromstream");
    // With type 5 the source is the file's path, a slash and the stream's name; this is not a path
    // the file system itself could resolve, as "source" is a regular file.
    EXPECT_EQ(target->CopyFrom(source + "/" + c.stream, 5, 0), c.copied) << c.stream;
    EXPECT_FALSE(target->IsOpen());
    EXPECT_EQ(ReadFileText(Path("fromstream")), c.content) << c.stream;
  }
}

TEST_F(HandleTest, DeleteStreamsRemovesEveryListedStream) {
  const std::string file = folder_.Write("file", "x");
  EXPECT_TRUE(File("file")->DeleteStreams()) << "none";
  // A stream written through a handle and one of no bytes, which the file's
  // listing does not count as a stream.
  const std::shared_ptr<SyncHandle> stream = SyncHandle::CreateLocal(file + "/note", 5);
  ASSERT_TRUE(stream->Open(1));
  ASSERT_EQ(stream->Write("abc", 3), 3u);
  stream->Close();
  // Without -v the attribute is created with an empty value.
  ASSERT_EQ(RunTool({"setfattr", "-n", "user.zero", file}).exitCode, 0);
  SyncFileInfo info = SyncFileInfo::CreateLocal(file, 1);
  ASSERT_TRUE(info.ListStreams());
  // The file has two attributes by now, but only "note" is listed, and the deletion below works
  // from such a listing.
  ASSERT_EQ(info.GetStreams().size(), 1u);
  EXPECT_EQ(info.GetStreams()[0].name, "note");
  EXPECT_EQ(info.GetStreams()[0].size, 3);

  EXPECT_TRUE(File("file")->DeleteStreams());
  // Of the two attributes only the empty one may remain. The expected text is the full dump: the
  // line naming the file, the attribute and a closing blank line.
  EXPECT_EQ(RunTool({"getfattr", "--absolute-names", "-d", file}).output,
            "# file: " + file + "\nuser.zero=\"\"\n\n");
  EXPECT_TRUE(File("missing")->DeleteStreams()) << "what cannot be listed has none to delete";
}

TEST_F(HandleTest, LockedHandlesWorkTheSame) {
  folder_.Write("locked", "abc");
  const std::shared_ptr<SyncHandle> handle = File("locked");
  handle->EnableLocking();
  // Enabling the lock a second time must change nothing; the calls below still have to return.
  handle->EnableLocking();
  ASSERT_TRUE(handle->Open(5));
  char buffer[3];
  EXPECT_EQ(handle->Read(buffer, 3), 3u);
  // Mode 5 opens for reading and writing, so the read above works on a handle that counts as open
  // for writing.
  EXPECT_TRUE(handle->IsOpenForWriting());
  EXPECT_FALSE(handle->WaitIdle());
  handle->Close();
}

TEST_F(HandleTest, ReadingIntoAnEmptyByteVectorIsLoggedAndReadsNothing) {
  folder_.Write("file", "abc");
  const std::shared_ptr<SyncHandle> handle = File("file");
  ASSERT_TRUE(handle->Open(0));
  // Has to exist before the faulty read, whose message it is to catch.
  LogCapture log;
  ByteVector bytes;
  EXPECT_EQ(handle->Read(bytes), 0u);
  EXPECT_TRUE(log.Contains("assert failed")) << "a caller's mistake";
  // The vector's size is the number of bytes asked for. Getting "ab" now also shows that the empty
  // read did not move the position.
  bytes.resize(2);
  EXPECT_EQ(handle->Read(bytes), 2u);
  EXPECT_EQ(bytes[1], 'b');
}

TEST_F(HandleTest, TransfersCountInTheCallingThreadsDiskStatistics) {
  folder_.Write("file", "abc");
  DiskThreadStats stats;
  // The statistics belong to the calling thread, so they are attached before the first transfer
  // and detached before the totals are taken.
  SetThreadDiskStats(&stats);
  const std::shared_ptr<SyncHandle> file = File("file");
  ASSERT_TRUE(file->Open(1));
  char buffer[8];
  // Mode 1 can read too and keeps the file's content, so this counts 3 bytes read, not the 8 asked
  // for.
  EXPECT_EQ(file->Read(buffer, 8), 3u);
  EXPECT_EQ(file->WriteAsync("12345", 5, 0, nullptr), 5u);
  const std::shared_ptr<SyncHandle> stream = SyncHandle::CreateLocal(Path("file/s"), 5);
  ASSERT_TRUE(stream->Open(1));
  EXPECT_EQ(stream->Write("xy", 2), 2u);
  EXPECT_EQ(stream->ReadAsync(buffer, 8, 0, nullptr), 2u);
  stream->Close();
  const std::shared_ptr<SyncHandle> log = File("log");
  // Takes this handle out of the count; its 11 bytes must not show in the written total.
  log->SetNotCounted(true);
  ASSERT_TRUE(log->Open(2));
  EXPECT_EQ(log->Write("not counted", 11), 11u);
  SetThreadDiskStats(nullptr);
  // Written bytes come first: 5 to the file and 2 to the stream make 7. Read bytes are 3 from the
  // file and 2 from the stream, 5 in all, so positioned transfers and streams count like plain
  // ones.
  EXPECT_EQ(stats.rate.Update(), std::make_pair(uint64_t{7}, uint64_t{5}));
}

}  // namespace
