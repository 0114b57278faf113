// Archives of one entry, checked with Info-ZIP's unzip and read back.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/MemoryData.h"
#include "util/ZipArchiveReader.h"
#include "util/ZipWriter.h"

namespace {

// What unzip says of the archive: it tests clean, and holds exactly one entry
// of that name and contents.
void ExpectSingleEntry(const std::string& archive, const std::string& name,
                       const std::string& contents) {
  EXPECT_EQ(RunTool({"unzip", "-t", "-q", archive}).exitCode, 0);
  EXPECT_EQ(RunTool({"unzip", "-Z1", archive}).output, name + "\n");
  const ToolResult extracted = RunTool({"unzip", "-p", archive, name});
  EXPECT_EQ(extracted.exitCode, 0);
  EXPECT_TRUE(extracted.output == contents);

  const std::string bytes = ReadFileText(archive);
  ZipArchiveReader reader;
  reader.Open(std::make_shared<MemoryData>(bytes.data(), bytes.size()));
  ByteVector read;
  EXPECT_TRUE(reader.ReadFile(name, read));
  EXPECT_TRUE(std::string(read.begin(), read.end()) == contents);

  struct stat status;
  ASSERT_EQ(stat(archive.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

std::string LogLike(size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += "[2024-01-01 00:00:00.000] SF[folder] line " + std::to_string(line) + "\n";
  }
  text.resize(size);
  return text;
}

TEST(ZipWriter, PacksAFileUnderItsLastPathComponent) {
  TempFolder folder;
  for (const size_t size : {size_t{0}, size_t{100}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string contents = LogLike(size);
    const std::string source = folder.Write("storage/sync.log", contents);
    const std::string archive = folder / "sync.log.zip";
    ASSERT_TRUE(ZipFileToFile(source, archive));
    ExpectSingleEntry(archive, "sync.log", contents);
  }
}

TEST(ZipWriter, PacksBytesUnderTheGivenName) {
  TempFolder folder;
  const std::string contents = LogLike(300000);
  const std::string archive = folder / "feedback.zip";
  ASSERT_TRUE(ZipBufferToFile(ByteVector(contents.data(), contents.size()), "report/feedback.txt",
                              archive));
  ExpectSingleEntry(archive, "report/feedback.txt", contents);
}

TEST(ZipWriter, ReplacesWhatIsAtTheArchivePath) {
  TempFolder folder;
  const std::string contents = "rotated log";
  const ByteVector bytes(contents.data(), contents.size());

  const std::string archive = folder.Write("old.zip", std::string(100000, 'x'));
  ASSERT_EQ(chmod(archive.c_str(), 0644), 0);
  ASSERT_TRUE(ZipBufferToFile(bytes, "sync.log", archive));
  ExpectSingleEntry(archive, "sync.log", contents);

  // A link at the path is replaced, not written through.
  const std::string target = folder.Write("target", "keep me");
  const std::string link = folder / "link.zip";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(ZipBufferToFile(bytes, "sync.log", link));
  ExpectSingleEntry(link, "sync.log", contents);
  EXPECT_EQ(ReadFileText(target), "keep me");
}

TEST(ZipWriter, FailuresLeaveNoArchive) {
  TempFolder folder;
  const std::string archive = folder / "out.zip";
  EXPECT_FALSE(ZipFileToFile(folder / "missing.log", archive));
  EXPECT_FALSE(std::filesystem::exists(archive));
  EXPECT_FALSE(ZipFileToFile(folder.Path(), archive));  // a folder is no source
  EXPECT_FALSE(std::filesystem::exists(archive));

  const std::string source = folder.Write("sync.log", "text");
  EXPECT_FALSE(ZipFileToFile(source, folder / "no-such-folder/out.zip"));
  EXPECT_FALSE(ZipBufferToFile(ByteVector("x", 1), "x", folder / "no-such-folder/out.zip"));
}

}  // namespace
