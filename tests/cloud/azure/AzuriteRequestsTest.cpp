// The requests against the storage emulator, which checks every Shared Key
// signature: once with its published account and once with an account of
// the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "cloud/azure/requests/AzCopyBlobRequest.h"
#include "cloud/azure/requests/AzCreateContainerRequest.h"
#include "cloud/azure/requests/AzDeleteBlobRequest.h"
#include "cloud/azure/requests/AzDeleteContainerRequest.h"
#include "cloud/azure/requests/AzGetBlobPropertiesRequest.h"
#include "cloud/azure/requests/AzGetBlobRequest.h"
#include "cloud/azure/requests/AzGetBlockListRequest.h"
#include "cloud/azure/requests/AzGetContainerPropertiesRequest.h"
#include "cloud/azure/requests/AzListBlobsRequest.h"
#include "cloud/azure/requests/AzListContainersRequest.h"
#include "cloud/azure/requests/AzPutBlobRequest.h"
#include "cloud/azure/requests/AzPutBlockListRequest.h"
#include "cloud/azure/requests/AzPutBlockRequest.h"
#include "cloud/azure/requests/AzSetBlobMetadataRequest.h"
#include "support/AzureBlobTestNetwork.h"

namespace {

// The same account and key go to the emulator in the fixture's constructor and into the
// credentials each request is signed with. Both sides must hold the same pair, or the signatures
// will not match.
constexpr const char kOwnAccount[] = "acct1";
constexpr const char kOwnKey[] = "dGVzdGtleS0wMTIzNDU2Nzg5";

// One run of the suite. The name becomes part of the test's name, so it must be unique among the
// values and made only of letters, digits and underscores.
struct Account {
  const char* name;
  const char* account;
  const char* key;
};

// GoogleTest builds a new fixture for each test and parameter, so no test sees another's network
// or emulator object. Members are destroyed in reverse order: the emulator goes before the
// network.
class AzuriteRequestsTest : public ::testing::TestWithParam<Account> {
 protected:
  AzuriteRequestsTest() : azurite_(GetParam().account, GetParam().key) {}

  AzCredentials Credentials(const std::string& container) const {
    return AzureTestCredentials(azurite_.Port(), container, GetParam().account, GetParam().key);
  }
  // Connects anew for each call, so the container can change from one request to the next. The
  // answer is stored in the request itself, and returning the same pointer lets a caller send and
  // check in one expression.
  template <typename T>
  std::shared_ptr<T> Send(std::shared_ptr<T> request, const std::string& container = "cont") {
    AzureConnect(network_, Credentials(container))->Request(request);
    return request;
  }
  // A failed expectation here does not end the test, so later steps still run. The emulator's log
  // is added to the message because the status alone seldom tells why a request was refused.
  template <typename T>
  void ExpectSuccess(const std::shared_ptr<T>& request) {
    EXPECT_FALSE(request->response.IsError())
        << request->response.error.http_code << " " << request->response.error.GetMessage()
        << "\n"
        << azurite_.Log();
  }

