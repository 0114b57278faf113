// FileData and MemoryData: what the zip reader and localisation rely on.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/TempFolder.h"
#include "util/FileData.h"
#include "util/MemoryData.h"

namespace {

std::string Contents(const DataContainer& data) {
  return std::string(reinterpret_cast<const char*>(data.Data()), data.Size());
}

TEST(FileData, ReadsTheWholeFile) {
  TempFolder folder;
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  const FileData data(folder.Write("archive.bin", bytes));
  EXPECT_EQ(data.Failed(), 0);
  EXPECT_EQ(data.Size(), bytes.size());
  EXPECT_EQ(Contents(data), bytes);
}

TEST(FileData, EmptyFileIsLoadedWithoutBytes) {
  TempFolder folder;
  const FileData data(folder.Write("empty", ""));
  EXPECT_EQ(data.Failed(), 0);
  EXPECT_EQ(data.Data(), nullptr);
  EXPECT_EQ(data.Size(), 0u);
}

TEST(FileData, UnreadablePathsFailWithTwo) {
  TempFolder folder;
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
  // A missing file, a folder and a FIFO (which must not block the reader).
  for (const std::string& path : {folder / "missing", folder.Path(), folder / "fifo"}) {
    SCOPED_TRACE(path);
    const FileData data(path);
    EXPECT_EQ(data.Failed(), FileData::kUnreadable);
    EXPECT_EQ(data.Data(), nullptr);
    EXPECT_EQ(data.Size(), 0u);
  }
}

// The bytes are counted in 32 bits downstream: a file of 4 GiB or more must
// fail rather than load as its size modulo 4 GiB.
TEST(FileData, FilesOfFourGiBOrMoreFailCleanly) {
  TempFolder folder;
  const std::string path = folder.Write("huge", "");
  for (const uint64_t size : {uint64_t{1} << 32, (uint64_t{1} << 32) + 5}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);  // sparse: no disk used
    const FileData data(path);
    EXPECT_EQ(data.Failed(), FileData::kUnreadable);
    EXPECT_EQ(data.Data(), nullptr);
    EXPECT_EQ(data.Size(), 0u);
  }
}

TEST(FileData, TakesBytesOverAndReleasesThem) {
  const std::string text = "language archive";
  FileData data(ByteVector(text.data(), text.size()));
  EXPECT_EQ(data.Failed(), 0);
  EXPECT_EQ(Contents(data), text);
  data.Release();
  EXPECT_EQ(data.Size(), 0u);
  EXPECT_EQ(data.Data(), nullptr);
  EXPECT_EQ(data.Failed(), 0);

  const FileData empty{ByteVector()};
  EXPECT_EQ(empty.Failed(), FileData::kEmptyBytes);
  EXPECT_EQ(empty.Data(), nullptr);
}

TEST(MemoryData, GivesBackItsBlock) {
  static const char kBlock[] = "compiled-in archive";
  MemoryData data(kBlock, sizeof(kBlock));
  EXPECT_EQ(data.Data(), reinterpret_cast<const uint8_t*>(kBlock));
  EXPECT_EQ(data.Size(), sizeof(kBlock));
  data.Release();
  EXPECT_EQ(data.Data(), reinterpret_cast<const uint8_t*>(kBlock));
  EXPECT_EQ(data.Failed(), 0);
}

}  // namespace
