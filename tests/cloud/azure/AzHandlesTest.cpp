// The Azure Blob handles and bridge on the emulator: whole writes, uploads
// in blocks with their resumption, reads, copies, metadata rewrites,
// folders and links, and the bridge's answers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/azure/AzFSBridgeImpl.h"
#include "cloud/azure/AzFSMetaImpl.h"
#include "cloud/azure/AzFileHandle.h"
#include "cloud/azure/AzFolderHandle.h"
#include "cloud/azure/AzSymlinkHandle.h"
#include "cloud/azure/requests/AzCreateContainerRequest.h"
#include "cloud/azure/requests/AzGetBlobPropertiesRequest.h"
#include "cloud/azure/requests/AzGetBlobRequest.h"
#include "cloud/azure/requests/AzGetBlockListRequest.h"
#include "cloud/azure/requests/AzListBlobsRequest.h"
#include "cloud/azure/requests/AzPutBlobRequest.h"
#include "cloud/azure/requests/AzPutBlockRequest.h"
#include "cloud/util/CloudStorage.h"
#include "fs/FSBridge.h"
#include "fs/FSMeta.h"
#include "fs/SyncFileInfo.h"
#include "support/AzureBlobTestNetwork.h"
#include "util/Base64.h"

namespace {

const std::string kHandleAccount = std::string("cloud://azure/") + CloudEndpoints::kEmulatorAccount;
const std::string kHandleRoot = kHandleAccount + "/cont";
constexpr uint64_t kMiB = 1048576;

std::vector<char> HandleBytes(size_t size, char seed) {
  std::vector<char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i % 251);
  return bytes;
}

FSMeta AzMeta(const AzMetadataPairs& pairs) {
  return FSMeta(std::make_shared<AzFSMetaImpl>(pairs));
}

class AzHandlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* container : {"cont", "other"}) {
      auto create = std::make_shared<AzCreateContainerRequest>();
      Connect(container)->Request(create);
      ASSERT_FALSE(create->response.IsError());
      CloudStorage::Instance().GetStorage<AzCredentials>()->Set(
          AzureTestCredentials(azurite_.Port(), container), true);
    }
  }
  void TearDown() override {
    for (const std::string& id : uploadIds_) CloudStorage::Instance().RemoveUploadId(id);
  }

  std::shared_ptr<AzConnection> Connect(const std::string& container = "cont") {
    return AzureConnect(network_, AzureTestCredentials(azurite_.Port(), container));
  }
  ByteVector Get(const std::string& name, int* status = nullptr,
                 const std::string& container = "cont") {
    auto get = std::make_shared<AzGetBlobRequest>(name, 0, 0);
    Connect(container)->Request(get);
    if (status != nullptr) *status = get->response.error.http_code;
    return get->response.IsError() ? ByteVector() : get->response.data;
  }
  AzMetadataPairs Properties(const std::string& name, int* status = nullptr) {
    auto head = std::make_shared<AzGetBlobPropertiesRequest>(name);
    Connect()->Request(head);
    if (status != nullptr) *status = head->response.error.http_code;
    return head->response.metadata;
  }
  void Put(const std::string& name, const std::string& content,
           const AzMetadataMap& metadata = {}, const std::string& container = "cont") {
    auto put = std::make_shared<AzPutBlobRequest>(name, ByteVector(content.data(), content.size()),
                                                  metadata);
    Connect(container)->Request(put);
    ASSERT_FALSE(put->response.IsError()) << name;
  }
  std::vector<std::string> Names() {
    auto list = std::make_shared<AzListBlobsRequest>("", -1, "", "", 0);
    Connect()->Request(list);
    std::vector<std::string> names;
    for (const AzBlobInfo& blob : list->response.blobs) names.push_back(blob.name);
    return names;
  }
  std::string StoredId(const std::string& name) {
    const std::string id = CloudStorage::Instance().GetUploadId(kHandleRoot + "/" + name);
    if (!id.empty()) uploadIds_.push_back(id);
    return id;
  }

  Azurite azurite_;
  S3TestNetwork network_;
  AzureServing serving_{network_, AzureTestCredentials(azurite_.Port(), "cont")};
  std::vector<std::string> uploadIds_;
};

