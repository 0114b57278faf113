// The cloud listings through get_fs_entries_list: against the S3 emulator,
// Azurite and scripted provider answers (pages, truncated lists, failures),
// and the refill steps' marker and cancel handling.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "cloud/s3/S3Credentials.h"
#include "orx/actions/CloudActionConsole.h"
#include "orx/actions/CloudListing.h"
#include "orx/actions/ListedPage.h"
#include "support/AzureBlobTestNetwork.h"
#include "support/HttpResponder.h"
#include "support/S3TestNetwork.h"
#include "support/TempFolder.h"

namespace {

using Strings = std::vector<std::string>;

using CloudPage = ListedPage;

// An S3 list page of common prefixes p<first>..p<first+count-1> under
// prefix, truncated with a next marker unless it is the last.
std::string PrefixPage(int first, int count, const std::string& next) {
  std::string body = "<?xml version=\"1.0\"?><ListBucketResult><Name>bkt</Name>";
  body += next.empty() ? "<IsTruncated>false</IsTruncated>"
                       : "<IsTruncated>true</IsTruncated><NextMarker>" + next + "</NextMarker>";
  for (int i = first; i < first + count; ++i) {
    body += "<CommonPrefixes><Prefix>d/p" + std::to_string(i) + "/</Prefix></CommonPrefixes>";
  }
  body += "</ListBucketResult>";
  return S3Answer("200 OK", "Content-Type: application/xml\r\n", body);
}

std::string ObjectsPage(const Strings& keys, const std::string& tail) {
  std::string body = "<?xml version=\"1.0\"?><ListBucketResult><Name>bkt</Name>" + tail;
  for (const std::string& key : keys) {
    body += "<Contents><Key>" + key + "</Key><ETag>\"e\"</ETag><Size>1</Size></Contents>";
  }
  body += "</ListBucketResult>";
  return S3Answer("200 OK", "Content-Type: application/xml\r\n", body);
}

int CountRequests(const std::string& recorded) {
  int count = 0;
  for (size_t at = recorded.find("=== connection"); at != std::string::npos;
       at = recorded.find("=== connection", at + 1)) {
    ++count;
  }
  return count;
}

class CloudListingTest : public ::testing::Test {
 protected:
  CloudPage List(const std::string& path, const std::string& creds, const std::string& more = "") {
    const ActionReply reply =
        cloud_.Last(R"({"m":"action","action":"get_fs_entries_list","token":"L","path":")" + path +
                    R"(","creds":)" + creds + more + "}");
    return CloudPage::FromReply(reply.error, reply.info);
  }

  CloudActionConsole cloud_;
};

TEST_F(CloudListingTest, S3EmulatorFoldersFilesAndBuckets) {
  S3rver server("bkt");
  AwsCli aws(server.Url());
  for (const char* key : {"a/x", "a/y/z", "a/", "top"}) {
    ASSERT_TRUE(aws.Run({"s3api", "put-object", "--bucket", "bkt", "--key", key}));
  }
  const std::string creds = S3Creds(server.Port());
  // The folder marker "a/" is neither a folder nor a nameless file.
  const CloudPage folders = List("cloud:/s3/us-east-1/bkt/a", creds);
  EXPECT_EQ(folders.error, "");
  EXPECT_EQ(folders.Names("folders"), Strings{"y"});
  EXPECT_EQ(folders.info.AsDict().GetString("path"), "cloud:/s3/us-east-1/bkt/a");
  EXPECT_EQ(List("cloud:/s3/us-east-1/bkt/a/", creds, R"(,"entry":"file")").Names("files"),
            Strings{"x"});
  // The container's root lists its top level.
  EXPECT_EQ(List("cloud:/s3/us-east-1/bkt", creds).Names("folders"), Strings{"a"});
  EXPECT_EQ(List("cloud:/s3/us-east-1/bkt", creds, R"(,"entry":"file")").Names("files"),
            Strings{"top"});
  // Above the bucket: the account's buckets, under "folders" even for files.
  for (const char* path : {"cloud:/s3/us-east-1", "cloud:/s3"}) {
    const CloudPage buckets = List(path, creds, R"(,"entry":"file")");
    EXPECT_EQ(buckets.Names("folders"), Strings{"bkt"}) << path;
    EXPECT_FALSE(buckets.info.AsDict().GetBool("isEmpty", true)) << path;
  }
  const CloudPage empty = List("cloud:/s3/us-east-1/bkt/none", creds);
  EXPECT_EQ(empty.Names("folders"), Strings{});
  EXPECT_TRUE(empty.info.AsDict().GetBool("isEmpty", false));
}

