// The bucket requests: the CreateBucket body, ListBuckets replies from
// scripted answers, and create, probe, list and delete on the emulator.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/s3/requests/S3CreateBucketRequest.h"
#include "cloud/s3/requests/S3DeleteBucketRequest.h"
#include "cloud/s3/requests/S3HeadBucketRequest.h"
#include "cloud/s3/requests/S3ListBucketsRequest.h"
#include "support/HttpResponder.h"
#include "support/S3TestNetwork.h"

namespace {

TEST(S3BucketRequestsTest, CreateBucketBodyByRegion) {
  EXPECT_EQ(BytesText(S3CreateBucketRequest::MakeBody("eu-west-1")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
            "\t<LocationConstraint>eu-west-1</LocationConstraint>\n"
            "</CreateBucketConfiguration>\n\n");
  // us-east-1 refuses a location constraint naming itself.
  EXPECT_TRUE(S3CreateBucketRequest::MakeBody("us-east-1").empty());
}

TEST(S3BucketRequestsTest, ListBucketsReplies) {
  const std::string list =
      "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>o</ID>"
      "</Owner><Buckets><Bucket><Name>one</Name><CreationDate>2023-11-14T22:13:20.000Z"
      "</CreationDate></Bucket><Bucket><Name>two</Name><CreationDate>yesterday</CreationDate>"
      "</Bucket><Bucket><CreationDate>2023-11-14T22:13:20Z</CreationDate></Bucket><Bucket><Name>"
      "three</Name><CreationDate>2023-11-14T22:13:21Z</CreationDate></Bucket></Buckets>"
      "</ListAllMyBucketsResult>";
  struct Case {
    std::string body;
    bool error;
    SYNC_ERROR code;
    std::string names;
  };
  const Case cases[] = {
      {list, false, SE_NO_ERROR, "one:1700000000 two:-1 three:1700000001 "},
      {"\xEF\xBB\xBF" + list, false, SE_NO_ERROR, "one:1700000000 two:-1 three:1700000001 "},
      {"<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>", false, SE_NO_ERROR, ""},
      {"<Error><Code>InternalError</Code><Message>m</Message></Error>", true,
       SE_HTTP_CLIENT_INCOMPLETE_BODY, ""},
      {"<ListAllMyBucketsResult><Owner/></ListAllMyBucketsResult>", true, SE_FS_CLOUD_ERROR, ""},
      {"<ListAllMyBucketsResult>", true, SE_FS_CLOUD_ERROR, ""},
  };
  S3TestNetwork network;
  for (const Case& c : cases) {
    HttpResponder responder("answer", "HTTP/1.1 200 OK\r\nContent-Length: " +
                                          std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    auto connection = network.Connect(S3TestNetwork::Credentials(responder.Port(), ""));
    auto request = std::make_shared<S3ListBucketsRequest>();
    connection->Request(request);
    EXPECT_EQ(request->result.IsError(), c.error) << c.body;
    EXPECT_EQ(request->result.error.sync_error, c.code) << c.body;
    std::string names;
    for (const S3BucketEntry& entry : request->result.buckets) {
      names += entry.name + ":" + std::to_string(entry.creation_date) + " ";
    }
    EXPECT_EQ(names, c.names) << c.body;
    EXPECT_EQ(responder.Requests().find("GET / HTTP/1.1"), responder.Requests().find("GET"));
  }
}

TEST(S3BucketRequestsTest, CreateProbeListAndDeleteOnTheEmulator) {
  S3rver server;
  S3TestNetwork network;
  auto created = network.Connect(S3TestNetwork::Credentials(server.Port(), "made"));
  auto create = std::make_shared<S3CreateBucketRequest>();
  created->Request(create);
  EXPECT_FALSE(create->result.IsError()) << create->result.error.Format(false);
  auto head = std::make_shared<S3HeadBucketRequest>();
  created->Request(head);
  EXPECT_FALSE(head->result.IsError());

  auto account = network.Connect(S3TestNetwork::Credentials(server.Port(), ""));
  auto list = std::make_shared<S3ListBucketsRequest>();
  account->Request(list);
  ASSERT_FALSE(list->result.IsError()) << list->result.error.Format(false);
  std::string names;
  for (const S3BucketEntry& entry : list->result.buckets) {
    names += entry.name + " ";
    EXPECT_GT(entry.creation_date, 1700000000);
  }
  EXPECT_EQ(names, "bkt made ");

  auto remove = std::make_shared<S3DeleteBucketRequest>();
  created->Request(remove);
  EXPECT_FALSE(remove->result.IsError());
  auto gone = std::make_shared<S3HeadBucketRequest>();
  created->Request(gone);
  EXPECT_EQ(gone->result.error.http_code, 404);
  EXPECT_EQ(gone->result.error.system_error, ENOENT);
}

}  // namespace