  S3TestNetwork network_;
  Azurite azurite_;
};

// One long sequence on shared state: later steps read, copy, list and delete what earlier ones
// wrote, so the order of the blocks matters.
TEST_P(AzuriteRequestsTest, ContainersBlobsMetadataAndBlocks) {
  for (const char* container : {"cont", "dest"}) {
    ExpectSuccess(Send(std::make_shared<AzCreateContainerRequest>(), container));
  }
  auto properties = Send(std::make_shared<AzGetContainerPropertiesRequest>());
  ExpectSuccess(properties);
  EXPECT_FALSE(properties->response.etag.empty());
  EXPECT_GT(properties->response.last_modified, 0);
  // No step creates "none". A missing container is reported with the same system_error, 2, as the
  // missing blob at the end of this test.
  auto missing = Send(std::make_shared<AzGetContainerPropertiesRequest>(), "none");
  EXPECT_EQ(missing->response.error.system_error, 2);

  // Names the service orders by name, not by line ("a1:" sorts before
  // "a:"), and one with capitals.
  const AzMetadataMap metadata = {{"a", "1"}, {"a1", "2"}, {"Color", "red"}, {"mode", "33188"}};
  auto put = Send(std::make_shared<AzPutBlobRequest>("dir/a b.txt", ByteVector("hello", 5),
                                                     metadata));
  ExpectSuccess(put);
  // The digest is held as 16 raw bytes, not as 32 hex digits or Base64 text.
  EXPECT_EQ(put->response.content_md5.size(), 16u);
  auto read = Send(std::make_shared<AzGetBlobPropertiesRequest>("dir/a b.txt"));
  ExpectSuccess(read);
  EXPECT_EQ(read->response.size, 5u);
  EXPECT_EQ(read->response.etag, put->response.etag);
  AzMetadataPairs lowered;
  // The binding copies each pair, so lowering the name leaves the response as it was. Case and
  // order are evened out because the comparison is meant to hold for names and values only. The
  // cast to unsigned char is needed because tolower is undefined for negative values.
  for (auto [name, value] : read->response.metadata) {
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    lowered.emplace_back(name, value);
  }
  std::sort(lowered.begin(), lowered.end());
  EXPECT_EQ(lowered, (AzMetadataPairs{{"a", "1"}, {"a1", "2"}, {"color", "red"}, {"mode", "33188"}}));

  // A condition older than the blob is refused; none is needed.
  auto stale = Send(std::make_shared<AzSetBlobMetadataRequest>("dir/a b.txt", AzMetadataMap{{"x", "1"}},
                                                               read->response.last_modified - 10));
  EXPECT_TRUE(stale->response.IsError());
  EXPECT_EQ(stale->response.error.http_code, 412);
  ExpectSuccess(Send(std::make_shared<AzSetBlobMetadataRequest>(
      "dir/a b.txt", AzMetadataMap{{"x", "1"}}, read->response.last_modified + 10)));
  auto set = Send(std::make_shared<AzSetBlobMetadataRequest>("dir/a b.txt", AzMetadataMap{{"y", "2"}}));
  ExpectSuccess(set);
  // Setting metadata replaces the whole set: after x and then y were written, neither x nor the
  // four first names remain.
  read = Send(std::make_shared<AzGetBlobPropertiesRequest>("dir/a b.txt"));
  EXPECT_EQ(read->response.metadata, (AzMetadataPairs{{"y", "2"}}));

  // Offset 1 and length 3 select bytes 1 to 3 of "hello", which is "ell". The status of a
  // successful answer is also kept in response.error, here 206 for partial content.
  auto range = Send(std::make_shared<AzGetBlobRequest>("dir/a b.txt", 1, 3));
  ExpectSuccess(range);
  EXPECT_EQ(BytesText(range->response.data), "ell");
  EXPECT_EQ(range->response.error.http_code, 206);

  // Blocks sent out of order, committed in the list's order.
  std::vector<AzBlockInfo> blocks;
  // Each id is 10 bytes, the 9 of "block-id-" and one digit, as the service wants ids of equal
  // length within a blob. The temporary strings live until the end of the full statement, so their
  // data outlasts the send.
  for (const char* part : {"1", "3", "2"}) {
    auto block = Send(std::make_shared<AzPutBlockRequest>(
        "big", ByteVector((std::string("block-id-") + part).data(), 10),
        ByteVector((std::string("part") + part).data(), 5)));
    ExpectSuccess(block);
    EXPECT_EQ(block->response.size, 5u);
    blocks.push_back(block->response.Block());
  }
  auto uncommitted = Send(std::make_shared<AzGetBlockListRequest>("big", kAzBlockListAll));
  ExpectSuccess(uncommitted);
  // An assertion, since the next lines index the list. Index 1 is the block sent second, the one
  // holding "part3".
  ASSERT_EQ(uncommitted->response.uncommitted.size(), 3u);
  EXPECT_EQ(uncommitted->response.uncommitted[1].block_id, blocks[1].block_id);
  EXPECT_EQ(uncommitted->response.uncommitted[1].size, 5u);
  EXPECT_TRUE(uncommitted->response.committed.empty());
  // Turns the sending order 1, 3, 2 into 1, 2, 3, so the blob must read "part1part2part3" whatever
  // order the blocks arrived in.
  std::swap(blocks[1], blocks[2]);
  ExpectSuccess(Send(std::make_shared<AzPutBlockListRequest>("big", blocks)));
  auto whole = Send(std::make_shared<AzGetBlobRequest>("big", 0, 0));
  EXPECT_EQ(BytesText(whole->response.data), "part1part2part3");
  auto committed = Send(std::make_shared<AzGetBlockListRequest>("big", kAzBlockListCommitted));
  EXPECT_EQ(committed->response.committed.size(), 3u);

  // Copies within the container and from another one.
  ExpectSuccess(Send(std::make_shared<AzCopyBlobRequest>("copy", "big")));
  auto across = std::make_shared<AzCopyBlobRequest>("from-c", "big", AzMetadataMap{{"m", "1"}});
  // The connection addresses "dest", so the source's container has to be named. The copy before
  // leaves it unset and finds "big" in its own container.
  across->source_container = "cont";
  ExpectSuccess(Send(across, "dest"));
  auto copied = Send(std::make_shared<AzGetBlobRequest>("from-c", 0, 0), "dest");
  EXPECT_EQ(BytesText(copied->response.data), "part1part2part3");

  // With a limit of 1 only "big" comes back, and the marker is set because "copy" and "dir/" are
  // still to come. The next listing passes -1 and gets all three entries.
  auto listing = Send(std::make_shared<AzListBlobsRequest>("", 1, "/", "", 2));
  ExpectSuccess(listing);
  ASSERT_EQ(listing->response.blobs.size(), 1u);
  EXPECT_EQ(listing->response.blobs[0].name, "big");
  EXPECT_FALSE(listing->response.next_marker.empty());
  auto all = Send(std::make_shared<AzListBlobsRequest>("", -1, "/", "", 2));
  ExpectSuccess(all);
  std::string names;
  for (const AzBlobInfo& entry : all->response.blobs) {
    // A prefix entry carries its name without the delimiter, so "dir" is written as "dir/ ".
    names += entry.name + (entry.is_prefix ? "/ " : " ");
  }
  EXPECT_EQ(names, "big copy dir/ ");
  // Without a delimiter the listing goes down into "dir/" and returns the blob itself.
  auto deep = Send(std::make_shared<AzListBlobsRequest>("dir/", 1000, "", "", 2));
  ASSERT_EQ(deep->response.blobs.size(), 1u);
  EXPECT_EQ(deep->response.blobs[0].size, 5u);
  // Metadata is held by pointer, so it is checked before it is dereferenced.
  ASSERT_NE(deep->response.blobs[0].metadata, nullptr);
  EXPECT_EQ(*deep->response.blobs[0].metadata, (AzMetadataPairs{{"y", "2"}}));

  // The empty container name addresses the account as a whole. Exactly two are expected, so the
  // emulator must start without containers of its own.
  auto containers = Send(std::make_shared<AzListContainersRequest>("", -1, "", 0), "");
  ExpectSuccess(containers);
  ASSERT_EQ(containers->response.containers.size(), 2u);
  EXPECT_EQ(containers->response.containers.front().name, "cont");

  ExpectSuccess(Send(std::make_shared<AzDeleteBlobRequest>("copy")));
  EXPECT_EQ(Send(std::make_shared<AzDeleteBlobRequest>("copy"))->response.error.system_error, 2);
  // "dest" still holds "from-c": a container need not be empty to be deleted.
  ExpectSuccess(Send(std::make_shared<AzDeleteContainerRequest>(), "dest"));
}

// Only the key differs from valid credentials. This test creates no container, yet expects 403 and
// not a missing container, so the refusal has to come from the signature.
TEST_P(AzuriteRequestsTest, WrongKeyIsRefused) {
  AzCredentials credentials = Credentials("cont");
  credentials.key = Secrets::String(std::string("d3Jvbmcta2V5"));
  auto request = std::make_shared<AzGetContainerPropertiesRequest>();
  AzureConnect(network_, credentials)->Request(request);
  EXPECT_EQ(request->response.error.http_code, 403);
  EXPECT_EQ(request->response.error.system_error, 13);
}

// Runs each test once per account, with names ending in /Emulator and /Own. Without the naming
// function they would end in /0 and /1.
INSTANTIATE_TEST_SUITE_P(Accounts, AzuriteRequestsTest,
                         ::testing::Values(Account{"Emulator", "", ""},
                                           Account{"Own", kOwnAccount, kOwnKey}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