TEST_F(CloudListingTest, PagesFollowTheProviderMarkerWithoutRepeatingANameOrStoppingEarly) {
  std::vector<std::string> answers;
  for (int round = 0; round < 2; ++round) {
    answers.push_back(PrefixPage(0, 1000, "d/p999/"));
    answers.push_back(PrefixPage(1000, 1000, "d/p1999/"));
    answers.push_back(PrefixPage(2000, 500, ""));
  }
  HttpResponder responder("sequence", ResponderScript(answers));
  const std::string creds = S3Creds(responder.Port());
  const std::string path = "cloud:/s3/us-east-1/bkt/d";

  std::set<std::string> seen;
  std::vector<size_t> sizes;
  std::string token;
  for (int page = 0; page < 3; ++page) {
    const std::string more =
        R"(,"maxEntries":1000)" + (token.empty() ? "" : R"(,"continuationToken":")" + token + "\"");
    const CloudPage got = List(path, creds, more);
    ASSERT_EQ(got.error, "");
    sizes.push_back(got.Names("folders").size());
    for (const std::string& name : got.Names("folders")) EXPECT_TRUE(seen.insert(name).second);
    if (page < 2) {
      EXPECT_EQ(got.Token().size(), 32u);
      if (!token.empty()) {
        EXPECT_EQ(got.Token(), token);
      }
      token = got.Token();
    } else {
      EXPECT_EQ(got.Token(), "");
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(seen.size(), 2500u);
  EXPECT_EQ(seen.count("p2499"), 1u);

  // Unlimited: one page from three requests, the marker carried along.
  const CloudPage all = List(path, creds);
  EXPECT_EQ(all.Names("folders").size(), 2500u);
  EXPECT_EQ(all.Token(), "");
  const std::string requests = responder.Requests();
  EXPECT_EQ(CountRequests(requests), 6);
  EXPECT_NE(requests.find("marker=d%2Fp999%2F"), std::string::npos) << requests.substr(0, 600);
  EXPECT_NE(requests.find("marker=d%2Fp1999%2F"), std::string::npos);
  EXPECT_NE(requests.find("prefix=d%2F"), std::string::npos);
}

TEST_F(CloudListingTest, ATruncatedListWithoutNextMarkerStillListsToTheEnd) {
  HttpResponder responder(
      "sequence", ResponderScript({ObjectsPage({"f/k1"}, "<IsTruncated>true</IsTruncated>"),
                                   ObjectsPage({"f/k1"},
                                               "<IsTruncated>true</IsTruncated>"
                                               "<NextContinuationToken>t2</NextContinuationToken>"),
                                   ObjectsPage({"f/k2"}, "<IsTruncated>false</IsTruncated>")}));
  const CloudPage page =
      List("cloud:/s3/us-east-1/bkt/f", S3Creds(responder.Port()), R"(,"entry":"file")");
  EXPECT_EQ(page.error, "");
  EXPECT_EQ(page.Names("files"), (Strings{"k1", "k2"}));
  EXPECT_EQ(page.Token(), "");
}

TEST_F(CloudListingTest, AFailedRequestFailsThePageWithoutItsNames) {
  const std::string denied = S3Answer(
      "403 Forbidden", "Content-Type: application/xml\r\n",
      "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
      "</Error>");
  HttpResponder responder("sequence", ResponderScript({PrefixPage(0, 3, "d/p2/"), denied}));
  const CloudPage page = List("cloud:/s3/us-east-1/bkt/d", S3Creds(responder.Port()));
  EXPECT_EQ(page.error, "Failed to list folders: Access Denied (AccessDenied, HTTP Code 403)");
  EXPECT_EQ(page.info.AsDict().Find("path"), nullptr);
}

TEST_F(CloudListingTest, AProviderRepeatingItsMarkerEndsTheListingWithAnError) {
  HttpResponder responder("sequence",
                          ResponderScript({PrefixPage(0, 2, "d/p1/"), PrefixPage(2, 2, "d/p1/")}));
  const CloudPage page = List("cloud:/s3/us-east-1/bkt/d", S3Creds(responder.Port()));
  EXPECT_EQ(page.error,
            "Failed to list folders: The listing ended: the next page's token was already sent in "
            "this listing");
  EXPECT_EQ(CountRequests(responder.Requests()), 2);
}

TEST_F(CloudListingTest, RefusalsSendNoRequest) {
  HttpResponder responder("answer", PrefixPage(0, 1, ""));
  const std::string creds = S3Creds(responder.Port());
  struct Case {
    const char* path;
    std::string creds;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"cloud:/dropbox/a/b", creds, "Unsupported cloud type"},
      {"cloud:/s3/eu-west-1/bkt", creds, "Invalid credentials"},
      {"cloud:/s3/eu-west-1", creds, "Invalid credentials"},
      {"cloud:/s3/us-east-1/bkt", R"({"authType":"key","region":"us-east-1"})",
       "Invalid credentials"},
      {"cloud:/azure/other/c", R"({"account":"acct","authType":"key","key":"a2V5"})",
       "Invalid credentials"},
      {"cloud:/s3/us-east-1/bkt", R"("x")", "No cloud credentials provided"},
  };
  for (const Case& c : cases) EXPECT_EQ(List(c.path, c.creds).error, c.error) << c.path;
  EXPECT_EQ(responder.Requests(), "");
}

