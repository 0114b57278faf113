/*
 * Drives the post-download job for a file's named stream through a table of cases and checks what
 * it leaves behind. Each case builds a fresh folder, puts the owner file on disk and in the tree,
 * adds a stream entry with a prepared download file, and runs the job on both. The set-up order
 * matters: the owner's disk version is recorded before any edit, and the log capture starts just
 * before the job. Afterwards the disk, the log and the entry must agree on one outcome: extended
 * attribute, storage file or failure.
 */
#include "fs/jobs/FixSuffixOnStreamJob.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/CoreLock.h"
#include "core/TransferSettings.h"
#include "fs/FSProbes.h"
#include "support/LogCapture.h"
#include "support/PostDownloadFolder.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "torrent/BaseTorrentFile.h"
#include "util/string/HexText.h"

namespace {

// The value of the file's stream as getfattr prints it; "<none>" when absent.
std::string StreamValue(const std::string& file, const std::string& name) {
  const ToolResult result =
      RunTool({"getfattr", "--only-values", "--absolute-names", "-n", "user." + name, file});
  // The output is compared whole with the stream's content, so a failed getfattr needs a marker
  // that no case uses as content.
  return result.exitCode == 0 ? result.output : "<none>";
}

// The smallest value, in steps from 1 KiB to past the kernel's limit of 64
// KiB, that the file system holding folder refuses as an extended attribute:
// ext4 takes about a block, tmpfs up to the limit.
size_t SmallestRefusedAttribute(const std::string& folder) {
  const std::string probe = folder + "/attribute-probe";
  EXPECT_TRUE(WriteFileText(probe, ""));
  size_t size = 1024;
  // Sizes double: 1024, 2048, 4096 and so on to 65536. A file system that refuses 4096 bytes ends
  // the loop with size 4096.
  for (; size <= 65536; size *= 2) {
    const std::string value(size, 'p');
    if (setxattr(probe.c_str(), "user.probe", value.data(), value.size(), 0) != 0) break;
  }
  // The probe sits in the folder under test, so it must not stay there for the job to run beside.
  std::filesystem::remove(probe);
  // When 65536 bytes are still accepted, the loop leaves size at 131072; one byte past the
  // kernel's limit is then enough to be refused.
  return size > 65536 ? 65537 : size;
}

// "f" holds "owner bytes" as the tree recorded it; its stream "note" was
// downloaded into its download file. Each case reads the disk back: the
// real stream, the Streams storage file named by the stream's hash, the
// download file, the entry's marks and the post-download result.
TEST(FixSuffixOnStreamJobTest, TheStreamLandsOnItsFileOrInTheStreamsStorage) {
  // Result 0 does not imply that the download is kept: the edited owner's case drops it, while the
  // cases with no hash or no service folder leave it in place. The last member defaults to false,
  // so only the row that needs it names it.
  const struct {
    const char* name;
    const char* syncAttributes;
    size_t size;  // of the stream's content; 0: the least the folder's file system refuses
    bool hashed;
    bool ownerEdited;
    bool realStream;    // getfattr finds the content
    bool storedAsFile;  // <prefs>/Streams/<HH>/<HASH> holds it
    bool downloadLeft;
    int result;
    const char* logged;
    bool noServiceFolder = false;
  } cases[] = {
      {"a real stream", "true", 12, true, false, true, false, false, 1, "CopyFrom:"},
      {"streams kept as files", "false", 12, true, false, false, true, false, 1, "storing stream"},
      {"too large for the file system's attributes", "true", 0, true, false, false, true, false, 1,
       "storing stream"},
      {"an owner edited meanwhile loses nothing", "true", 12, true, true, false, false, false, 0,
       "changed while downloading stream"},
      {"no hash to store it under", "false", 12, false, false, false, false, true, 0,
       "has no hash"},
      {"no service folder to store it in", "false", 12, true, false, false, false, true, 0,
       "no service folder, won't store stream", true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    PostDownloadFolder folder;
    folder.Fixture().Set(TransferSettings::kSyncExtendedAttributes, test.syncAttributes);
    const std::string ownerPath = folder.Path("f");
    ASSERT_TRUE(WriteFileText(ownerPath, "owner bytes"));
    SyncFileEntry* owner = folder.AddFile("f", "owner bytes");
    folder.RecordDiskVersion(owner);
    if (test.ownerEdited) {
      // The edit follows RecordDiskVersion, so the file differs from its record in length, 24
      // bytes against 11.
      ASSERT_TRUE(WriteFileText(ownerPath, "owner bytes, edited here"));
      // UTIME_OMIT leaves the access time alone; the modification time is set explicitly so that
      // it does not depend on the clock.
      struct timespec times[2] = {{0, UTIME_OMIT}, {PostDownloadFolder::kMTime + 100, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, ownerPath.c_str(), times, 0), 0);
    }
    const std::string content(
        test.size != 0 ? test.size : SmallestRefusedAttribute(folder.Path(".sync")), 's');
    SyncFileEntry* stream = nullptr;
    std::string hashHex;
    folder.OnCore([&](SyncFilesController& c) {
      const ScopedCoreLock lock;
      c.GetShare().probes = std::make_shared<FSProbesController>();
      // The answer about stream support is preset, so the attribute setting and the content's size
      // decide between the cases.
      c.GetShare().probes->Set(FSProbesController::kAlternateDataStreams, 1);
      const ByteVector hash =
          test.hashed ? ByteVector("\xAB\x01stream-hash-bytes-", 20) : ByteVector();
      hashHex = UpperHex(hash.data(), hash.size());
      const SyncFileEntry detached(c.GetShare(), PathVector::FromString("f/note", '/'), hash, 1,
                                   content.size(), SyncFileEntry::kTypeStream);
      stream = c.GetTree().InsertEntryCopy(detached);
      ASSERT_NE(stream, nullptr);
      stream->SetOTime(6);
      // Starts at one piece so that the later check for 0 proves that a failed job reset it.
      stream->SetHavePieces(1);
      if (test.noServiceFolder) c.GetShare().serviceFolderPath.clear();
    });
    const std::string suffix = folder.DownloadPath(stream);
    ASSERT_TRUE(WriteFileText(suffix, content));

    LogCapture log(0xFFFFFFFF);
    folder.Run(std::make_unique<FixSuffixOnStreamJob>(stream, &folder.Fixture().Controller(),
                                                      std::nullopt),
               folder.MakeTorrent(stream, BaseTorrentFile::kKindFile, suffix));

    EXPECT_TRUE(log.Contains(test.logged)) << test.logged;
    EXPECT_TRUE(log.Contains("Finished post-download-work for entry \"" + ownerPath +
                             "/note\", result: " + std::to_string(test.result)));
    EXPECT_EQ(StreamValue(ownerPath, "note"), test.realStream ? content : "<none>");
    // The first two hex digits name the subfolder: a hash starting AB01 is looked for under
    // Streams/AB/.
    const std::string stored = folder.Path(".sync/Streams/" + hashHex.substr(0, 2) + "/" + hashHex);
    if (test.storedAsFile) {
      EXPECT_EQ(ReadFileText(stored), content);
    } else if (test.hashed) {
      EXPECT_FALSE(std::filesystem::exists(stored));
    } else {
      // Without a hash there is no file name to look for, so the whole storage must be absent or
      // empty.
      EXPECT_FALSE(std::filesystem::exists(folder.Path(".sync/Streams")) &&
                   !std::filesystem::is_empty(folder.Path(".sync/Streams")))
          << "nothing was renamed into the Streams storage";
    }
    if (test.noServiceFolder) {
      // With an empty service folder path, plain joining would give a path starting at the root
      // directory.
      EXPECT_FALSE(std::filesystem::exists("/Streams/" + hashHex.substr(0, 2) + "/" + hashHex))
          << "stored at the machine's root";
    }
    EXPECT_EQ(std::filesystem::exists(suffix), test.downloadLeft);
    // The first 11 characters are the same in the original and the edited text, so one check
    // covers every case.
    EXPECT_EQ(ReadFileText(ownerPath).substr(0, 11), "owner bytes");
    bool inFile = false;
    uint32_t pieces = 0;
    // The entry belongs to the controller's tree, so its marks are read through OnCore, as they
    // were set.
    folder.OnCore([&](SyncFilesController&) {
      inFile = stream->HasFlag(1, SyncFileEntry::kStreamInFile);
      pieces = stream->GetHavePieces();
    });
    EXPECT_EQ(inFile, test.storedAsFile);
    if (test.result == 0) {
      EXPECT_EQ(pieces, 0u) << "the stream counts as not downloaded";
    }
  }
}

}  // namespace
