// The S3 handles and bridge: uploads in parts and their resumption, reads,
// server-side copies and metadata rewrites, folders and links, on the
// emulator where it can answer and on scripted answers where it cannot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "cloud/s3/S3FSBridgeImpl.h"
#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/S3FileHandle.h"
#include "cloud/s3/S3FileInfoImpl.h"
#include "cloud/s3/S3FolderHandle.h"
#include "cloud/s3/S3SymlinkHandle.h"
#include "cloud/s3/requests/S3GetObjectRequest.h"
#include "cloud/s3/requests/S3HeadObjectRequest.h"
#include "cloud/s3/requests/S3PutObjectRequest.h"
#include "cloud/util/CloudStorage.h"
#include "fs/FSBridge.h"
#include "fs/FSMeta.h"
#include "fs/SyncFileInfo.h"
#include "support/HttpResponder.h"
#include "support/LogCapture.h"
#include "support/S3TestNetwork.h"
#include "support/TextCount.h"

namespace {

// The last component is the bucket and must match the one given to Credentials; what follows it in
// a path is the object's key.
const std::string kHandleRoot = "cloud://s3/us-east-1/bkt";
constexpr uint64_t kMiB = 1048576;

// The pattern repeats after 251 bytes, which does not divide the part size. 5 MiB leaves a
// remainder of 243 and 10 MiB one of 235, so each part of a 12 MiB object starts at a different
// place in the pattern and swapped parts show up in memcmp.
std::vector<char> PatternBytes(size_t size, char seed) {
  std::vector<char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i % 251);
  return bytes;
}

// Returns the first match. The marker for a missing pair keeps it apart from a pair that is there
// with an empty value.
std::string PairValue(const S3MetadataList& metadata, const std::string& name) {
  for (const auto& [key, value] : metadata) {
    if (key == name) return value;
  }
  return "<none>";
}

FSMeta S3Meta(const S3MetadataList& pairs) {
  return FSMeta(std::make_shared<S3FSMetaImpl>(pairs));
}

class S3HandlesTest : public ::testing::Test {
 protected:
  // The handles are built from a path alone, so the emulator's credentials have to be in place
  // before the first of them sends a request.
  void SetUp() override { network_.Serve(S3TestNetwork::Credentials(server_.Port(), "bkt")); }
  // CloudStorage is one instance for the whole process. An id left behind by a test that failed
  // halfway would be found by a later test using the same path, so a test that begins an upload
  // records its id in uploadIdSeen_.
  void TearDown() override { CloudStorage::Instance().RemoveUploadId(uploadIdSeen_); }

  // A connection apart from those of the handles, so that the helpers below look at what the
  // service really holds and not at what a handle remembers.
  std::shared_ptr<S3Connection> Connect() {
    return network_.Connect(S3TestNetwork::Credentials(server_.Port(), "bkt"));
  }
  // Offset 0 with length 0 fetches the whole object. The check is an EXPECT because gtest's fatal
  // assertions work only in functions that return nothing.
  ByteVector Get(const std::string& key) {
    auto get = std::make_shared<S3GetObjectRequest>(key, 0, 0);
    Connect()->Request(get);
    EXPECT_FALSE(get->result.IsError()) << key << get->result.error.Format(false);
    return get->result.body;
  }
  // Leaves errors unchecked on purpose: several tests ask for a key that must be gone and compare
  // the status with 404. Without a status pointer a failed request shows only as missing pairs.
  S3MetadataList Head(const std::string& key, int* status = nullptr) {
    auto head = std::make_shared<S3HeadObjectRequest>(key);
    Connect()->Request(head);
    if (status != nullptr) *status = head->result.error.http_code;
    return head->result.metadata;
  }
  // A failed ASSERT returns from this helper only, so the calling test goes on and its later
  // checks may fail as a consequence.
  void Put(const std::string& key, const std::vector<char>& bytes,
           const S3MetadataMap& metadata = {}) {
    auto put = std::make_shared<S3PutObjectRequest>(key, ByteVector(bytes.data(), bytes.size()),
                                                    metadata);
    Connect()->Request(put);
    ASSERT_FALSE(put->result.IsError()) << key << put->result.error.Format(false);
  }

  S3rver server_;
  S3TestNetwork network_;
  std::string uploadIdSeen_;
};

// With every log category on, no line names the upload's id, which each of
// its requests carries.
TEST_F(S3HandlesTest, UploadInPartsCompletesOnceCovered) {
  const LogCapture log(0xFFFFFFFFu);
  // With parts of 5 MiB this makes three: 5, 5 and 2 MiB, at the offsets 0, 5 and 10 MiB.
  const std::vector<char> content = PatternBytes(12 * kMiB, 'a');
  S3FileHandle handle(kHandleRoot + "/big.bin");
  ASSERT_TRUE(handle.Open(1));
  // The size is announced before the upload begins; it is what later tells the last, shorter part
  // from an incomplete one.
  ASSERT_TRUE(handle.SetSize(content.size(), nullptr));
  IOResult result;
  ASSERT_TRUE(handle.InitMultipartUpload(content.size(), 5 * kMiB, false, &result))
      << result.error.Format(false);
  // The id is stored under the file's path. It is kept here for TearDown and for the search
  // through the log at the end.
  uploadIdSeen_ = CloudStorage::Instance().GetUploadId(kHandleRoot + "/big.bin");
  ASSERT_FALSE(uploadIdSeen_.empty());
  // While an upload is open the size comes from the parts sent so far, so it begins at 0.
  EXPECT_EQ(handle.GetSize(nullptr), 0u);
  EXPECT_EQ(handle.WriteAsync(content.data(), 5 * kMiB, 0, &result), 5 * kMiB);
  EXPECT_EQ(handle.GetSize(nullptr), 5 * kMiB);
  // Parts may arrive out of order; this is the third one, sent before the second.
  EXPECT_EQ(handle.WriteAsync(content.data() + 10 * kMiB, 2 * kMiB, 10 * kMiB, &result),
            2 * kMiB);
  // The size is the end of the furthest part, not the sum of the parts: 5 + 2 would be 7 MiB, but
  // the last part ends at 12 MiB.
  EXPECT_EQ(handle.GetSize(nullptr), 12 * kMiB);
  // A part sent again replaces the first.
  EXPECT_EQ(handle.WriteAsync(content.data(), 5 * kMiB, 0, &result), 5 * kMiB);
  // Two parts do not cover 12 MiB: nothing is completed yet.
  EXPECT_TRUE(handle.Flush(nullptr));
  // Flush reports success although it completed nothing. Whoever needs to know that the object
  // exists has to ask HasMultipartUpload as well.
  EXPECT_TRUE(handle.HasMultipartUpload());
  int status = 0;
  Head("big.bin", &status);
  // Parts of an unfinished upload are not visible as an object.
  EXPECT_EQ(status, 404);
  // Fills the gap from 5 to 10 MiB, after which the next Flush finds all 12 MiB covered and
  // completes the upload.
  EXPECT_EQ(handle.WriteAsync(content.data() + 5 * kMiB, 5 * kMiB, 5 * kMiB, &result), 5 * kMiB);
  ASSERT_TRUE(handle.Flush(&result.error)) << result.error.Format(false);
  EXPECT_FALSE(handle.HasMultipartUpload());
  // Completion also has to forget the stored id, or a later upload of this file would try to
  // resume one that no longer exists.
  EXPECT_TRUE(CloudStorage::Instance().GetUploadId(kHandleRoot + "/big.bin").empty());
  const ByteVector stored = Get("big.bin");
  ASSERT_EQ(stored.size(), content.size());
  EXPECT_EQ(memcmp(stored.data(), content.data(), content.size()), 0);
  EXPECT_EQ(handle.GetSize(nullptr), 12 * kMiB);
  // At least three lines must show the masked id. Without this check the loop below would also
  // pass if the requests were not logged at all.
  EXPECT_GT(log.CountContaining("uploadId=***"), 2u);
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find(uploadIdSeen_), std::string::npos) << line;
  }
}