TEST_F(CloudListingTest, ACancelDuringARequestSendsNothing) {
  HttpResponder responder("hold", PrefixPage(0, 2, ""));
  cloud_.Console().Clear();
  cloud_.Console().Send(
      R"({"m":"action","action":"get_fs_entries_list","token":"C","path":"cloud:/s3/us-east-1/bkt/d","creds":)" +
      S3Creds(responder.Port()) + "}");
  ASSERT_TRUE(WaitFor([&] { return responder.Held() == 1; }));
  EXPECT_EQ(cloud_.Cancel("C").AsDict().Find("error"), nullptr);
  responder.Release();
  ASSERT_TRUE(cloud_.WaitIdle());
  EXPECT_TRUE(cloud_.Console().Replies().empty());
  EXPECT_EQ(CountRequests(responder.Requests()), 1);
}

// The step itself: a cancel seen after a response leaves its names and
// marker untaken; a failure keeps the marker of the last good response.
TEST_F(CloudListingTest, TheStepMovesTheMarkerOnlyPastResponsesItTook) {
  HttpResponder responder(
      "sequence", ResponderScript({PrefixPage(0, 2, "d/p1/"), S3Answer("404 Not Found", "", ""),
                                   PrefixPage(0, 2, "d/p1/")}));
  CloudListingContext<S3Credentials> context;
  context.credentials = S3TestNetwork::Credentials(responder.Port(), "bkt");
  context.attempts = 1;
  const std::string path = "cloud:/s3/us-east-1/bkt/d";

  std::atomic<bool> cancelled{true};
  RefillResult result = FetchS3Folders(context, path, &cancelled);
  EXPECT_TRUE(result.names.empty());
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(context.marker, "");
  EXPECT_FALSE(result.more);

  cancelled = false;
  context.marker = "d/p1/";
  result = FetchS3Folders(context, path, &cancelled);
  EXPECT_NE(result.error, "");
  EXPECT_EQ(context.marker, "d/p1/");
  EXPECT_EQ(CountRequests(responder.Requests()), 2);
}

TEST_F(CloudListingTest, AzuriteContainersFoldersAndFiles) {
  Azurite azurite;
  AzureBlobClient client(azurite.Port());
  ASSERT_TRUE(client.Run({"create", "photos"}));
  TempFolder folder;
  folder.Write("one", "1");
  for (const char* blob : {"a/x", "a/y/z"}) {
    ASSERT_TRUE(client.Run({"put", "photos", blob, folder / "one"}));
  }
  const std::string creds = std::string(R"({"account":")") + CloudEndpoints::kEmulatorAccount +
                            R"(","authType":"key","endpoint":"127.0.0.1:)" +
                            std::to_string(azurite.Port()) + R"(","key":")" +
                            CloudEndpoints::kEmulatorAccountKey + "\"}";
  const std::string root = std::string("cloud:/azure/") + CloudEndpoints::kEmulatorAccount;
  EXPECT_EQ(List(root, creds).Names("folders"), Strings{"photos"});
  EXPECT_EQ(List(root + "/photos/a", creds).Names("folders"), Strings{"y"});
  EXPECT_EQ(List(root + "/photos/a", creds, R"(,"entry":"file")").Names("files"), Strings{"x"});
}

}  // namespace