TEST_F(AzHandlesTest, WholeWriteAndReads) {
  AzFileHandle handle(kHandleRoot + "/small.bin");
  ASSERT_TRUE(handle.Open(1));
  IOResult result;
  EXPECT_EQ(handle.WriteAsync("hundred", 7, 0, &result), 7u);
  EXPECT_EQ(result.count, 7u);
  EXPECT_TRUE(handle.Flush(nullptr));
  EXPECT_EQ(BytesText(Get("small.bin")), "hundred");
  EXPECT_EQ(handle.GetSize(nullptr), 7u);

  char buffer[8] = {};
  handle.Seek(2);
  EXPECT_EQ(handle.Read(buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "ndr");
  // The end of the blob cuts the read; a read never writes past length.
  memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(handle.ReadAsync(buffer, 4, 5, nullptr), 2u);
  EXPECT_EQ(std::string(buffer, 3), "ed#");
  memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(handle.ReadAsync(buffer, 2, 0, nullptr), 2u);
  EXPECT_EQ(std::string(buffer, 3), "hu#");
  EXPECT_EQ(handle.ReadAsync(buffer, 0, 0, nullptr), 0u);

  IOResult times;
  EXPECT_EQ(handle.GetMTime(&times), -1);
  EXPECT_EQ(times.error.system_error, ENOSYS);
  handle.Close();

  IOResult closed;
  EXPECT_EQ(handle.ReadAsync(buffer, 2, 0, &closed), 0u);
  EXPECT_EQ(closed.error.system_error, EBADF);
  AzFileHandle reader(kHandleRoot + "/small.bin");
  ASSERT_TRUE(reader.Open(0));
  IOResult refused;
  EXPECT_EQ(reader.WriteAsync("x", 1, 0, &refused), 0u);
  EXPECT_EQ(refused.error.system_error, EACCES);
  AzFileHandle missing(kHandleRoot + "/none.bin");
  ASSERT_TRUE(missing.Open(0));
  IOResult absent;
  EXPECT_EQ(missing.GetSize(&absent), 0u);
  EXPECT_EQ(absent.error.system_error, ENOENT);
}

TEST_F(AzHandlesTest, BlocksCommitInPartOrderOnceComplete) {
  const std::vector<char> content = HandleBytes(10 * kMiB, 'a');
  AzFileHandle handle(kHandleRoot + "/big.bin");
  ASSERT_TRUE(handle.Open(1));
  ASSERT_TRUE(handle.SetSize(content.size(), nullptr));
  IOResult result;
  ASSERT_TRUE(handle.InitMultipartUpload(content.size(), 4 * kMiB, false, &result));
  const std::string id = StoredId("big.bin");
  ASSERT_EQ(DecodeBase64(id).size(), 20u);
  EXPECT_EQ(handle.GetSize(nullptr), 0u);
  EXPECT_EQ(handle.WriteAsync(content.data(), 4 * kMiB, 0, &result), 4 * kMiB);
  EXPECT_EQ(handle.WriteAsync(content.data() + 8 * kMiB, 2 * kMiB, 8 * kMiB, &result), 2 * kMiB);
  // Two parts do not cover 10 MiB: nothing is committed.
  EXPECT_TRUE(handle.Flush(nullptr));
  int status = 0;
  Get("big.bin", &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(handle.WriteAsync(content.data() + 4 * kMiB, 4 * kMiB, 4 * kMiB, &result), 4 * kMiB);
  ASSERT_TRUE(handle.Flush(&result.error)) << result.error.Format(false);
  EXPECT_FALSE(handle.HasMultipartUpload());
  EXPECT_TRUE(CloudStorage::Instance().GetUploadId(kHandleRoot + "/big.bin").empty());
  const ByteVector stored = Get("big.bin");
  ASSERT_EQ(stored.size(), content.size());
  EXPECT_EQ(memcmp(stored.data(), content.data(), content.size()), 0);
}

// An upload whose one part holds the whole blob goes as one Put Blob at
// Flush: no block, no block list, no stored upload id; it counts as an
// upload until Flush, as the download's flush expects. Until then what stood
// at the name stands there still, as before a block list's commit: the
// download's completion takes the blob it finds for an older version.
TEST_F(AzHandlesTest, AOnePartUploadIsOneWholeBlob) {
  const std::vector<char> content = HandleBytes(64000, 'o');
  const std::vector<char> older = HandleBytes(3000, 'p');
  {
    AzFileHandle before(kHandleRoot + "/one.bin");
    ASSERT_TRUE(before.Open(1));
    ASSERT_EQ(before.WriteAsync(older.data(), 3000, 0, nullptr), 3000u);
  }
  AzFileHandle handle(kHandleRoot + "/one.bin");
  ASSERT_TRUE(handle.Open(1));
  ASSERT_TRUE(handle.SetSize(content.size(), nullptr));
  IOResult result;
  ASSERT_TRUE(handle.InitMultipartUpload(content.size(), 4 * kMiB, false, &result));
  EXPECT_TRUE(handle.HasMultipartUpload());
  EXPECT_TRUE(handle.HasPendingParts());
  EXPECT_TRUE(StoredId("one.bin").empty());
  EXPECT_EQ(handle.GetSize(nullptr), 0u);
  ASSERT_EQ(handle.WriteAsync(content.data(), 64000, 0, &result), 64000u)
      << result.error.Format(false);
  EXPECT_EQ(handle.GetSize(nullptr), 64000u);
  EXPECT_EQ(Get("one.bin").size(), older.size());
  ASSERT_TRUE(handle.Flush(&result.error));
  EXPECT_FALSE(handle.HasMultipartUpload());
  const ByteVector stored = Get("one.bin");
  ASSERT_EQ(stored.size(), content.size());
  EXPECT_EQ(memcmp(stored.data(), content.data(), content.size()), 0);
  auto blocks = std::make_shared<AzGetBlockListRequest>("one.bin", kAzBlockListAll);
  Connect()->Request(blocks);
  ASSERT_FALSE(blocks->response.IsError());
  EXPECT_TRUE(blocks->response.committed.empty());
  EXPECT_TRUE(blocks->response.uncommitted.empty());

  // An abort before the part forgets the upload, and a new one can begin.
  AzFileHandle aborted(kHandleRoot + "/two.bin");
  ASSERT_TRUE(aborted.Open(1));
  ASSERT_TRUE(aborted.InitMultipartUpload(content.size(), 4 * kMiB, false, nullptr));
  EXPECT_TRUE(aborted.AbortMultipartUpload(0, nullptr));
  EXPECT_FALSE(aborted.HasMultipartUpload());
  ASSERT_TRUE(aborted.InitMultipartUpload(content.size(), 4 * kMiB, false, nullptr));
  EXPECT_EQ(aborted.WriteAsync(content.data(), 64000, 0, nullptr), 64000u);
  EXPECT_TRUE(aborted.Flush(nullptr));
  EXPECT_EQ(Get("two.bin").size(), content.size());
  // Continuing needs a stored upload, which one part never leaves.
  AzFileHandle resumed(kHandleRoot + "/one.bin");
  ASSERT_TRUE(resumed.Open(1));
  IOResult missing;
  EXPECT_FALSE(resumed.InitMultipartUpload(content.size(), 4 * kMiB, true, &missing));
  EXPECT_EQ(missing.error.system_error, ENOENT);
}

TEST_F(AzHandlesTest, ParallelBlocks) {
  const std::vector<char> content = HandleBytes(4 * 65536 + 7, 'p');
  AzFileHandle handle(kHandleRoot + "/parallel.bin");
  ASSERT_TRUE(handle.Open(1));
  handle.SetSize(content.size(), nullptr);
  ASSERT_TRUE(handle.InitMultipartUpload(content.size(), 65536, false, nullptr));
  StoredId("parallel.bin");
  std::vector<std::thread> writers;
  for (uint64_t part = 0; part < 5; ++part) {
    writers.emplace_back([&, part] {
      const uint64_t offset = part * 65536;
      const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(65536, content.size() - offset));
      EXPECT_EQ(handle.WriteAsync(content.data() + offset, length, offset, nullptr), length);
    });
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_TRUE(handle.Flush(nullptr));
  const ByteVector stored = Get("parallel.bin");
  ASSERT_EQ(stored.size(), content.size());
  EXPECT_EQ(memcmp(stored.data(), content.data(), content.size()), 0);
}

TEST_F(AzHandlesTest, UploadsResumeFromTheirOwnBlocks) {
  const std::vector<char> content = HandleBytes(10 * kMiB, 'r');
  {
    AzFileHandle first(kHandleRoot + "/resume.bin");
    ASSERT_TRUE(first.Open(1));
    ASSERT_TRUE(first.InitMultipartUpload(content.size(), 4 * kMiB, false, nullptr));
    EXPECT_EQ(first.WriteAsync(content.data(), 4 * kMiB, 0, nullptr), 4 * kMiB);
    EXPECT_EQ(first.WriteAsync(content.data() + 4 * kMiB, 4 * kMiB, 4 * kMiB, nullptr), 4 * kMiB);
    first.Close();
  }
  const std::string id = StoredId("resume.bin");
  ASSERT_FALSE(id.empty());
  // Blocks of another program and of another upload lie beside the
  // upload's own (the service takes ids of one length only in a blob).
  ByteVector otherUpload = AzFileHandle(kHandleRoot + "/x").EncodeBlockId(3);
  otherUpload.resize(AzFileHandle::kBlockIdSize, 0x55);
  const ByteVector otherProgram("another program's block id...", 29);
  for (const ByteVector& blockId : {otherProgram, otherUpload}) {
    auto block = std::make_shared<AzPutBlockRequest>("resume.bin", blockId, ByteVector("x", 1));
    Connect()->Request(block);
    ASSERT_FALSE(block->response.IsError())
        << Base64EncodeString(blockId) << " " << block->response.error.GetMessage();
  }

  AzFileHandle second(kHandleRoot + "/resume.bin");
  ASSERT_TRUE(second.Open(1));
  IOResult result;
  ASSERT_TRUE(second.InitMultipartUpload(content.size(), 4 * kMiB, true, &result))
      << result.error.Format(false);
  EXPECT_EQ(second.GetSize(nullptr), 8 * kMiB);
  EXPECT_EQ(second.WriteAsync(content.data() + 8 * kMiB, 2 * kMiB, 8 * kMiB, nullptr), 2 * kMiB);
  ASSERT_TRUE(second.Flush(nullptr));
  const ByteVector stored = Get("resume.bin");
  ASSERT_EQ(stored.size(), content.size());
  EXPECT_EQ(memcmp(stored.data(), content.data(), content.size()), 0);

  // Continuing what is not stored fails; a stored upload with blocks that
  // is not to be continued starts afresh.
  AzFileHandle none(kHandleRoot + "/none.bin");
  ASSERT_TRUE(none.Open(1));
  IOResult missing;
  EXPECT_FALSE(none.InitMultipartUpload(8 * kMiB, 4 * kMiB, true, &missing));
  EXPECT_EQ(missing.error.system_error, ENOENT);
  {
    AzFileHandle left(kHandleRoot + "/restart.bin");
    ASSERT_TRUE(left.Open(1));
    ASSERT_TRUE(left.InitMultipartUpload(8 * kMiB, 4 * kMiB, false, nullptr));
    EXPECT_EQ(left.WriteAsync(content.data(), 4 * kMiB, 0, nullptr), 4 * kMiB);
  }
  const std::string leftId = StoredId("restart.bin");
  AzFileHandle restart(kHandleRoot + "/restart.bin");
  ASSERT_TRUE(restart.Open(1));
  ASSERT_TRUE(restart.InitMultipartUpload(8 * kMiB, 4 * kMiB, false, nullptr));
  const std::string newId = StoredId("restart.bin");
  EXPECT_NE(newId, leftId);
  EXPECT_EQ(restart.GetSize(nullptr), 0u);

  // A block of another length than its part's cannot be continued; the
  // handle is left without an upload, so it can start one.
  {
    AzFileHandle left(kHandleRoot + "/sizes.bin");
    ASSERT_TRUE(left.Open(1));
    ASSERT_TRUE(left.InitMultipartUpload(8 * kMiB, 4 * kMiB, false, nullptr));
    EXPECT_EQ(left.WriteAsync(content.data(), 4 * kMiB, 0, nullptr), 4 * kMiB);
  }
  StoredId("sizes.bin");
  AzFileHandle sizes(kHandleRoot + "/sizes.bin");
  ASSERT_TRUE(sizes.Open(1));
  IOResult wrongSize;
  EXPECT_FALSE(sizes.InitMultipartUpload(8 * kMiB, 2 * kMiB, true, &wrongSize));
  EXPECT_EQ(wrongSize.error.system_error, ENOENT);
  EXPECT_FALSE(sizes.HasMultipartUpload());
}

// An aborted upload is forgotten, stored id included, so the handle can
// start another.
TEST_F(AzHandlesTest, AbortThenInitAgain) {
  const std::vector<char> content = HandleBytes(8 * kMiB, 'b');
  AzFileHandle handle(kHandleRoot + "/abort.bin");
  ASSERT_TRUE(handle.Open(1));
  ASSERT_TRUE(handle.InitMultipartUpload(content.size(), 4 * kMiB, false, nullptr));
  StoredId("abort.bin");
  EXPECT_EQ(handle.WriteAsync(content.data(), 4 * kMiB, 0, nullptr), 4 * kMiB);
  EXPECT_TRUE(handle.AbortMultipartUpload(0, nullptr));
  EXPECT_FALSE(handle.HasMultipartUpload());
  EXPECT_TRUE(CloudStorage::Instance().GetUploadId(kHandleRoot + "/abort.bin").empty());
  ASSERT_TRUE(handle.InitMultipartUpload(content.size(), 4 * kMiB, false, nullptr));
  StoredId("abort.bin");
  EXPECT_EQ(handle.WriteAsync(content.data(), 4 * kMiB, 0, nullptr), 4 * kMiB);
  EXPECT_EQ(handle.WriteAsync(content.data() + 4 * kMiB, 4 * kMiB, 4 * kMiB, nullptr), 4 * kMiB);
  ASSERT_TRUE(handle.Flush(nullptr));
  EXPECT_EQ(Get("abort.bin").size(), content.size());
}

TEST_F(AzHandlesTest, CopiesAndMetadata) {
  Put("source.txt", "copied", {}, "other");
  AzFileHandle copy(kHandleRoot + "/copy.txt");
  const FSMeta meta = AzMeta({{"mode", "33188"}});
  // The source's own container, not the handle's.
  ASSERT_TRUE(copy.CopyFrom(kHandleAccount + "/other/source.txt", 1, const_cast<FSMeta*>(&meta), 0))
      << copy.GetLastError().Format(false);
  EXPECT_EQ(BytesText(Get("copy.txt")), "copied");
  EXPECT_EQ(Properties("copy.txt"), (AzMetadataPairs{{"mode", "33188"}}));
  EXPECT_FALSE(copy.CopyFrom("cloud://azure/another/cont/source.txt", 1, 0));
  EXPECT_EQ(copy.GetLastError().system_error, EXDEV);

  AzFileHandle handle(kHandleRoot + "/copy.txt");
  const auto stale = handle.WriteFSMeta(AzMeta({{"mode", "33261"}}), 6, 1000);
  EXPECT_FALSE(stale.written);
  EXPECT_EQ(handle.GetLastError().http_code, 412);
  const auto written = handle.WriteFSMeta(AzMeta({{"mode", "33261"}}), 6, -1);
  EXPECT_TRUE(written.written);
  EXPECT_GT(written.newTime.value_or(-1), 0);
  EXPECT_EQ(Properties("copy.txt"), (AzMetadataPairs{{"mode", "33261"}}));

  AzFileHandle empty(kHandleRoot + "/empty.txt");
  ASSERT_TRUE(empty.CreateItem(false, &meta, nullptr));
  EXPECT_EQ(Get("empty.txt").size(), 0u);
  EXPECT_TRUE(empty.Delete(false, nullptr));
  ErrorInfo gone;
  EXPECT_FALSE(empty.Delete(false, &gone));
  EXPECT_EQ(gone.system_error, ENOENT);
}

TEST_F(AzHandlesTest, FoldersAndLinks) {
  AzFolderHandle folder(kHandleRoot + "/a/b");
  const FSMeta meta = AzMeta({{"mode", "16877"}, {"mtime", "5"}});
  ASSERT_TRUE(folder.CreateItem(false, &meta, nullptr));
  EXPECT_EQ(Get("a/b/").size(), 0u);
  EXPECT_EQ(Properties("a/b/"), (AzMetadataPairs{{"mode", "16877"}, {"mtime", "5"}}));
  EXPECT_FALSE(folder.WriteFSMeta(AzMeta({{"mode", "16832"}}), 0, 1000).written);
  EXPECT_TRUE(folder.WriteFSMeta(AzMeta({{"mode", "16832"}}), 0, -1).written);
  EXPECT_EQ(Properties("a/b/"), (AzMetadataPairs{{"mode", "16832"}}));
  EXPECT_FALSE(folder.Open(0));
  EXPECT_FALSE(folder.IsOpen());
  // A folder only implied by a blob below it gets a marker that carries its
  // metadata, rather than losing it.
  Put("implied/x.txt", "x");
  EXPECT_TRUE(
      AzFolderHandle(kHandleRoot + "/implied").WriteFSMeta(AzMeta({{"mode", "16877"}}), 0, -1).written);
  EXPECT_EQ(Properties("implied/"), (AzMetadataPairs{{"mode", "16877"}}));
  EXPECT_TRUE(AzFolderHandle(kHandleRoot + "/implied").Delete(true, nullptr));

  Put("a/b/c.txt", "c");
  Put("a/b/d/", "");
  Put("a/b/d/e.txt", "e");
  Put("keep.txt", "k");
  ErrorInfo error;
  ASSERT_TRUE(folder.Delete(true, &error)) << error.Format(false);
  EXPECT_EQ(Names(), (std::vector<std::string>{"keep.txt"}));
  // A folder of neither blobs nor marker deletes cleanly.
  EXPECT_TRUE(AzFolderHandle(kHandleRoot + "/nothing").Delete(true, nullptr));

  // The container root sends nothing for itself, and a recursive delete of
  // it removes its blobs only.
  AzFolderHandle root(kHandleRoot);
  EXPECT_TRUE(root.CreateItem(false, nullptr));
  EXPECT_EQ(Names(), (std::vector<std::string>{"keep.txt"}));
  EXPECT_TRUE(root.Delete(true, nullptr));
  EXPECT_TRUE(Names().empty());
  EXPECT_TRUE(SyncFileInfo(FSBridge::CreateDefault(FSBridge::kAzureBlob)->CreateFileInfo(kHandleRoot))
                  .IsDirectory());

  // A link made without metadata still reads back as a link.
  AzSymlinkHandle link(kHandleRoot + "/link");
  const std::string target = "../target";
  ASSERT_TRUE(link.CreateItem(false, &target));
  EXPECT_EQ(Properties("link"), (AzMetadataPairs{{"mode", "41471"}}));
  const SyncFileInfo info = FSBridge::CreateDefault(FSBridge::kAzureBlob)->CreateFileInfo(kHandleRoot + "/link");
  EXPECT_TRUE(info.IsSymlink());
  EXPECT_EQ(info.GetLinkTarget(), target);
  AzSymlinkHandle withMode(kHandleRoot + "/link2");
  const FSMeta linkMeta = AzMeta({{"mode", "41453"}, {"mtime", "9"}});
  ASSERT_TRUE(withMode.CreateItem(false, &linkMeta, &target));
  EXPECT_EQ(Properties("link2"), (AzMetadataPairs{{"mode", "41453"}, {"mtime", "9"}}));
  const std::string tooLong(1025, 'x');
  AzSymlinkHandle longLink(kHandleRoot + "/long");
  EXPECT_FALSE(longLink.CreateItem(false, &tooLong));
  EXPECT_EQ(longLink.GetLastError().sync_error, SE_FS_INVALID_SYMLINK);
  int status = 0;
  Properties("long", &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(link.GetType(), 3);
  EXPECT_FALSE(link.IsOpen());
}

TEST_F(AzHandlesTest, BridgeAnswers) {
  const FSBridge bridge = FSBridge::CreateDefault(FSBridge::kAzureBlob);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->GetFileSystemName(kHandleRoot), "AzureBlob");
  EXPECT_EQ(bridge->GetMinPartSize(), 32768);
  EXPECT_EQ(bridge->GetMaxPartSize(), 104857600);
  EXPECT_EQ(bridge->GetMaxPartsCount(), 10000);
  EXPECT_EQ(bridge->GetMaxPathLength(), 1024);
  EXPECT_EQ(bridge->GetMaxPathComponentLength(), 1024);
  EXPECT_TRUE(bridge->UsesMultipartUpload());
  EXPECT_FALSE(bridge->SupportsSetFileTimes());
  EXPECT_EQ(bridge->CreateAsyncFileHandle(kHandleRoot + "/f", nullptr), nullptr);
  struct Case {
    const char* name;
    const char* valid;
  };
  for (const Case& c : {Case{"x.", "x_"}, Case{"a\rb\nc", "a_b_c"}, Case{"a/b", "a/b"},
                        Case{"a/", "a_"}, Case{"", ""}, Case{"x.y", "x.y"}}) {
    EXPECT_EQ(bridge->MakeValidFileName(c.name, 255), c.valid) << c.name;
  }
  EXPECT_EQ(bridge->CreateHandle(kHandleRoot + "/f", 1)->GetType(), 1);
  EXPECT_EQ(bridge->CreateHandle(kHandleRoot + "/f", 4)->GetType(), 1);
  EXPECT_EQ(bridge->CreateHandle(kHandleRoot + "/f", 2)->GetType(), 2);
  EXPECT_EQ(bridge->CreateHandle(kHandleRoot + "/f", 3)->GetType(), 3);

  ASSERT_TRUE(bridge->CreateDirectory(kHandleRoot + "/only-marker", nullptr));
  ErrorInfo error;
  EXPECT_TRUE(bridge->IsDirectoryEmpty(kHandleRoot + "/only-marker", &error));
  Put("full/x", "x");
  EXPECT_FALSE(bridge->IsDirectoryEmpty(kHandleRoot + "/full", &error));
  CloudStorage::Instance().GetStorage<AzCredentials>()->Set(
      AzureTestCredentials(azurite_.Port(), "nocontainer"), true);
  EXPECT_TRUE(bridge->IsDirectoryEmpty(kHandleAccount + "/nocontainer/dir", &error));
  EXPECT_FALSE(error.IsError());
  // No credentials for the container: the listing fails with 401.
  EXPECT_FALSE(bridge->IsDirectoryEmpty(kHandleAccount + "/unknown/dir", &error));
  EXPECT_EQ(error.http_code, 401);
  ErrorInfo deleteError;
  EXPECT_FALSE(AzFolderHandle(kHandleAccount + "/unknown/dir").Delete(true, &deleteError));
  EXPECT_EQ(deleteError.http_code, 401);
}

}  // namespace
