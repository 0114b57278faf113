// The whole-file read of a direct torrent: exactly the file's size comes
// back, however the file changed on disk, with the torrent information and
// the file hash of the bytes read when asked for.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncSecret.h"
#include "fs/DiskBuffer.h"
#include "support/LogCapture.h"
#include "torrent/DirectTorrent.h"
#include "torrent/ReadFileJob.h"
#include "torrent/TorrentEngineFixture.h"

namespace {

// Runs one read job at a time through a real torrent and disk queue and gathers what its callback
// delivers.
class ReadFileJobTest : public TorrentEngineFixture {
 protected:
  struct Outcome {
    bool done = false;
    ErrorInfo error;
    std::shared_ptr<DiskBuffer> data;
    SyncFileInfo info;
    ByteVector metadata;
    ByteVector hash;
  };

  // Reads path as a direct torrent of a size-byte file in 1000-byte pieces
  // would.
  Outcome Read(const std::string& path, uint64_t size, bool computeHashes) {
    // The torrent has to be configured and given its disk pools before the job is queued. It is
    // held here for the whole read because the job gets a plain pointer to it.
    auto torrent = std::make_shared<DirectTorrent>(nullptr);
    DirectTorrent::Args args;
    args.full_path = path;
    args.file_size = size;
    args.piece_size = 1000;
    args.run_context = std::make_shared<RunContext>();
    args.folder_key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
    torrent->Configure(std::move(args));
    torrent->SetDiskPools(disk_, driveId_, static_cast<int32_t>(diskQueue_));
    Outcome outcome;
    EXPECT_TRUE(torrent->QueueDiskJob(
        std::make_unique<ReadFileJob>(
            torrent.get(), computeHashes, path, size,
            [&outcome](const ErrorInfo& error, std::shared_ptr<DiskBuffer> data,
                       const SyncFileInfo& info, ByteVector&& metadata, ByteVector&& hash) {
              outcome = {true, error, std::move(data), info, std::move(metadata), std::move(hash)};
            }),
        false));
    // Waiting for the callback alone is not enough: the torrent may be released once its I/O
    // references are back to zero. The callback also writes into the local outcome, which must
    // still exist when it runs.
    EXPECT_TRUE(Pump([&] { return outcome.done && torrent->GetIoRefs() == 0; }));
    return outcome;
  }

  static std::string Bytes(size_t size) {
    std::string bytes(size, '\0');
    // The pattern repeats every 256 bytes, which does not divide 1000, so pieces start
    // differently: byte 0 is 7 and byte 1000 is 191. Pieces that were swapped or read from the
    // wrong offset would not compare equal.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    return bytes;
  }
};

TEST_F(ReadFileJobTest, ExactlyTheFilesSizeComesBackOrTheReadFails) {
  const struct {
    const char* name;
    size_t onDisk;  // SIZE_MAX: no file
    uint64_t size;
    int64_t syncError;
    int systemError;
  } cases[] = {
      {"the file as the torrent knows it", 2500, 2500, 0, 0},
      {"an empty file", 0, 0, 0, 0},
      {"one page exactly", 4096, 4096, 0, 0},
      {"a file that grew", 3100, 3000, 0, 0},
      {"a file that shrank", 2999, 3000, SE_FS_FILE_CHANGED, 0},
      {"a file that went away", SIZE_MAX, 3000, 0, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogCategory::kFiles);
    const std::string content = Bytes(c.onDisk == SIZE_MAX ? 0 : c.onDisk);
    const std::string path = folder_ / "direct.bin";
    // The cases share one path, so the file left by the case before has to be removed for the
    // missing-file case.
    if (c.onDisk != SIZE_MAX) {
      folder_.Write("direct.bin", content);
    } else {
      ::unlink(path.c_str());
    }
    const Outcome outcome = Read(path, c.size, false);
    EXPECT_EQ(static_cast<int64_t>(outcome.error.sync_error), c.syncError);
    EXPECT_EQ(outcome.error.system_error, c.systemError);
    const bool failed = c.syncError != 0 || c.systemError != 0;
    // An empty file still yields a buffer, of size 0; a null pointer means failure.
    EXPECT_EQ(outcome.data == nullptr, failed);
    if (!failed) {
      ASSERT_EQ(outcome.data->Size(), c.size);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(outcome.data->Data()), c.size),
                content.substr(0, c.size));
      // The disk information of the file read.
      EXPECT_EQ(outcome.info.GetSize(), static_cast<int64_t>(c.onDisk));
    }
    // The two log lines tell the failures apart: a short file opens and then fails to read, a
    // missing one fails to open.
    EXPECT_EQ(log.Contains("ReadFileJob: unable to read from file \"" + path + "\""),
              c.syncError != 0);
    EXPECT_EQ(log.Contains("unable to open file \"" + path + "\""), c.systemError != 0);
    if (c.syncError != 0) {
      // Even a failed read reports the size found on disk, 2999 here, and not the 3000 the torrent
      // expected.
      EXPECT_EQ(outcome.info.GetSize(), static_cast<int64_t>(c.onDisk)) << "fresh information";
    }
    EXPECT_TRUE(outcome.metadata.empty());
    EXPECT_TRUE(outcome.hash.empty());
  }
}

// The file hash is the digest of the piece digests of the bytes read, the
// information lists those digests under the file's length.
TEST_F(ReadFileJobTest, TheHashesAreThoseOfTheBytesRead) {
  const std::string content = Bytes(2500);
  const std::string path = folder_.Write("direct.bin", content);
  const Outcome outcome = Read(path, content.size(), true);
  ASSERT_FALSE(outcome.error.IsError()) << outcome.error.ToString();
  std::string digests;
  // 2500 bytes give pieces of 1000, 1000 and 500, as substr cuts the last one at the end of the
  // content.
  for (size_t at = 0; at < content.size(); at += 1000) {
    const ByteVector digest = Sha1(content.substr(at, 1000));
    digests.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  EXPECT_EQ(outcome.hash, Sha1(digests));
  // Built with an explicit length because the raw digests inside may contain zero bytes.
  const std::string info(reinterpret_cast<const char*>(outcome.metadata.data()),
                         outcome.metadata.size());
  EXPECT_NE(info.find("6:lengthi2500e"), std::string::npos) << info;
  EXPECT_NE(info.find("12:piece lengthi1000e"), std::string::npos);
  // Three SHA-1 digests of 20 bytes each make the 60 in the prefix, and they must follow in file
  // order.
  EXPECT_NE(info.find("6:pieces60:" + digests), std::string::npos);
}

}  // namespace
