// The object requests: their replies read from scripted answers, and a
// round trip through the emulator, which checks every signature.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/s3/requests/S3CopyObjectRequest.h"
#include "cloud/s3/requests/S3DeleteObjectRequest.h"
#include "cloud/s3/requests/S3GetObjectRequest.h"
#include "cloud/s3/requests/S3HeadObjectRequest.h"
#include "cloud/s3/requests/S3PutObjectRequest.h"
#include "support/HttpResponder.h"
#include "support/S3TestNetwork.h"

namespace {

std::string Value(const S3MetadataList& metadata, const std::string& name) {
  for (const auto& [key, value] : metadata) {
    if (key == name) return value;
  }
  return "<none>";
}

TEST(S3ObjectRepliesTest, HeadersOfHeadAndPutReplies) {
  struct Case {
    const char* headers;
    const char* etag;
    // Seconds since 1970, or -1 when the header is absent or its date can't be read.
    int64_t lastModified;
    const char* mode;  // the "mode" pair, "<none>" when absent
    size_t pairs;
  };
  // An unquoted etag is taken as it is. The ISO date gives -1 in this header, although copy
  // replies carry that form in their XML and have it read. Names come out in lower case, so "Mode"
  // is found as "mode", and a bare prefix with no name behind it adds no pair.
  const Case cases[] = {
      {"ETag: \"abc\"\r\nLast-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nx-amz-meta-mode: "
       "33188\r\n",
       "abc", 1700000000, "33188", 1},
      {"ETag: abc\r\nLast-Modified: 2023-11-14T22:13:20.000Z\r\n", "abc", -1, "<none>", 0},
      // Services differ in the case they write the prefix in.
      {"X-Amz-Meta-Mode: 33188\r\nX-AMZ-META-Mtime: 1700000000\r\n", "", -1, "33188", 2},
      {"x-amz-meta-: lone\r\n", "", -1, "<none>", 0},
  };
  S3TestNetwork network;
  for (const Case& c : cases) {
    HttpResponder responder("answer", S3Answer("200 OK", c.headers, ""));
    auto connection = network.Connect(S3TestNetwork::Credentials(responder.Port(), "bkt"));
    auto head = std::make_shared<S3HeadObjectRequest>("k");
    connection->Request(head);
    EXPECT_FALSE(head->result.IsError()) << c.headers;
    EXPECT_EQ(head->result.etag, c.etag) << c.headers;
    EXPECT_EQ(head->result.last_modified, c.lastModified) << c.headers;
    EXPECT_EQ(Value(head->result.metadata, "mode"), c.mode) << c.headers;
    EXPECT_EQ(head->result.metadata.size(), c.pairs) << c.headers;
    // The responder gives the same answer again, so head and put must read the same etag from
    // identical headers.
    auto put = std::make_shared<S3PutObjectRequest>("k", ByteVector("x", 1));
    connection->Request(put);
    EXPECT_EQ(put->result.etag, c.etag);
  }
}

TEST(S3ObjectRepliesTest, CopyRepliesCountOnlyWithTheirResult) {
  struct Case {
    const char* body;
    bool error;
    const char* etag;
    int64_t lastModified;
    // Empty for failures in which the service named no code, such as a reply that isn't XML.
    const char* code;
  };
  // The ETag decides: a CopyObjectResult with only a date is an error, just like text that isn't
  // XML or an empty body.
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CopyObjectResult "
       "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LastModified>2023-11-14T22:13:20.000Z"
       "</LastModified><ETag>\"9b2cf535f27731c974343645a3985328\"</ETag></CopyObjectResult>",
       false, "9b2cf535f27731c974343645a3985328", 1700000000, ""},
      // 200 with an Error document: the copy did not happen.
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code><Message>We "
       "encountered an internal error.</Message></Error>",
       true, "", -1, "InternalError"},
      {"<CopyObjectResult><LastModified>2023-11-14T22:13:20Z</LastModified></CopyObjectResult>",
       true, "", 1700000000, ""},
      {"not xml at all", true, "", -1, ""},
      {"", true, "", -1, ""},
  };
  S3TestNetwork network;
  for (const Case& c : cases) {
    HttpResponder responder("answer", S3Answer("200 OK", "", c.body));
    auto connection = network.Connect(S3TestNetwork::Credentials(responder.Port(), "bkt"));
    auto copy = std::make_shared<S3CopyObjectRequest>("dst", "dir/a b");
    connection->Request(copy);
    EXPECT_EQ(copy->result.IsError(), c.error) << c.body;
    EXPECT_EQ(copy->result.etag, c.error ? "" : c.etag) << c.body;
    // The date is compared for successes only; what a failed copy leaves in last_modified is not
    // pinned down.
    if (!c.error) {
      EXPECT_EQ(copy->result.last_modified, c.lastModified);
    }
    EXPECT_EQ(copy->result.error_code, c.code) << c.body;
    // Even a failure without a service code, such as the empty body, must give the caller a
    // message.
    if (c.error) {
      EXPECT_FALSE(copy->result.error.message.empty()) << c.body;
    }
    // The connection's bucket is put before the source key, the slash stays and the space becomes
    // %20. Without a metadata map no directive is sent, and S3 then keeps the source's metadata.
    EXPECT_NE(responder.Requests().find("x-amz-copy-source: bkt/dir/a%20b\r\n"), std::string::npos);
    EXPECT_EQ(responder.Requests().find("x-amz-metadata-directive"), std::string::npos);
  }
}

