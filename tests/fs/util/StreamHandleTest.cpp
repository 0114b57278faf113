/*
 * Tests StreamHandle, which presents one user extended attribute of a file as a stream, addressed
 * as the file's path, a slash and the stream's name. Reads and writes work at a position in the
 * value, and changes stay pending in the handle until Flush or Close stores them. The tests look
 * at the attribute from outside with setfattr and getfattr, which tells a stored value from a
 * pending one. The open mode decides whether a missing attribute is accepted, where writing starts
 * and whether writes count at all.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "fs/util/Handle.h"
#include "fs/util/PathVector.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/posix/ExtendedAttributes.h"

namespace {

class StreamHandleTest : public ::testing::Test {
 protected:
  StreamHandleTest() : file_(folder_.Write("a.txt", "file content")) {}

  std::shared_ptr<SyncHandle> Stream(const std::string& name) const {
    return SyncHandle::CreateLocal(file_ + "/" + name, SyncHandle::kTypeStream);
  }
  // The tools need the "user." prefix, while the handle takes the bare name. setfattr decodes
  // values that start with 0x or 0s, so pass plain text. A failed ASSERT leaves only this helper;
  // the calling test goes on.
  void SetStream(const std::string& name, const std::string& value) const {
    ASSERT_EQ(RunTool({"setfattr", "-n", "user." + name, "-v", value, file_}).exitCode, 0);
  }
  // The value getfattr prints; "<none>" when the attribute is not there.
  std::string GetStream(const std::string& name) const {
    const ToolResult result =
        RunTool({"getfattr", "--only-values", "--absolute-names", "-n", "user." + name, file_});
    return result.exitCode == 0 ? result.output : "<none>";
  }

  // Must stay declared before file_: members are built in declaration order, and file_ is set from
  // folder_.Write.
  TempFolder folder_;
  std::string file_;
};

TEST_F(StreamHandleTest, ThePathNamesTheFileAndTheStream) {
  const StreamHandle stream(PathVector::FromString("/data/a.txt/note", '/'));
  EXPECT_EQ(stream.GetPath(), "/data/a.txt/note");
  EXPECT_EQ(stream.GetName(), "note");
  EXPECT_EQ(stream.GetFilePath(), "/data/a.txt");
  EXPECT_EQ(stream.GetType(), SyncHandle::kTypeStream);

  // A path of one part is all stream name and has no file.
  const StreamHandle alone(PathVector::FromString("note", '/'));
  EXPECT_EQ(alone.GetStreamName(), "note");
  EXPECT_EQ(alone.GetFilePath(), "");
  const StreamHandle empty(PathVector::FromString("", '/'));
  EXPECT_EQ(empty.GetStreamName(), "");

  StreamHandle moved(PathVector::FromString("/data/a.txt/note", '/'));
  moved.SetPath("/other/b/x");
  EXPECT_EQ(moved.GetPath(), "/other/b/x");
  EXPECT_EQ(moved.GetStreamName(), "note") << "the path text only";
  EXPECT_EQ(moved.GetFilePath(), "/data/a.txt");
}

TEST_F(StreamHandleTest, WrittenStreamIsWhatGetfattrPrints) {
  const std::shared_ptr<SyncHandle> stream = Stream("note");
  ASSERT_TRUE(stream->Open(1));
  EXPECT_EQ(stream->Write("hello ", 6), 6u);
  EXPECT_EQ(stream->Write("world", 5), 5u);
  EXPECT_EQ(GetStream("note"), "<none>") << "nothing is written before the flush";
  stream->Close();
  EXPECT_FALSE(stream->GetLastError().IsError());
  EXPECT_EQ(GetStream("note"), "hello world");
  EXPECT_EQ(ReadFileText(file_), "file content") << "the file's data stays";
}

// Modes 1 and 4 accept a missing attribute, while 0, 3, 5 and 6 fail with ENODATA. Writing starts
// at 0 in modes 1 and 5, so "xy" over "abcd" gives "xycd"; in mode 4 it starts at the end, giving
// "abcdef". An attribute with an empty value counts as missing in mode 0, yet is left in place.
TEST_F(StreamHandleTest, OpenCases) {
  struct Case {
    const char* name;
    const char* stored;  // null: no attribute
    int32_t mode;
    bool opens;
    int error;
    uint64_t size;
    const char* write;     // written after the open, when it opened
    const char* expected;  // the attribute after the close; null: none
  };
  const Case cases[] = {
      {"missing, mode 0", nullptr, 0, false, ENODATA, 0, "", nullptr},
      {"missing, mode 3", nullptr, 3, false, ENODATA, 0, "", nullptr},
      {"missing, mode 5", nullptr, 5, false, ENODATA, 0, "", nullptr},
      {"missing, mode 6", nullptr, 6, false, ENODATA, 0, "", nullptr},
      {"missing, mode 1", nullptr, 1, true, 0, 0, "abc", "abc"},
      {"missing, mode 1, no write", nullptr, 1, true, 0, 0, "", nullptr},
      {"missing, mode 4", nullptr, 4, true, 0, 0, "abc", "abc"},
      {"empty, mode 0", "", 0, false, ENODATA, 0, "", ""},
      {"existing, mode 0", "abcd", 0, true, 0, 4, "", "abcd"},
      {"existing, mode 0 does not write", "abcd", 0, true, 0, 4, "xy", "abcd"},
      {"existing, mode 1 overwrites", "abcd", 1, true, 0, 4, "xy", "xycd"},
      {"existing, mode 4 appends", "abcd", 4, true, 0, 4, "ef", "abcdef"},
      {"existing, mode 5", "abcd", 5, true, 0, 4, "x", "xbcd"},
      {"existing, mode 2 replaces", "abcd", 2, true, 0, 0, "xy", "xy"},
      {"existing, mode 2 without a write", "abcd", 2, true, 0, 0, "", nullptr},
  };
  for (const Case& c : cases) {
    // Each row starts without the attribute, whatever the row before left. The result is not
    // checked, as there may be nothing to remove.
    RemoveExtendedAttribute(file_.c_str(), "note");
    if (c.stored != nullptr) SetStream("note", c.stored);
    const std::shared_ptr<SyncHandle> stream = Stream("note");
    EXPECT_EQ(stream->Open(c.mode), c.opens) << c.name;
    EXPECT_EQ(stream->IsOpen(), c.opens) << c.name;
    EXPECT_EQ(stream->GetLastError().system_error, c.error) << c.name;
    if (c.opens) {
      EXPECT_EQ(stream->GetSize(nullptr), c.size) << c.name;
      // Mode 2 drops the old value at the open, not at the close, so a row that writes nothing
      // ends with no attribute.
      if (c.mode == 2) {
        EXPECT_EQ(GetStream("note"), "<none>") << "removed at the open";
      }
      // An empty text makes a write of zero bytes, which does not count as a change: in mode 1 on
      // a missing attribute none is created.
      stream->Write(c.write, static_cast<uint32_t>(strlen(c.write)));
    }
    stream->Close();
    EXPECT_EQ(GetStream("note"), c.expected != nullptr ? c.expected : "<none>") << c.name;
  }
}

TEST_F(StreamHandleTest, ReadAndWriteCases) {
  SetStream("note", "abcd");
  const std::shared_ptr<SyncHandle> stream = Stream("note");
  ASSERT_TRUE(stream->Open(5));
  char buffer[16] = {};
  EXPECT_EQ(stream->Read(buffer, 16), 4u);
  EXPECT_EQ(stream->Read(buffer, 16), 0u) << "at the end";
  ASSERT_TRUE(stream->Seek(10));
  EXPECT_EQ(stream->Read(buffer, 16), 0u) << "beyond the end";
  // Writing at 10 in a 4-byte value fills bytes 4 to 9 with zeros and ends at 13, the new size and
  // position.
  EXPECT_EQ(stream->Write("xyz", 3), 3u);
  EXPECT_EQ(stream->GetSize(nullptr), 13u);
  IOResult result;
  // Reading from offset 2 gives 13 - 2 = 11 bytes: "cd", six zeros and "xyz". The expected string
  // needs its explicit length because of the zeros.
  EXPECT_EQ(stream->ReadAsync(buffer, 16, 2, &result), 11u);
  EXPECT_EQ(result.count, 11u);
  EXPECT_EQ(std::string(buffer, 11), std::string("cd\0\0\0\0\0\0xyz", 11));
  EXPECT_EQ(stream->WriteAsync("AB", 2, 0, &result), 2u);
  EXPECT_EQ(stream->Write("!", 1), 1u) << "the positioned write left the position";
  EXPECT_EQ(stream->Write("", 0), 0u);
  // A value no attribute can hold is refused whole.
  EXPECT_EQ(stream->WriteAsync("x", 1, kMaxExtendedAttributeValue, &result), 0u);
  // The "!" went to offset 13 and made the size 14, so this adds one zero byte at the end, seen
  // below as the last of the five bytes from offset 10.
  EXPECT_TRUE(stream->SetSize(15, nullptr));
  stream->Close();
  EXPECT_EQ(GetStream("note").size(), 15u);
  EXPECT_EQ(GetStream("note").substr(0, 4), "ABcd");
  EXPECT_EQ(GetStream("note").substr(10, 5), std::string("xyz!\0", 5));

  // Opened for reading: no size change, no write.
  ASSERT_TRUE(stream->Open(0));
  ErrorInfo err;
  EXPECT_FALSE(stream->SetSize(1, &err));
  EXPECT_EQ(err.system_error, EBADF);
  EXPECT_EQ(stream->GetSize(nullptr), 15u);
  EXPECT_EQ(stream->Write("x", 1), 0u);
  EXPECT_EQ(stream->WriteAsync("x", 1, 0, nullptr), 0u);
  stream->Close();
  EXPECT_EQ(GetStream("note").size(), 15u);
}

TEST_F(StreamHandleTest, FlushWritesOnlyAChangedValue) {
  const std::shared_ptr<SyncHandle> stream = Stream("note");
  ErrorInfo err;
  // A handle that was never opened has nothing to flush and says so with EBADF.
  EXPECT_FALSE(stream->Flush(&err));
  EXPECT_EQ(err.system_error, EBADF);
  ASSERT_TRUE(stream->Open(1));
  stream->Write("one", 3);
  EXPECT_TRUE(stream->Flush(nullptr));
  EXPECT_EQ(GetStream("note"), "one");
  // Changed from outside: a second flush without a write leaves it.
  SetStream("note", "outside");
  EXPECT_TRUE(stream->Flush(nullptr));
  stream->Close();
  EXPECT_EQ(GetStream("note"), "outside");

  // Cut to nothing: the stream stays, empty.
  ASSERT_TRUE(stream->Open(5));
  ASSERT_TRUE(stream->SetSize(0, nullptr));
  stream->Close();
  EXPECT_EQ(GetStream("note"), "");
}

TEST_F(StreamHandleTest, AFailedWriteBackIsReportedAndKeptForTheNextFlush) {
  const std::shared_ptr<SyncHandle> stream = Stream("note");
  ASSERT_TRUE(stream->Open(1));
  stream->Write("kept", 4);
  std::filesystem::remove(file_);
  ErrorInfo err;
  EXPECT_FALSE(stream->Flush(&err));
  EXPECT_EQ(err.system_error, ENOENT);
  EXPECT_EQ(stream->GetLastError().system_error, ENOENT);
  // The new file has the same path but no attribute, so "kept" can only come from the value the
  // handle still holds. It also shows that the flush finds the file by path.
  folder_.Write("a.txt", "again");
  EXPECT_TRUE(stream->Flush(nullptr)) << "still to be written";
  EXPECT_EQ(GetStream("note"), "kept");

  // The close reports what it could not write.
  ASSERT_TRUE(stream->Open(1));
  stream->Write("lost", 4);
  std::filesystem::remove(file_);
  // The handle ends up closed even though the value could not be stored, so the last error is
  // where the loss shows.
  stream->Close();
  EXPECT_FALSE(stream->IsOpen());
  EXPECT_EQ(stream->GetLastError().system_error, ENOENT);
}

// Size and deletion work on a handle that is not open; they act on the stored attribute.
TEST_F(StreamHandleTest, DeleteAndSize) {
  const std::shared_ptr<SyncHandle> stream = Stream("note");
  IOResult result;
  EXPECT_EQ(stream->GetSize(&result), 0u);
  EXPECT_EQ(result.error.system_error, ENODATA);
  ErrorInfo err;
  EXPECT_FALSE(stream->Delete(false, &err));
  EXPECT_EQ(err.system_error, ENODATA);
  EXPECT_EQ(stream->GetLastError().system_error, ENODATA);

  SetStream("note", "xyz");
  // Reset so that the ENODATA from the first call cannot be taken for an error of the next one.
  result = IOResult();
  EXPECT_EQ(stream->GetSize(&result), 3u);
  EXPECT_FALSE(result.error.IsError());
  EXPECT_TRUE(stream->Delete(true, &err));
  // err still held ENODATA from the failed deletion, so 0 here shows that success overwrites it.
  EXPECT_EQ(err.system_error, 0);
  EXPECT_EQ(stream->GetLastError().system_error, 0);
  EXPECT_EQ(GetStream("note"), "<none>");
}

// The type says how the source path is read: 1 as a file, 5 as a file followed by a stream name.
// The copy runs on a closed handle and leaves it closed. A failed copy still loses the target's
// old value, while an empty source leaves an empty attribute.
TEST_F(StreamHandleTest, CopyFromAFileOrAStream) {
  SetStream("source", "from a stream");
  folder_.Write("empty", "");
  struct Case {
    const char* name;
    std::string source;
    int32_t type;
    bool copied;
    const char* expected;
  };
  const Case cases[] = {
      {"a file", file_, 1, true, "file content"},
      {"a stream", file_ + "/source", 5, true, "from a stream"},
      {"an empty file", folder_ / "empty", 1, true, ""},
      {"a missing file", folder_ / "missing", 1, false, "<none>"},
      {"a missing stream", file_ + "/missing", 5, false, "<none>"},
  };
  for (const Case& c : cases) {
    SetStream("target", "old");
    const std::shared_ptr<SyncHandle> stream = Stream("target");
    EXPECT_EQ(stream->CopyFrom(c.source, c.type, 0), c.copied) << c.name;
    EXPECT_FALSE(stream->IsOpen()) << c.name;
    EXPECT_EQ(GetStream("target"), c.expected) << c.name;
  }
}

TEST_F(StreamHandleTest, NamesTheSystemCannotTakeAreRefused) {
  // The names are added with Append because FromString would split "a/b" at the slash into two
  // parts.
  PathVector slash = PathVector::FromString(file_, '/');
  slash.Append("a/b");
  PathVector nul = PathVector::FromString(file_, '/');
  nul.Append(std::string_view("a\0b", 3));
  PathVector longest = PathVector::FromString(file_, '/');
  longest.Append(std::string(kMaxExtendedAttributeName, 'n'));
  PathVector tooLong = PathVector::FromString(file_, '/');
  tooLong.Append(std::string(kMaxExtendedAttributeName + 1, 'n'));
  struct Case {
    const char* name;
    // Refers to the paths above, which must outlive the table.
    const PathVector& path;
    int error;
  };
  const Case cases[] = {
      {"slash", slash, EINVAL},
      {"nul", nul, EINVAL},
      {"longest", longest, 0},
      {"too long", tooLong, ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    StreamHandle stream(c.path);
    EXPECT_EQ(stream.Open(1), c.error == 0) << c.name;
    EXPECT_EQ(stream.GetLastError().system_error, c.error) << c.name;
    // Also tried on the handles whose open was refused; the getfattr dump after the loop shows
    // that nothing got through.
    stream.Write("v", 1);
    stream.Close();
    // For the longest name the close has just stored "v", so this deletion succeeds and leaves the
    // file without attributes for that final dump.
    EXPECT_EQ(stream.Delete(false, nullptr), c.error == 0) << c.name;
    EXPECT_EQ(stream.GetLastError().system_error, c.error) << c.name;
  }
  EXPECT_EQ(RunTool({"getfattr", "-d", file_}).output, "") << "nothing written anywhere";
}

TEST_F(StreamHandleTest, TimesBelongToTheFile) {
  ASSERT_EQ(RunTool({"touch", "-m", "-d", "@1000000000", file_}).exitCode, 0);
  const std::shared_ptr<SyncHandle> stream = Stream("note");
  ASSERT_TRUE(stream->Open(1));
  // Reports success but leaves the file's modification time, which stat prints as %Y, at the value
  // touch gave it.
  EXPECT_TRUE(stream->SetFileTimes(1500000000, nullptr));
  stream->Close();
  EXPECT_EQ(RunTool({"stat", "-c", "%Y", file_}).output, "1000000000\n");
}

}  // namespace
