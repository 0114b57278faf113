// The job that ends a file's indexing: the piece hashes a torrent collected
// become the torrent information and the file hash, equal to what python3
// computes from the file, and the file's disk information is read back; a
// file that cannot be opened ends the job with the open's error.

#include <cerrno>

#include "core/CoreLock.h"
#include "fs/SyncFileEntry.h"
#include "fs/TorrentHasher.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/Handle.h"
#include "support/FakeFilesController.h"
#include "support/HexBytes.h"
#include "support/RunTool.h"
#include "torrent/CompleteIndexingJob.h"
#include "torrent/TorrentEngineFixture.h"

namespace {

// The info dictionary and the file hash of path in pieces of the size
// given, as hex, one per line.
const char kIndexingReference[] = R"(
import hashlib, struct, sys, zlib
path, size = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
pieces = [data[i:i + size] for i in range(0, len(data), size)]
digests = b"".join(hashlib.sha1(p).digest() for p in pieces)
def rollsum(p):
    s1 = s2 = 0
    for b in p:
        s1 = (s1 + b + 31) & 0xFFFFFFFF
        s2 = (s2 + s1) & 0xFFFFFFFF
    return ((s2 & 0xFFFF) << 16) | (s1 & 0xFFFF)
rp = b"".join(struct.pack(">I", rollsum(p)) for p in pieces)
def s(b): return str(len(b)).encode() + b":" + b
info = (b"d4:infod6:lengthi%de12:piece lengthi%de6:pieces" % (len(data), size) + s(digests) +
        b"2:rp" + s(rp) + b"ee")
print(info.hex())
print(hashlib.sha1(digests).hexdigest())
)";

class CompleteIndexingJobTest : public TorrentEngineFixture {
 protected:
  struct Outcome {
    bool done = false;
    SyncFileInfo info;
    ErrorInfo error;
    ByteVector metadata;
    ByteVector hash;
  };

  // Hashes content's pieces into a hasher and runs the job on torrent.
  Outcome Run(TorrentFile& torrent, const std::string& content, uint64_t pieceSize) {
    auto hasher = std::make_shared<TorrentHasher>();
    EXPECT_TRUE(hasher->Init(Sha1Provider::Instance(), content.size(), pieceSize, true));
    uint64_t hashed = 0;
    EXPECT_TRUE(hasher->HashRange(reinterpret_cast<const uint8_t*>(content.data()), content.size(),
                                  0, &hashed));
    Outcome outcome;
    EXPECT_TRUE(torrent.QueueDiskJob(
        std::make_unique<CompleteIndexingJob>(
            &torrent, kOriginalFile, hasher,
            [&outcome](const SyncFileInfo& info, const ErrorInfo& error, ByteVector&& metadata,
                       ByteVector&& hash) {
              outcome = {true, info, error, std::move(metadata), std::move(hash)};
            }),
        false));
    EXPECT_TRUE(Pump([&] { return outcome.done && torrent.GetIoRefs() == 0; }));
    return outcome;
  }
};

TEST_F(CompleteIndexingJobTest, TheCollectedHashesBecomeInfoAndFileHashAsPython3Computes) {
  for (const uint64_t size : {uint64_t{10000}, uint64_t{3000}, uint64_t{1}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 7);
    const std::string path = folder_.Write("file.bin", content);
    TorrentFile& torrent = Make(content.size(), 1000);
    const Outcome outcome = Run(torrent, content, 1000);
    EXPECT_FALSE(outcome.error.IsError()) << outcome.error.ToString();
    const ToolResult reference = RunTool({"python3", "-c", kIndexingReference, path, "1000"});
    ASSERT_EQ(reference.exitCode, 0);
    const size_t newline = reference.output.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(outcome.metadata, HexBytes(reference.output.substr(0, newline)));
    EXPECT_EQ(outcome.hash, HexBytes(reference.output.substr(newline + 1, 40)));
    // The disk information read back through the open handle.
    EXPECT_TRUE(outcome.info.Exists());
    EXPECT_EQ(outcome.info.GetSize(), static_cast<int64_t>(content.size()));
    Destroy();
  }
}

TEST_F(CompleteIndexingJobTest, AFileThatCannotBeOpenedEndsTheJobWithTheOpensError) {
  LogCapture log(LogCategory::kFiles);
  TorrentFile& torrent = Make(5000, 1000);
  const Outcome outcome = Run(torrent, std::string(5000, 'x'), 1000);
  EXPECT_EQ(outcome.error.system_error, ENOENT);
  EXPECT_FALSE(outcome.info.HasPath());
  EXPECT_FALSE(outcome.hash.empty()) << "the hashes are built before the file is looked at";
  EXPECT_TRUE(log.Contains("to validate it's not changed"));
}

// A storage that keeps per-object metadata its handles cannot write
// directly: their metadata write answers with the error the test sets
// (none: the local ENOSYS).
class IndexingMetaBridge final : public FSBridgeImpl {
 public:
  class MetaHandle final : public FileHandle {
   public:
    MetaHandle(std::string path, const ErrorInfo& error)
        : FileHandle(std::move(path)), error_(error) {}
    FSMetaWrite WriteFSMeta(const FSMeta& meta, int64_t size, int64_t time) override {
      if (!error_.IsError()) return FileHandle::WriteFSMeta(meta, size, time);
      lastError_ = error_;
      return {};
    }

   private:
    ErrorInfo error_;
  };

  bool SupportsFSMeta() const override { return true; }
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path, uint32_t type) const override {
    if (type != SyncHandle::kTypeFile) return FSBridgeImpl::CreateHandle(path, type);
    return std::make_shared<MetaHandle>(path, error);
  }

  ErrorInfo error;
};

// The entry's hash is out of date: the hash goes to the per-object
// metadata. A write refused because the file changed (HTTP 412) fails the
// job; the local storage's ENOSYS is only logged.
TEST_F(CompleteIndexingJobTest, AnOutOfDateHashGoesToThePerObjectMetadata) {
  ScopedCoreLock core;
  FakeFilesController fake;
  auto bridge = std::make_shared<IndexingMetaBridge>();
  fake.Share().bridge = bridge;
  fake.Share().metadataEnabled = true;
  const std::string content(3000, 'm');
  SyncFileEntry* entry = fake.AddFile("meta.bin", content.size(), 1700000000, 'o', true);
  ErrorInfo refused;
  refused.http_code = 412;
  const struct {
    const char* name;
    ErrorInfo error;
    bool fails;
  } cases[] = {{"precondition failed", refused, true}, {"local storage", ErrorInfo(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge->error = c.error;
    LogCapture log(LogCategory::kFiles);
    TorrentFile& torrent =
        Make(content.size(), 1000, [&](TorrentFile::InitArgs& args, TorrentFile& made) {
          args.full_path = fake.Folder() / "meta.bin";
          made.Init(entry, fake.Shared(), nullptr);
        });
    fake.WriteFile("meta.bin", content, 1700000000);
    const Outcome outcome = Run(torrent, content, 1000);
    EXPECT_TRUE(log.Contains("after seeding: "));
    EXPECT_TRUE(log.Contains("Failed to write fs meta to file"));
    EXPECT_EQ(outcome.error.http_code, c.fails ? 412 : 200);
    EXPECT_EQ(outcome.error.IsError(), c.fails);
    EXPECT_FALSE(outcome.info.HasPath()) << "the disk information is not read after a write";
    Destroy();
  }
}

}  // namespace