TEST(S3ObjectRepliesTest, CopyFormsSendTheirHeaders) {
  S3TestNetwork network;
  HttpResponder responder(
      "answer", S3Answer("200 OK", "", "<CopyObjectResult><ETag>e</ETag></CopyObjectResult>"));
  auto connection = network.Connect(S3TestNetwork::Credentials(responder.Port(), "bkt"));
  // An empty map is not the same as no map: it still sends REPLACE, with no pairs, which clears
  // the metadata on the copy.
  connection->Request(std::make_shared<S3CopyObjectRequest>("d", "s", S3MetadataMap{}));
  connection->Request(std::make_shared<S3CopyObjectRequest>(
      "d", "s", S3MetadataMap{{"mode", "33188"}}, int64_t{1700000000}));
  // The time -1 stands for "no condition", so this form must not send the header that the one
  // before it does.
  connection->Request(
      std::make_shared<S3CopyObjectRequest>("d", "s", S3MetadataMap{{"mode", "1"}}, int64_t{-1}));
  const std::string sent = responder.Requests();
  // The record is cut at its "=== connection" lines, one slice for each request in the order sent.
  // Starting at 10 skips the line that opens the record, and second + 10 likewise steps past the
  // one just found.
  const size_t second = sent.find("=== connection", 10);
  const size_t third = sent.find("=== connection", second + 10);
  const std::string first = sent.substr(0, second);
  EXPECT_NE(first.find("x-amz-metadata-directive: REPLACE"), std::string::npos);
  EXPECT_EQ(first.find("x-amz-meta-"), std::string::npos);
  const std::string conditional = sent.substr(second, third - second);
  EXPECT_NE(conditional.find("x-amz-meta-mode: 33188"), std::string::npos);
  EXPECT_NE(
      conditional.find("x-amz-copy-source-if-unmodified-since: Tue, 14 Nov 2023 22:13:20 GMT"),
      std::string::npos);
  EXPECT_EQ(sent.substr(third).find("if-unmodified-since"), std::string::npos);
}

TEST(S3ObjectRequestsTest, PutHeadGetCopyDeleteOnTheEmulator) {
  S3rver server;
  S3TestNetwork network;
  auto connection = network.Connect(S3TestNetwork::Credentials(server.Port(), "bkt"));
  // Two UTF-8 bytes, a slash, a space, "+" and "$" put the path encoding to the test, since the
  // signature covers the encoded path. The second hex escape ends at the "r" only because that
  // isn't a hex digit.
  const std::string key = "d\xC3\xB6r/a b+c$.txt";
  auto put = std::make_shared<S3PutObjectRequest>(key, ByteVector("0123456789", 10),
                                                  S3MetadataMap{{"mode", "33188"}});
  connection->Request(put);
  ASSERT_FALSE(put->result.IsError()) << put->result.error.Format(false);
  EXPECT_EQ(put->result.etag, "781e5e245d69b566979b86e28d23f2c7");

  auto head = std::make_shared<S3HeadObjectRequest>(key);
  connection->Request(head);
  ASSERT_FALSE(head->result.IsError());
  EXPECT_EQ(head->result.size, 10);
  EXPECT_EQ(head->result.etag, put->result.etag);
  // The emulator's clock sets the time, so only a lower bound can be checked.
  EXPECT_GT(head->result.last_modified, 1700000000);
  EXPECT_EQ(Value(head->result.metadata, "mode"), "33188");

  // The arguments are offset and length: 3 bytes from offset 2 are bytes 2 to 4, the text "234".
  auto range = std::make_shared<S3GetObjectRequest>(key, 2, 3);
  connection->Request(range);
  ASSERT_FALSE(range->result.IsError());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(range->result.body.data()),
                        range->result.body.size()),
            "234");

  // The emulator decodes a copy source with decodeURI, which leaves "+"
  // and "$" encoded: the copies' source has neither.
  const std::string source = "d\xC3\xB6r/a b.txt";
  connection->Request(std::make_shared<S3PutObjectRequest>(source, ByteVector("0123456789", 10)));
  // The source was stored without metadata, so the "420" read back from the copy can only come
  // from this map.
  auto copy = std::make_shared<S3CopyObjectRequest>("copy", source, S3MetadataMap{{"mode", "420"}});
  connection->Request(copy);
  ASSERT_FALSE(copy->result.IsError()) << copy->result.error.Format(false);
  // Both objects hold the same ten bytes, so the copy's etag must equal that of the first put,
  // whatever their keys and metadata.
  EXPECT_EQ(copy->result.etag, put->result.etag);
  EXPECT_GT(copy->result.last_modified, 1700000000);
  auto copied = std::make_shared<S3HeadObjectRequest>("copy");
  connection->Request(copied);
  EXPECT_EQ(Value(copied->result.metadata, "mode"), "420");

  auto remove = std::make_shared<S3DeleteObjectRequest>(key);
  connection->Request(remove);
  EXPECT_FALSE(remove->result.IsError());
  // Asks for the key just deleted. The failure has to arrive as ENOENT, so that callers can tell a
  // missing object from other errors.
  auto missing = std::make_shared<S3GetObjectRequest>(key, 0, 0);
  connection->Request(missing);
  EXPECT_TRUE(missing->result.IsError());
  EXPECT_EQ(missing->result.error.system_error, ENOENT);
  EXPECT_FALSE(missing->result.body.empty()) << "the error body is kept";
}

}  // namespace