TEST_F(S3HandlesTest, ReadsWritesAndTheStatesThatRefuse) {
  S3FileHandle handle(kHandleRoot + "/small.bin");
  ASSERT_TRUE(handle.Open(1));
  // 6 MiB with no size announced is one object too.
  const std::vector<char> six = PatternBytes(6 * kMiB, 's');
  EXPECT_EQ(handle.WriteAsync(six.data(), six.size(), 0, nullptr), six.size());
  EXPECT_EQ(Get("small.bin").size(), six.size());
  IOResult small;
  // A whole write replaces the object, so nothing of the 6 MiB is left behind these 7 bytes.
  EXPECT_EQ(handle.WriteAsync("hundred", 7, 0, &small), 7u) << small.error.Format(false);
  EXPECT_EQ(small.count, 7u);
  EXPECT_EQ(BytesText(Get("small.bin")), "hundred");
  char buffer[4] = {};
  // Read continues from the handle's own position. From 2 it takes three bytes and stops at 5, so
  // the next call asks for four and gets the two that are left.
  handle.Seek(2);
  EXPECT_EQ(handle.Read(buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "ndr");
  EXPECT_EQ(handle.Read(buffer, 4), 2u);
  EXPECT_EQ(std::string(buffer, 2), "ed");
  // Announcing a size changes nothing stored.
  handle.SetSize(0, nullptr);
  // The size still comes from the stored object, which has 7 bytes, and not from the 0 just
  // announced.
  EXPECT_EQ(handle.GetSize(nullptr), 7u);
  // From here on the handle is closed, and reading, asking for the size and writing with a context
  // must each return 0 with EBADF.
  handle.Close();
  IOResult result;
  EXPECT_EQ(handle.ReadAsync(buffer, 3, 0, &result), 0u);
  EXPECT_EQ(result.error.system_error, EBADF);
  EXPECT_EQ(handle.GetSize(&result), 0u);
  EXPECT_EQ(result.error.system_error, EBADF);
  EXPECT_EQ(handle.WriteAsyncWithContext("x", 1, nullptr, &result), 0u);
  EXPECT_EQ(result.error.system_error, EBADF);
  // Opened with 0 the handle is for reading, so WriteAsync fails with EACCES. That differs from
  // the EBADF of a closed handle.
  ASSERT_TRUE(handle.Open(0));
  EXPECT_EQ(handle.WriteAsync("x", 1, 0, &result), 0u);
  EXPECT_EQ(result.error.system_error, EACCES);
  FSMeta meta = S3Meta({{"mode", "33188"}});
  // The metadata travels with the content in the same write, and the HEAD below finds it on the
  // object.
  EXPECT_EQ(handle.WriteAsyncWithContext("meta", 4, &meta, &result), 4u);
  EXPECT_EQ(PairValue(Head("small.bin"), "mode"), "33188");
  // Deleted with its handle; the bridge's DeleteFile does nothing.
  handle.Close();
  EXPECT_TRUE(handle.Delete(false, nullptr));
  int status = 0;
  Head("small.bin", &status);
  EXPECT_EQ(status, 404);
}

TEST_F(S3HandlesTest, PartsOfOneUploadFromSeveralThreads) {
  const std::vector<char> content = PatternBytes(12 * kMiB, 'p');
  S3FileHandle handle(kHandleRoot + "/parallel.bin");
  ASSERT_TRUE(handle.Open(1));
  handle.SetSize(content.size(), nullptr);
  ASSERT_TRUE(handle.InitMultipartUpload(content.size(), 5 * kMiB, false, nullptr));
  uploadIdSeen_ = CloudStorage::Instance().GetUploadId(kHandleRoot + "/parallel.bin");
  std::vector<std::thread> writers;
  std::atomic<int> written{0};
  // Three writers, at 0, 5 and 10 MiB; std::min cuts the last one down to 2 MiB.
  for (uint64_t offset = 0; offset < content.size(); offset += 5 * kMiB) {
    // The offset is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference and outlives them, since they are joined before anything goes out
    // of scope.
    writers.emplace_back([&, offset] {
      const uint64_t length = std::min<uint64_t>(5 * kMiB, content.size() - offset);
      if (handle.WriteAsync(content.data() + offset, length, offset, nullptr) == length) ++written;
      // Each writer flushes without knowing about the others. A flush that finds parts missing has
      // to succeed and leave the upload open, and one that finds the file covered may complete it
      // while other threads are still in Flush.
      EXPECT_TRUE(handle.Flush(nullptr));
    });
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(written.load(), 3);
  // The upload may already have been completed by one of the writers, so flushing again has to
  // succeed too.
  ASSERT_TRUE(handle.Flush(nullptr));
  EXPECT_FALSE(handle.HasMultipartUpload());
  const ByteVector stored = Get("parallel.bin");
  ASSERT_EQ(stored.size(), content.size());
  EXPECT_EQ(memcmp(stored.data(), content.data(), content.size()), 0);
}

TEST_F(S3HandlesTest, CloseKeepsTheStoredUpload) {
  const std::vector<char> content = PatternBytes(12 * kMiB, 'r');
  const std::string path = kHandleRoot + "/resumed.bin";
  S3FileHandle first(path);
  ASSERT_TRUE(first.Open(1));
  first.SetSize(content.size(), nullptr);
  ASSERT_TRUE(first.InitMultipartUpload(content.size(), 5 * kMiB, false, nullptr));
  uploadIdSeen_ = CloudStorage::Instance().GetUploadId(path);
  ASSERT_EQ(first.WriteAsync(content.data(), 5 * kMiB, 0, nullptr), 5 * kMiB);
  // Close makes the handle let go of the upload but neither aborts it nor forgets its id. That is
  // what allows a later handle on the same path to continue with the parts already sent.
  first.Close();
  EXPECT_FALSE(first.HasMultipartUpload());
  EXPECT_EQ(CloudStorage::Instance().GetUploadId(path), uploadIdSeen_);
}

TEST_F(S3HandlesTest, CopiesAndMetadataRewrites) {
  const std::vector<char> content = PatternBytes(12 * kMiB, 'c');
  // The source says 33188 (octal 100644) and the metadata given to a copy says 33261 (octal
  // 100755), so the mode found on the target tells where its metadata came from.
  Put("src.bin", content, {{"mode", "33188"}});
  struct Case {
    uint32_t flags;
    bool withMeta;
    const char* mode;  // of the copy
  };
  // A copy in parts creates its target through a new upload, which takes nothing over from the
  // source. That is why flag 1 without metadata leaves no mode at all, where the single CopyObject
  // keeps 33188.
  const Case cases[] = {
      {0, false, "33188"},    // one CopyObject keeps the source's metadata
      {0, true, "33261"},     // or replaces it
      {1, true, "33261"},     // in parts, with the metadata of the new upload
      {1, false, "<none>"},   // in parts, without
      {2 | 1, true, "33261"}, // by reading and writing: bit 2 wins
  };
  for (const Case& c : cases) {
    // The key is made from the flags and the use of metadata, so no case finds the target of an
    // earlier one: copy0, copy0m, copy1m, copy1 and copy3m.
    const std::string key = "copy" + std::to_string(c.flags) + (c.withMeta ? "m" : "");
    S3FileHandle handle(kHandleRoot + "/" + key);
    FSMeta meta = S3Meta({{"mode", "33261"}});
    ASSERT_TRUE(handle.CopyFrom(kHandleRoot + "/src.bin", 1, c.withMeta ? &meta : nullptr, c.flags))
        << key << handle.GetLastError().Format(false);
    const ByteVector stored = Get(key);
    ASSERT_EQ(stored.size(), content.size()) << key;
    EXPECT_EQ(memcmp(stored.data(), content.data(), content.size()), 0) << key;
    EXPECT_EQ(PairValue(Head(key), "mode"), c.mode) << key;
  }
  // A source that is not there: its error, nothing copied.
  S3FileHandle missing(kHandleRoot + "/never");
  // This overload takes the flags directly and passes no metadata.
  EXPECT_FALSE(missing.CopyFrom(kHandleRoot + "/nothing", 1, 0));
  EXPECT_EQ(missing.GetLastError().system_error, ENOENT);
  // An empty source is one CopyObject, also when asked for parts.
  Put("empty", {});
  // A copy range names its first and last byte, so there is no way to write one for an object
  // without bytes.
  S3FileHandle fromEmpty(kHandleRoot + "/empty-copy");
  EXPECT_TRUE(fromEmpty.CopyFrom(kHandleRoot + "/empty", 1, 1)) << fromEmpty.GetLastError().Format(false);
  EXPECT_EQ(Get("empty-copy").size(), 0u);

  // The file's metadata rewritten in place.
  S3FileHandle file(kHandleRoot + "/src.bin");
  // S3 cannot change the metadata of a stored object, so it is rewritten by copying the object
  // onto itself. The caller passes the size, which decides whether one copy is enough or parts are
  // needed.
  const SyncHandle::FSMetaWrite written =
      file.WriteFSMeta(S3Meta({{"mode", "33152"}, {"mtime", "1700000000"}}), content.size(), -1);
  EXPECT_TRUE(written.written) << file.GetLastError().Format(false);
  // The copy gives the object a new modification time. The result reports it so that the caller
  // need not take its own rewrite for a change of the content.
  EXPECT_TRUE(written.timeChanged);
  EXPECT_TRUE(written.newTime.has_value());
  EXPECT_EQ(PairValue(Head("src.bin"), "mode"), "33152");
  EXPECT_EQ(PairValue(Head("src.bin"), "mtime"), "1700000000");
}

TEST_F(S3HandlesTest, FolderMetadataLivesOnItsMarker) {
  S3FolderHandle marked(kHandleRoot + "/marked");
  // The marker is an empty-looking key of its own, the folder's name with a slash at the end, here
  // marked/.
  ASSERT_TRUE(marked.CreateItem(false, nullptr));
  Put("marked", {'f'});  // a file of the folder's name is not the folder
  EXPECT_TRUE(marked.WriteFSMeta(S3Meta({{"mode", "16877"}}), 0, -1).written)
      << marked.GetLastError().Format(false);
  EXPECT_EQ(PairValue(Head("marked/"), "mode"), "16877");
  // The two keys differ only in the slash, and the file's metadata must stay as it was.
  EXPECT_EQ(PairValue(Head("marked"), "mode"), "<none>");

  // Only a key below the folder exists here, no marker. Writing the metadata has to create the
  // marker, since there is no other object that could hold it.
  Put("implied/child", {'c'});
  S3FolderHandle implied(kHandleRoot + "/implied");
  EXPECT_TRUE(implied.WriteFSMeta(S3Meta({{"mode", "16832"}}), 0, -1).written);
  EXPECT_EQ(PairValue(Head("implied/"), "mode"), "16832");

  // The bucket root: nothing is sent that could touch the bucket.
  S3FolderHandle root(kHandleRoot);
  // The root has no key of its own, so a marker request would address the bucket. Creating it
  // therefore succeeds without doing anything, while metadata has nowhere to go and is reported as
  // not written.
  EXPECT_TRUE(root.CreateItem(false, nullptr));
  EXPECT_FALSE(root.WriteFSMeta(S3Meta({{"mode", "16877"}}), 0, -1).written);
}

TEST_F(S3HandlesTest, FoldersAreCreatedAndDeletedThroughMarkers) {
  S3FolderHandle a(kHandleRoot + "/a");
  FSMeta meta = S3Meta({{"mode", "16877"}});
  ASSERT_TRUE(a.CreateItem(false, &meta, nullptr));
  EXPECT_EQ(PairValue(Head("a/"), "mode"), "16877");
  // Together with the two files below this gives the keys a/, a/c/, a/x and a/c/y: markers and
  // files on two levels for the recursive delete.
  S3FolderHandle c(kHandleRoot + "/a/c");
  ASSERT_TRUE(c.CreateItem(false, nullptr));
  Put("a/x", {'x'});
  Put("a/c/y", {'y'});
  const FSBridge bridge = FSBridge::CreateDefault(FSBridge::kS3);
  EXPECT_FALSE(bridge->IsDirectoryEmpty(kHandleRoot + "/a", nullptr));
  // Without the flag only the marker goes: a is then an implied folder.
  ASSERT_TRUE(a.Delete(false, nullptr));
  // (The emulator answers HEADs of "a" and "a/" with 500 once the marker
  // is gone while keys below it are left; the implied folder's information
  // is shown on a prefix that never had a marker.)
  EXPECT_EQ(BytesText(Get("a/x")), "x");
  // A marker already gone is no failure.
  EXPECT_TRUE(a.Delete(false, nullptr));
  // The marker of a is gone by now, so the recursive delete has to find the keys by their prefix
  // and must not depend on the marker.
  ASSERT_TRUE(a.Delete(true, nullptr)) << a.GetLastError().Format(false);
  EXPECT_TRUE(bridge->CreateFileInfo(kHandleRoot + "/a", 0x80).IsNotFound());
  EXPECT_TRUE(bridge->IsDirectoryEmpty(kHandleRoot + "/a", nullptr));

  // Emptiness: a folder of only its marker is empty.
  ASSERT_TRUE(bridge->CreateDirectory(kHandleRoot + "/e", nullptr));
  // The listing returns the marker itself, which must not be counted as content.
  EXPECT_TRUE(bridge->IsDirectoryEmpty(kHandleRoot + "/e", nullptr));
  Put("e/f", {'f'});
  EXPECT_FALSE(bridge->IsDirectoryEmpty(kHandleRoot + "/e", nullptr));
  // A bucket that is not there counts as empty.
  network_.Serve(S3TestNetwork::Credentials(server_.Port(), "nobucket"));
  // Contrast this with a refused listing, which must not be reported as an empty folder; a
  // scripted test further down covers that.
  ErrorInfo error;
  EXPECT_TRUE(bridge->IsDirectoryEmpty("cloud://s3/us-east-1/nobucket/x", &error));
}

TEST_F(S3HandlesTest, LinksAreObjectsThatSayLink) {
  struct Case {
    size_t length;
    bool withMeta;
    bool stored;
  };
  // 1024 bytes is the longest target accepted and 1025 the first one refused. The third case
  // leaves the metadata out, and the last has an empty target, which can be stored but does not
  // read back as a link.
  const Case cases[] = {{1024, true, true}, {1025, true, false}, {12, false, true}, {0, true, true}};
  for (const Case& c : cases) {
    const std::string key = "link" + std::to_string(c.length) + (c.withMeta ? "m" : "");
    S3SymlinkHandle link(kHandleRoot + "/" + key);
    const std::string target(c.length, 't');
    // 41453 is octal 120755 and 41471 octal 120777. Both have the type of a link; the second is
    // what the handle writes when it gets no metadata.
    FSMeta meta = S3Meta({{"mode", "41453"}, {"mtime", "1700000000"}});
    EXPECT_EQ(link.CreateItem(false, c.withMeta ? &meta : nullptr, &target), c.stored) << key;
    EXPECT_EQ(link.GetType(), SyncHandle::kTypeSymlink);
    // A link is created in one step and its handle stays closed throughout.
    EXPECT_FALSE(link.IsOpen());
    // The length is checked before anything is sent, so a refused link must not leave an object
    // behind.
    if (!c.stored) {
      EXPECT_EQ(link.GetLastError().message, "Link too long");
      EXPECT_EQ(link.GetLastError().sync_error, SE_FS_INVALID_SYMLINK);
      int status = 0;
      Head(key, &status);
      EXPECT_EQ(status, 404) << key;
      continue;
    }
    // Whatever the caller gave, the object says link, so it reads back as one.
    EXPECT_EQ(PairValue(Head(key), "mode"), c.withMeta ? "41453" : "41471") << key;
    // A fresh look through the bridge: the mode says that the object is a link, and its content is
    // the target.
    const SyncFileInfo info = FSBridge::CreateDefault(FSBridge::kS3)->CreateFileInfo(kHandleRoot + "/" + key);
    if (c.length != 0) {
      EXPECT_TRUE(info.IsSymlink()) << key;
      EXPECT_EQ(info.GetLinkTarget(), target) << key;
    } else {
      EXPECT_TRUE(info.IsFile()) << key;  // an empty target is no link
    }
  }
  // The object was stored by the third case above. The handle is not open, so asking for its size
  // fails with EBADF, while deleting needs no open handle.
  S3SymlinkHandle gone(kHandleRoot + "/link12");
  IOResult result;
  EXPECT_EQ(gone.GetSize(&result), 0u);
  EXPECT_EQ(result.error.system_error, EBADF);
  EXPECT_TRUE(gone.Delete(false, nullptr));
  int status = 0;
  Head("link12", &status);
  EXPECT_EQ(status, 404);
}

TEST(S3FileHandleTest, CopyPartSizes) {
  struct Case {
    uint64_t size;
    bool rewrite;
    uint64_t part;
    uint64_t count;
  };
  // Parts grow so that their number stays within 10000. 10000 parts of 128 MiB hold exactly
  // 1342177280000 bytes, so one byte more doubles the part to 256 MiB and leaves 5001 parts. At 2
  // TiB, 128 MiB would need 16384 parts, while 256 MiB needs 8192.
  const Case cases[] = {
      {12 * kMiB, false, 5 * kMiB, 3},
      {6442450944, false, 128 * kMiB, 48},
      {2199023255552, false, 256 * kMiB, 8192},
      {1342177280000, false, 128 * kMiB, 10000},
      {1342177280001, false, 256 * kMiB, 5001},
      {6442450944, true, 128 * kMiB, 48},
  };
  for (const Case& c : cases) {
    const uint64_t part = S3FileHandle::CopyPartSize(c.size, c.rewrite);
    EXPECT_EQ(part, c.part) << c.size;
    // Rounds the division up: 12 MiB in parts of 5 MiB gives 2 + 1 = 3. A size of 0 must not be
    // added to the table, because size - 1 would wrap around.
    EXPECT_EQ((c.size - 1) / part + 1, c.count) << c.size;
  }
}

TEST(S3FSBridgeTest, Answers) {
  const FSBridge bridge = FSBridge::CreateDefault(FSBridge::kS3);
  ASSERT_TRUE(bridge);
  const FSBridgeImplBase& s3 = *bridge.Get();
  // An exclamation mark in a name means that the bridge has to answer no, and the value beside it
  // is already negated. Every entry must therefore be true, and a failure prints its name.
  const std::vector<std::pair<const char*, bool>> answers = {
      {"IsCloud", s3.IsCloud()},
      {"IsCaseSensitive", s3.IsCaseSensitive()},
      {"IsObjectStorage", s3.IsObjectStorage()},
      {"!SupportsFolders", !s3.SupportsFolders()},
      {"SupportsSymlinks", s3.SupportsSymlinks()},
      {"!SupportsFollowSymlinks", !s3.SupportsFollowSymlinks()},
      {"SupportsETags", s3.SupportsETags()},
      {"!SupportsAcl", !s3.SupportsAcl()},
      {"!SupportsStreams", !s3.SupportsStreams()},
      {"!SupportsRename", !s3.SupportsRename()},
      {"SupportsFSMeta", s3.SupportsFSMeta()},
      {"SupportsFSMetaWrite", s3.SupportsFSMetaWrite()},
      {"UsesMultipartUpload", s3.UsesMultipartUpload()},
      {"!IsLocalStorage", !s3.IsLocalStorage()},
      {"!SupportsSetFileTimes", !s3.SupportsSetFileTimes()},
      {"!HasStableFileIds", !s3.HasStableFileIds()},
      {"MeasuresPathInUtf8", s3.MeasuresPathInUtf8()},
      {"no async handle", s3.CreateAsyncFileHandle(kHandleRoot + "/x", nullptr) == nullptr},
  };
  for (const auto& [name, holds] : answers) EXPECT_TRUE(holds) << name;
  EXPECT_EQ(s3.GetType(), FSBridge::kS3);
  // 5 MiB is the least S3 accepts for a part other than the last. Together with the 10000 parts
  // below it bounds how a file can be divided.
  EXPECT_EQ(s3.GetMinPartSize(), 5242880);
  EXPECT_EQ(s3.GetMaxPartSize(), -1);
  EXPECT_EQ(s3.GetMaxPartsCount(), 10000);
  // The limit applies to the whole key and is counted in bytes of UTF-8, so a path with non-ASCII
  // names reaches it with fewer characters.
  EXPECT_EQ(s3.GetMaxPathLength(), 1024);
  EXPECT_EQ(s3.GetMaxPathComponentLength(), 1024);
  EXPECT_EQ(s3.GetMaxPathDepth(), -1);
  // Colon, backslash and a trailing space are all allowed in a key, so the name must come back
  // unchanged.
  EXPECT_EQ(s3.MakeValidFileName("a:b\\c ", 255), "a:b\\c ");
  // Slashes at the end are cut off. Left in place they would name a different key, the one of a
  // marker.
  EXPECT_EQ(s3.GetCanonicalPath(kHandleRoot + "/d//", false), kHandleRoot + "/d");
  EXPECT_EQ(s3.GetCanonicalPath("/", false), "");
  // Types 1 and 4 both give a file handle; the other two each have a handle of their own.
  const std::vector<std::pair<uint32_t, int32_t>> handles = {
      {1, SyncHandle::kTypeFile}, {4, SyncHandle::kTypeFile},
      {2, SyncHandle::kTypeFolder}, {3, SyncHandle::kTypeSymlink}};
  for (const auto& [type, made] : handles) {
    EXPECT_EQ(s3.CreateHandle(kHandleRoot + "/x", type)->GetType(), made) << type;
  }
  EXPECT_FALSE(s3.CreateFSMeta().IsEmpty());
}

TEST(S3FSBridgeDeathTest, AHandleOfAnotherTypeIsACallersBug) {
  // In this style the child process starts the test binary afresh instead of continuing from a
  // fork, which matters as soon as other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FSBridge bridge = FSBridge::CreateDefault(FSBridge::kS3);
  EXPECT_DEATH(bridge->CreateHandle(kHandleRoot + "/x", SyncHandle::kTypeStream), "");
  EXPECT_DEATH(bridge->CreateHandle(kHandleRoot + "/x", 0), "");
}

TEST(S3FileHandleDeathTest, PartRulesBrokenAreCallersBugs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statements below run in a child process, so each builds its own handle and nothing it does
  // reaches this one.
  const std::vector<char> part(5 * kMiB + 1);
  // A part without an upload; a part that is neither a whole part nor the
  // last one; an offset off the part grid.
  EXPECT_DEATH(
      {
        S3FileHandle handle(kHandleRoot + "/x");
        handle.Open(1);
        handle.SetSize(20 * kMiB, nullptr);
        handle.WriteAsync(part.data(), 5 * kMiB, 5 * kMiB, nullptr);
      },
      "");
  EXPECT_DEATH(
      {
        S3FileHandle handle(kHandleRoot + "/x");
        handle.Open(1);
        handle.SetSize(20 * kMiB, nullptr);
        handle.WriteAsync(part.data(), 4 * kMiB, 5 * kMiB, nullptr);
      },
      "");
  // Matches the bridge's answer that file times cannot be set: a caller that asks anyway has
  // skipped that question.
  S3FileHandle link(kHandleRoot + "/x");
  EXPECT_DEATH(link.SetFileTimes(1, 1, nullptr), "");
  S3SymlinkHandle symlink(kHandleRoot + "/l");
  // Link handles have no open state, so even opening one for reading is a caller's mistake.
  EXPECT_DEATH(symlink.Open(0), "");
}

// Scripted answers for what the emulator does not say.
class S3ScriptedHandleTest : public ::testing::Test {
 protected:
  // The responder must stay alive as long as handles send requests. A test that starts another one
  // calls this again, since the port changes with it.
  void Serve(HttpResponder& responder) {
    network_.Serve(S3TestNetwork::Credentials(responder.Port(), "bkt"));
  }
  S3TestNetwork network_;
};

// The service answers a ranged request with 200 and the whole object. The handle must then cut the
// range out itself instead of taking the first bytes of the answer.
TEST_F(S3ScriptedHandleTest, ReadsFromAServiceThatIgnoresTheRange) {
  std::string whole;
  // The letters repeat after 26 bytes, so offset 100 begins with W (100 % 26 = 22) and not with A.
  // Bytes taken from the wrong place would be noticed.
  for (int i = 0; i < 200; ++i) whole += static_cast<char>('A' + i % 26);
  HttpResponder responder("answer", S3Answer("200 OK", "ETag: \"e\"\r\n", whole));
  Serve(responder);
  S3FileHandle handle(kHandleRoot + "/f");
  ASSERT_TRUE(handle.Open(0));
  char buffer[16] = {};
  IOResult result;
  EXPECT_EQ(handle.ReadAsync(buffer, 10, 0, &result), 10u);
  EXPECT_EQ(std::string(buffer, 10), whole.substr(0, 10));
  EXPECT_EQ(handle.ReadAsync(buffer, 10, 100, &result), 10u);
  EXPECT_EQ(std::string(buffer, 10), whole.substr(100, 10));
  EXPECT_EQ(result.count, 10u);
  // Of the 10 bytes asked for at 195 only 5 exist in 200, and the count must say so.
  EXPECT_EQ(handle.ReadAsync(buffer, 10, 195, &result), 5u);
  EXPECT_EQ(std::string(buffer, 5), whole.substr(195, 5));
  // Counted beforehand to show that a read of length 0 sends no request.
  const size_t sent = CountOf(responder.Requests(), "GET ");
  EXPECT_EQ(handle.ReadAsync(buffer, 0, 0, &result), 0u);
  EXPECT_EQ(CountOf(responder.Requests(), "GET "), sent);
}

// The answer to the start of a multipart upload; the id in it is the one that CloudStorage is
// expected to hold afterwards.
std::string InitAnswer(const std::string& id) {
  return S3Answer("200 OK", "",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult>"
                  "<Bucket>bkt</Bucket><Key>f</Key><UploadId>" +
                      id + "</UploadId></InitiateMultipartUploadResult>");
}

// Parts of the given sizes, numbered from 1 unless numbers are given.
std::string PartsAnswer(const std::vector<uint64_t>& sizes,
                        const std::vector<uint64_t>& numbers = {}) {
  // The list is marked as not truncated, so one answer is the complete list of parts.
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListPartsResult><IsTruncated>false"
      "</IsTruncated>";
  for (size_t i = 0; i < sizes.size(); ++i) {
    // If numbers are given there must be at least as many as sizes. They are passed on as they
    // are, which allows a list with numbers a correct upload would not have.
    const std::string number = std::to_string(numbers.empty() ? i + 1 : numbers[i]);
    body += "<Part><PartNumber>" + number + "</PartNumber><ETag>\"e" + number + "\"</ETag><Size>" +
            std::to_string(sizes[i]) + "</Size></Part>";
  }
  return S3Answer("200 OK", "", body + "</ListPartsResult>");
}

TEST_F(S3ScriptedHandleTest, BeginningAnUpload) {
  const std::string path = kHandleRoot + "/f";
  struct Case {
    const char* name;
    const char* stored;  // the stored id, "" for none
    bool continueUpload;
    // The answers are used up in order, one for each request, so they also fix which requests the
    // handle may send and in what order.
    std::vector<std::string> answers;
    bool result;
    int systemError;
    const char* idAfter;  // the stored id afterwards
    uint64_t sizeAfter;
    size_t requests;
  };
  // Without a stored id, continuing fails before anything is sent. With one, the parts are listed
  // first. A caller that insists on continuing gets a failure if the list is unusable, and the
  // stored id is kept. Otherwise the old upload is aborted and a new one begun, three requests in
  // all, or two when the service no longer knows the old one and there is nothing to abort. Two
  // listed parts of 5 MiB resume at a size of 10 MiB.
  const Case cases[] = {
      {"nothing to continue", "", true, {InitAnswer("new")}, false, ENOENT, "", 0, 0},
      {"a new upload", "", false, {InitAnswer("new")}, true, 0, "new", 0, 1},
      {"stored id unknown to the service",
       "old",
       false,
       {S3Answer("404 Not Found", "", "<Error><Code>NoSuchUpload</Code></Error>"),
        InitAnswer("new")},
       true,
       0,
       "new",
       0,
       2},
      {"stored id unknown, continuing",
       "old",
       true,
       {S3Answer("404 Not Found", "", "<Error><Code>NoSuchUpload</Code></Error>")},
       false,
       ENOENT,
       "old",
       0,
       1},
      {"resumed", "old", true, {PartsAnswer({5 * kMiB, 5 * kMiB})}, true, 0, "old", 10 * kMiB, 1},
      {"a part of 4 MiB",
       "old",
       true,
       {PartsAnswer({5 * kMiB, 4 * kMiB})},
       false,
       ENOENT,
       "old",
       0,
       1},
      {"stored parts not to continue",
       "old",
       false,
       {PartsAnswer({5 * kMiB}), S3Answer("204 No Content", "", ""), InitAnswer("new")},
       true,
       0,
       "new",
       0,
       3},
      // Part numbers are the service's: a part 0, or one past the last of
      // 12 MiB in parts of 5 MiB, would leave a gap that the completion
      // once took for a broken invariant and aborted on.
      {"a part numbered 0",
       "old",
       true,
       {PartsAnswer({5 * kMiB, 5 * kMiB, 0}, {1, 2, 0})},
       false,
       ENOENT,
       "old",
       0,
       1},
      {"a part past the last",
       "old",
       true,
       {PartsAnswer({5 * kMiB, 5 * kMiB, 0}, {1, 2, 4})},
       false,
       ENOENT,
       "old",
       0,
       1},
      {"nothing stored on the service to continue",
       "old",
       true,
       {PartsAnswer({})},
       false,
       ENOENT,
       "old",
       0,
       1},
      // A service that lists no parts at all (an emulator): the stored
      // upload is dropped (its abort refused too) and a new one begins,
      // where it used to refuse every later upload of the file.
      {"parts not listed by the service",
       "old",
       false,
       {S3Answer("405 Method Not Allowed", "", "<Error><Code>MethodNotAllowed</Code></Error>"),
        S3Answer("405 Method Not Allowed", "", "<Error><Code>MethodNotAllowed</Code></Error>"),
        InitAnswer("new")},
       true,
       0,
       "new",
       0,
       3},
      {"parts not listed, continuing",
       "old",
       true,
       {S3Answer("405 Method Not Allowed", "", "<Error><Code>MethodNotAllowed</Code></Error>")},
       false,
       0,
       "old",
       0,
       1},
  };
  for (const Case& c : cases) {
    std::string script;
    for (const std::string& answer : c.answers) {
      script += (script.empty() ? "" : "=== next\n") + answer;
    }
    HttpResponder responder("sequence", script);
    Serve(responder);
    // Removal goes by id and not by path, so both ids that the cases can leave behind are cleared
    // before the next case sets up its own state.
    CloudStorage::Instance().RemoveUploadId("old");
    CloudStorage::Instance().RemoveUploadId("new");
    if (*c.stored != 0) CloudStorage::Instance().SetUploadId(path, c.stored);
    S3FileHandle handle(path);
    ASSERT_TRUE(handle.Open(1));
    // 12 MiB in parts of 5 MiB allows the part numbers 1 to 3, with only the third being shorter.
    // The listed parts are judged by that.
    handle.SetSize(12 * kMiB, nullptr);
    IOResult result;
    EXPECT_EQ(handle.InitMultipartUpload(12 * kMiB, 5 * kMiB, c.continueUpload, &result),
              c.result)
        << c.name;
    // A failure does not have to carry a system error: when the service will not list the parts,
    // the call fails and this stays 0.
    EXPECT_EQ(result.error.system_error, c.systemError) << c.name;
    EXPECT_EQ(CloudStorage::Instance().GetUploadId(path), c.idAfter) << c.name;
    EXPECT_EQ(handle.HasMultipartUpload(), c.result) << c.name;
    // Without an upload the size would be that of the stored object, for which the script has no
    // answer.
    if (c.result) {
      EXPECT_EQ(handle.GetSize(nullptr), c.sizeAfter) << c.name;
    }
    // Counted after GetSize, which shows that the size of an open upload is known without asking
    // the service.
    EXPECT_EQ(CountOf(responder.Requests(), "=== connection"), c.requests) << c.name;
    // Nothing listed is taken for a whole upload: a gap in the parts taken
    // once aborted the agent at the completion.
    EXPECT_TRUE(handle.Flush(nullptr)) << c.name;
    handle.Close();
  }
  // The store outlives this test, so the ids of the last case must not be left for the tests that
  // follow on the same path.
  CloudStorage::Instance().RemoveUploadId("old");
  CloudStorage::Instance().RemoveUploadId("new");
}

TEST_F(S3ScriptedHandleTest, AWholeWriteAtZeroAbortsTheUpload) {
  const std::string path = kHandleRoot + "/f";
  // Three answers for three requests: the start of the upload, its abort and the plain PUT.
  HttpResponder responder("sequence", InitAnswer("up1") + "=== next\n" +
                                          S3Answer("204 No Content", "", "") + "=== next\n" +
                                          S3Answer("200 OK", "ETag: \"e\"\r\n", ""));
  Serve(responder);
  S3FileHandle handle(path);
  ASSERT_TRUE(handle.Open(1));
  handle.SetSize(12 * kMiB, nullptr);
  ASSERT_TRUE(handle.InitMultipartUpload(12 * kMiB, 5 * kMiB, false, nullptr));
  EXPECT_EQ(CloudStorage::Instance().GetUploadId(path), "up1");
  // 7 bytes at offset 0 are neither a part of 5 MiB nor the announced 12 MiB, so they are taken as
  // a new whole object. The open upload has become pointless and is aborted, and its id is
  // forgotten.
  EXPECT_EQ(handle.WriteAsync("hundred", 7, 0, nullptr), 7u);
  EXPECT_FALSE(handle.HasMultipartUpload());
  EXPECT_TRUE(CloudStorage::Instance().GetUploadId(path).empty());
  const std::string requests = responder.Requests();
  // The space at the end closes the request's target. In the next line it keeps the plain PUT
  // apart from the PUT of a part, whose target goes on with a query.
  const size_t abort = requests.find("DELETE /bkt/f?uploadId=up1 ");
  const size_t put = requests.find("PUT /bkt/f ");
  ASSERT_NE(abort, std::string::npos) << requests;
  EXPECT_LT(abort, put);
}

TEST_F(S3ScriptedHandleTest, AFailedPartCopyAbortsTheUpload) {
  // The answer to the HEAD is written out because it states a length of 12 MiB without any body
  // following. The last answer of a sequence is repeated, so the 403 meets the part copies and the
  // abort alike.
  HttpResponder responder(
      "sequence",
      std::string("HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: 12582912\r\n\r\n") +
          "=== next\n" + InitAnswer("up2") + "=== next\n" +
          S3Answer("403 Forbidden", "", "<Error><Code>AccessDenied</Code></Error>"));
  Serve(responder);
  S3FileHandle handle(kHandleRoot + "/dst");
  // The flag is needed here, as an object of 12 MiB would otherwise be copied with a single
  // request.
  EXPECT_FALSE(handle.CopyFrom(kHandleRoot + "/src", 1, S3FileHandle::kCopyInParts));
  // The abort is refused as well, but the error reported has to be the one of the part copy that
  // caused it.
  EXPECT_EQ(handle.GetLastError().system_error, EACCES);
  const std::string requests = responder.Requests();
  // Three part copies, each of its range, then the abort and no completion.
  EXPECT_EQ(CountOf(requests, "x-amz-copy-source-range: bytes=0-5242879"), 1u) << requests;
  // Both ends of a range are inclusive, so a part ends one byte before the next begins and the
  // last ends at 12582911, one less than the size.
  EXPECT_EQ(CountOf(requests, "x-amz-copy-source-range: bytes=5242880-10485759"), 1u);
  EXPECT_EQ(CountOf(requests, "x-amz-copy-source-range: bytes=10485760-12582911"), 1u);
  EXPECT_EQ(CountOf(requests, "DELETE /bkt/dst?uploadId=up2 "), 1u);
  EXPECT_EQ(CountOf(requests, "POST /bkt/dst?uploadId=up2 "), 0u);
}

// Above 5 GiB a copy and a metadata rewrite go through a multipart upload
// whose 48 parts of 128 MiB are copied on the server: no byte of the
// object passes through the agent. A copy through memory refuses a source
// above 2 GiB - 1 before it reads anything.
TEST_F(S3ScriptedHandleTest, LargeObjectsAreCopiedOnTheServerInParts) {
  constexpr uint64_t kSize = 6442450944;
  const std::string head = "HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: " +
                           std::to_string(kSize) + "\r\n\r\n";
  // Every part gets its own tag, p1 to p48. Each answer already ends with the separator, so the
  // answer to the completion can be appended directly.
  std::string parts;
  for (int n = 1; n <= 48; ++n) {
    parts += S3Answer("200 OK", "",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CopyPartResult>"
                      "<LastModified>2023-05-01T10:20:30.000Z</LastModified><ETag>\"p" +
                          std::to_string(n) + "\"</ETag></CopyPartResult>") +
             "=== next\n";
  }
  const std::string complete =
      S3Answer("200 OK", "",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult>"
               "<Bucket>bkt</Bucket><Key>k</Key><ETag>\"c-48\"</ETag>"
               "</CompleteMultipartUploadResult>");
  struct Case {
    const char* name;
    std::string answers;
    std::function<bool(S3FileHandle&)> run;
    const char* key;
    // The rewrite passes a time, and every part copy has to repeat it, so that the service refuses
    // the copy if the object has changed since. A plain copy passes none.
    size_t conditions;  // part copies sent with the condition time
  };
  // The copy starts with a HEAD, because it has to learn the size of its source. The rewrite gets
  // the size from its caller and starts with the upload at once, so its script has no answer for a
  // HEAD.
  const Case cases[] = {
      {"copy", head + "=== next\n" + InitAnswer("big") + "=== next\n" + parts + complete,
       [](S3FileHandle& handle) { return handle.CopyFrom(kHandleRoot + "/src", 1, 0); }, "dst", 0},
      {"rewrite", InitAnswer("big") + "=== next\n" + parts + complete,
       [](S3FileHandle& handle) {
         return handle.WriteFSMeta(S3Meta({{"mode", "33188"}}), kSize, 1700000000).written;
       },
       "src", 48},
  };
  for (const Case& c : cases) {
    HttpResponder responder("sequence", c.answers);
    Serve(responder);
    // For the rewrite the key is that of the object itself: source and target of the part copies
    // are the same.
    S3FileHandle handle(kHandleRoot + "/" + c.key);
    EXPECT_TRUE(c.run(handle)) << c.name << " " << handle.GetLastError().Format(false);
    const std::string requests = responder.Requests();
    EXPECT_EQ(CountOf(requests, "x-amz-copy-source-range: bytes="), 48u) << c.name;
    // The first, the second and the last part. The last runs from 47 * 128 MiB = 6308233216 to
    // 6442450943. The line break at the end of the text keeps a longer number from matching.
    for (const uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{47}}) {
      const std::string range = "x-amz-copy-source-range: bytes=" + std::to_string(n * 128 * kMiB) +
                                "-" + std::to_string(std::min(kSize, (n + 1) * 128 * kMiB) - 1) +
                                "\r\n";
      EXPECT_EQ(CountOf(requests, range), 1u) << c.name << " " << range;
    }
    EXPECT_EQ(CountOf(requests, "x-amz-copy-source-if-unmodified-since:"), c.conditions) << c.name;
    // The completion lists every part once, in order, with its own tag.
    const std::string post = std::string("POST /bkt/") + c.key + "?uploadId=big ";
    ASSERT_EQ(CountOf(requests, post), 1u) << c.name << requests.substr(0, 2000);
    const std::string body = requests.substr(requests.find(post));
    size_t at = 0;
    for (int n = 1; n <= 48; ++n) {
      // The search goes on from the previous hit, so a part listed too early is not found. The
      // closing tag keeps part 1 from matching 10 to 19.
      at = body.find("<PartNumber>" + std::to_string(n) + "</PartNumber>", at);
      ASSERT_NE(at, std::string::npos) << c.name << " part " << n;
    }
    // With the order checked above, a total of 48 rules out duplicates.
    EXPECT_EQ(CountOf(body, "<PartNumber>"), 48u) << c.name;
    EXPECT_EQ(CountOf(requests, "GET /bkt/"), 0u) << c.name;
  }

  // 2147483648 is exactly 2 GiB, the first size that a copy through memory refuses.
  HttpResponder huge("answer",
                     "HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: 2147483648\r\n\r\n");
  Serve(huge);
  S3FileHandle target(kHandleRoot + "/dst");
  EXPECT_FALSE(target.CopyFrom(kHandleRoot + "/src", 1, S3FileHandle::kCopyByReading));
  EXPECT_EQ(target.GetLastError().system_error, EFBIG);
  // The refusal rests on the length from the HEAD alone; the object is not fetched.
  EXPECT_EQ(CountOf(huge.Requests(), "GET /bkt/"), 0u);
}

TEST_F(S3ScriptedHandleTest, ACopyAnsweredWithAnErrorDocumentFails) {
  // S3 can answer a copy with 200 and still put an error into the body, so the status alone does
  // not prove success. The first answer serves the HEAD of the source, the second the copy.
  HttpResponder responder(
      "sequence",
      S3Answer("200 OK", "ETag: \"e\"\r\nContent-Type: text/plain\r\n", "") + "=== next\n" +
          S3Answer("200 OK", "Content-Type: application/xml\r\n",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code>"
                   "<Message>We encountered an internal error.</Message></Error>"));
  Serve(responder);
  S3FileHandle handle(kHandleRoot + "/dst");
  EXPECT_FALSE(handle.CopyFrom(kHandleRoot + "/src", 1, 0));
  EXPECT_EQ(handle.GetLastError().message, "We encountered an internal error.");
  // The last answer is repeated, so the rewrite, which is a copy too, meets the same error
  // document and must not report success.
  EXPECT_FALSE(handle.WriteFSMeta(S3Meta({{"mode", "33188"}}), 10, -1).written);
}

TEST_F(S3ScriptedHandleTest, ARecursiveDeleteGoesKeyByKeyMarkerLast) {
  // The listing holds a marker and two files below a/ but not the marker a/ itself, which the
  // handle has to delete on its own account.
  const std::string page =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><IsTruncated>false"
      "</IsTruncated><Contents><Key>a/c/</Key><ETag>\"d\"</ETag><Size>0</Size></Contents>"
      "<Contents><Key>a/c/y</Key><ETag>\"1\"</ETag><Size>1</Size></Contents><Contents><Key>a/x"
      "</Key><ETag>\"2\"</ETag><Size>1</Size></Contents></ListBucketResult>";
  {
    // One 204 is enough for all the deletes, because the last answer is repeated.
    HttpResponder responder("sequence", S3Answer("200 OK", "", page) + "=== next\n" +
                                            S3Answer("204 No Content", "", ""));
    Serve(responder);
    S3FolderHandle a(kHandleRoot + "/a");
    ErrorInfo error;
    ASSERT_TRUE(a.Delete(true, &error)) << error.Format(false);
    const std::string requests = responder.Requests();
    // The space at the end of each text makes it match one key exactly; without it the search for
    // a/ would already hit a/c/.
    const size_t c = requests.find("DELETE /bkt/a/c/ ");
    const size_t y = requests.find("DELETE /bkt/a/c/y ");
    const size_t x = requests.find("DELETE /bkt/a/x ");
    const size_t marker = requests.find("DELETE /bkt/a/ ");
    ASSERT_NE(marker, std::string::npos) << requests;
    EXPECT_LT(c, y);
    EXPECT_LT(y, x);
    // The folder's own marker goes last, so a delete that breaks off halfway still leaves the
    // folder in place.
    EXPECT_LT(x, marker);
  }
  {
    // A refused delete stops at its key; the marker stays.
    HttpResponder responder("sequence", S3Answer("200 OK", "", page) + "=== next\n" +
                                            S3Answer("403 Forbidden", "", ""));
    Serve(responder);
    S3FolderHandle a(kHandleRoot + "/a");
    ErrorInfo error;
    EXPECT_FALSE(a.Delete(true, &error));
    EXPECT_EQ(error.system_error, EACCES);
    // The first refusal ends the work: the two remaining keys and the marker are not tried.
    EXPECT_EQ(CountOf(responder.Requests(), "DELETE "), 1u);
  }
  {
    // The root: its objects go, nothing is sent for the bucket itself.
    HttpResponder responder("sequence", S3Answer("200 OK", "", page) + "=== next\n" +
                                            S3Answer("204 No Content", "", ""));
    Serve(responder);
    S3FolderHandle root(kHandleRoot);
    // The page's keys lie below "a/", not below the root's empty prefix
    // only: they are the root's too.
    EXPECT_TRUE(root.Delete(true, nullptr));
    EXPECT_EQ(CountOf(responder.Requests(), "DELETE /bkt/ "), 0u);
    // Just the three listed objects, and no fourth delete for a marker as in the case of a/.
    EXPECT_EQ(CountOf(responder.Requests(), "DELETE "), 3u);
  }
}

TEST_F(S3ScriptedHandleTest, RefusedListingIsNoEmptyFolder) {
  // A failed listing says nothing about the content. Taking it for an empty folder could lead a
  // caller to remove one that still has files, so the answer is no and the error is passed on.
  HttpResponder responder("answer", S3Answer("403 Forbidden", "", ""));
  Serve(responder);
  ErrorInfo error;
  EXPECT_FALSE(FSBridge::CreateDefault(FSBridge::kS3)->IsDirectoryEmpty(kHandleRoot + "/d", &error));
  EXPECT_EQ(error.system_error, EACCES);
}

}  // namespace
