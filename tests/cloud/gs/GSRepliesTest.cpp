// The requests' replies, read from scripted answers through a real
// connection, and the requests as the responder received them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/gs/requests/GSAbortMultipartUploadRequest.h"
#include "cloud/gs/requests/GSCompleteMultipartUploadRequest.h"
#include "cloud/gs/requests/GSComposeObjectsRequest.h"
#include "cloud/gs/requests/GSCopyObjectRequest.h"
#include "cloud/gs/requests/GSCreateBucketRequest.h"
#include "cloud/gs/requests/GSDeleteObjectRequest.h"
#include "cloud/gs/requests/GSHeadObjectRequest.h"
#include "cloud/gs/requests/GSInitMultipartUploadRequest.h"
#include "cloud/gs/requests/GSListBucketsRequest.h"
#include "cloud/gs/requests/GSListMultipartUploadsRequest.h"
#include "cloud/gs/requests/GSListObjectsRequest.h"
#include "cloud/gs/requests/GSListPartsRequest.h"
#include "cloud/gs/requests/GSPutObjectRequest.h"
#include "cloud/gs/requests/GSUploadPartRequest.h"
#include "support/GSTestNetwork.h"
#include "support/HttpResponder.h"

namespace gs_replies_test {

const char* const kBom = "\xef\xbb\xbf";
const char* const kNs = " xmlns=\"http://doc.s3.amazonaws.com/2006-03-01\"";

std::string Answer(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Sequence(const std::vector<std::string>& answers) {
  std::string out;
  for (size_t i = 0; i < answers.size(); ++i) out += (i == 0 ? "" : "=== next\n") + answers[i];
  return out;
}

std::string Value(const GSMetadataList& metadata, const std::string& name) {
  for (const auto& [key, value] : metadata) {
    if (key == name) return value;
  }
  return "<none>";
}

// The body of the last request the responder recorded.
std::string LastBody(const std::string& sent) {
  return sent.substr(sent.rfind("\r\n\r\n") + 4);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(GSRepliesTest, HeadReadsBothMetadataFamiliesWhateverTheirCase) {
  struct Case {
    const char* headers;
    const char* etag;
    int64_t mtime;
    const char* mode;
    const char* modified;
    size_t pairs;
  };
  const Case cases[] = {
      {"ETag: \"abc\"\r\nLast-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nx-goog-meta-mtime: "
       "1700000000\r\nx-amz-meta-mode: 33188\r\n",
       "abc", 1700000000, "33188", "1700000000", 2},
      {"ETag: abc\r\nLast-Modified: 2023-11-14T22:13:20Z\r\n", "abc", -1, "<none>", "<none>", 0},
      // Header names carry no case: a service or proxy may capitalise them.
      {"X-Goog-Meta-Mode: 33188\r\nX-AMZ-META-Mtime: 5\r\n", "", -1, "33188", "5", 2},
      {"x-goog-meta-: lone\r\nx-amz-meta-: lone\r\n", "", -1, "<none>", "<none>", 0},
  };
  GSTestNetwork network;
  for (const Case& c : cases) {
    HttpResponder responder("answer", Answer("200 OK", c.headers, ""));
    auto connection = network.Connect(GSTestNetwork::Credentials(responder.Port()));
    auto head = std::make_shared<GSHeadObjectRequest>("k");
    connection->Request(head);
    EXPECT_FALSE(head->response.IsError()) << c.headers;
    EXPECT_EQ(head->response.etag, c.etag) << c.headers;
    EXPECT_EQ(head->response.mtime, c.mtime) << c.headers;
    EXPECT_EQ(Value(head->response.metadata, "mode"), c.mode) << c.headers;
    EXPECT_EQ(Value(head->response.metadata, "mtime"), c.modified) << c.headers;
    EXPECT_EQ(head->response.metadata.size(), c.pairs) << c.headers;
    auto put = std::make_shared<GSPutObjectRequest>("k", ByteVector("x", 1));
    connection->Request(put);
    EXPECT_EQ(put->response.etag, c.etag);
  }
}

TEST(GSRepliesTest, ErrorsOfObjectAndBucketRequests) {
  GSTestNetwork network;
  HttpResponder missing(
      "answer",
      Answer("404 Not Found", "",
             "<?xml version='1.0' encoding='UTF-8'?><Error><Code>NoSuchKey</Code><Message>The "
             "specified key does not exist.</Message></Error>"));
  auto connection = network.Connect(GSTestNetwork::Credentials(missing.Port()), 3);
  auto remove = std::make_shared<GSDeleteObjectRequest>("k");
  connection->Request(remove);
  EXPECT_TRUE(remove->response.IsError());
  EXPECT_EQ(remove->response.error.system_error, ENOENT);
  EXPECT_EQ(remove->response.error.http_code, 404);
  EXPECT_EQ(remove->response.error_code, "NoSuchKey");
  EXPECT_EQ(missing.Accepted(), 1) << "a 404 is not retried";

  HttpResponder deleted("answer", Answer("204 No Content", "", ""));
  auto ok = std::make_shared<GSDeleteObjectRequest>("k");
  network.Connect(GSTestNetwork::Credentials(deleted.Port()))->Request(ok);
  EXPECT_FALSE(ok->response.IsError());
  auto create = std::make_shared<GSCreateBucketRequest>();
  network.Connect(GSTestNetwork::Credentials(deleted.Port(), "bkt"));
  // The bucket goes before a host name as its label, never before an
  // address: only the request head is checked here.
  const HttpRequest built = create->MakeHttpRequest(GSTestNetwork::Credentials(1, "bkt"));
  EXPECT_EQ(*built.headers.Find("x-goog-project-id"), "proj-1");
  EXPECT_EQ(built.GetUrl().ToString(), "http://127.0.0.1:1/bkt/");
  GSCredentials named = GSTestNetwork::Credentials(1, "bkt");
  named.endpoint = "gs.test:1";
  EXPECT_EQ(create->MakeHttpRequest(named).GetUrl().ToString(), "http://bkt.gs.test:1/");
  named.endpoint = "[::1]:1";
  EXPECT_EQ(create->MakeHttpRequest(named).GetUrl().ToString(), "http://[::1]:1/bkt/");
}

TEST(GSRepliesTest, ListBucketsNeedsItsOwnRoot) {
  struct Case {
    std::string body;
    bool error;
    size_t buckets;
  };
  const std::string list = std::string("<ListAllMyBucketsResult") + kNs +
                           "><Owner><ID>1</ID></Owner><Buckets><Bucket><Name>a</Name></Bucket>"
                           "<Bucket><Name>b</Name></Bucket></Buckets></ListAllMyBucketsResult>";
  const Case cases[] = {
      {list, false, 2},
      {kBom + list, false, 2},
      {"<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>", false, 0},
      {"<ListAllMyBucketsResult></ListAllMyBucketsResult>", true, 0},
      {"not xml", true, 0},
  };
  GSTestNetwork network;
  for (const Case& c : cases) {
    HttpResponder responder("answer", Answer("200 OK", "", c.body));
    auto request = std::make_shared<GSListBucketsRequest>();
    network.Connect(GSTestNetwork::Credentials(responder.Port()))->Request(request);
    EXPECT_EQ(request->response.IsError(), c.error) << c.body;
    EXPECT_EQ(request->response.buckets.size(), c.buckets) << c.body;
  }
  HttpResponder bucketAnswer("answer", Answer("200 OK", "",
                                              "<ListBucketResult><Name>bkt</Name>"
                                              "<IsTruncated>false</IsTruncated>"
                                              "</ListBucketResult>"));
  auto request = std::make_shared<GSListBucketsRequest>();
  network.Connect(GSTestNetwork::Credentials(bucketAnswer.Port()))->Request(request);
  EXPECT_TRUE(request->response.IsError());
  EXPECT_EQ(request->response.error.sync_error, SE_HTTP_CLIENT_INCOMPLETE_BODY);
  EXPECT_EQ(static_cast<int64_t>(request->response.error.sync_error), 1000000036889);
  EXPECT_EQ(request->response.error.http_code, 0);
  EXPECT_EQ(request->response.error.message,
            "ListAllMyBucketsResult is missing from GSListBucketsRequest response");
}

std::string ObjectPage(const std::string& ns, const std::string& truncated,
                       const std::string& token) {
  return "<ListBucketResult" + ns + "><Name>bkt</Name><Prefix>dir/</Prefix>" + truncated +
         "<Contents><Key>dir/a</Key><LastModified>1970-01-01T00:01:40.5Z</LastModified>"
         "<ETag>\"abc\"</ETag><Size>12345678901</Size></Contents>"
         "<CommonPrefixes><Prefix>dir/sub/</Prefix></CommonPrefixes>"
         "<Contents><Key>dir/b</Key><LastModified>not a time</LastModified>"
         "<ETag>\"\"</ETag><Size>abc</Size></Contents>" +
         token + "</ListBucketResult>";
}

TEST(GSRepliesTest, ObjectPagesAndTheirTruncation) {
  struct Case {
    std::string body;
    const char* sentToken;
    bool error;
    const char* next;
  };
  const std::string t = "<IsTruncated>true</IsTruncated>";
  const std::string f = "<IsTruncated>false</IsTruncated>";
  const std::string token = "<NextContinuationToken>tok2</NextContinuationToken>";
  const Case cases[] = {
      {ObjectPage(kNs, f, ""), "", false, ""},
      {ObjectPage("", f, token), "", false, ""},
      {kBom + ObjectPage(kNs, t, token), "", false, "tok2"},
      // Anything but "false" is truncated.
      {ObjectPage(kNs, "<IsTruncated>False</IsTruncated>", token), "tok1", false, "tok2"},
      {ObjectPage(kNs, "<IsTruncated/>", token), "", false, "tok2"},
      // A truncated page that names no next page would end the folder
      // early. The same one again is handed on: the enumeration the page
      // belongs to ends on a token it sent before.
      {ObjectPage(kNs, t, ""), "", true, ""},
      {ObjectPage(kNs, t, "<NextContinuationToken></NextContinuationToken>"), "", true, ""},
      {ObjectPage(kNs, t, token), "tok2", false, "tok2"},
      {ObjectPage(kNs, "", token), "", true, ""},
      {"<Other/>", "", true, ""},
  };
  GSTestNetwork network;
  for (const Case& c : cases) {
    HttpResponder responder("answer", Answer("200 OK", "", c.body));
    auto request = std::make_shared<GSListObjectsRequest>("dir/", 1000, "/", c.sentToken);
    network.Connect(GSTestNetwork::Credentials(responder.Port()))->Request(request);
    const GSListObjectsResponse& page = request->response;
    EXPECT_EQ(page.IsError(), c.error) << c.body;
    EXPECT_EQ(page.next_continuation_token, c.next) << c.body;
    EXPECT_EQ(responder.Accepted(), 1) << c.body;
    if (c.error) {
      EXPECT_TRUE(page.entries.empty()) << c.body;
      continue;
    }
    ASSERT_EQ(page.entries.size(), 3u) << c.body;
    EXPECT_EQ(page.entries[0].key, "dir/a");
    EXPECT_EQ(page.entries[0].etag, "abc");
    EXPECT_EQ(page.entries[0].mtime, 100);
    EXPECT_EQ(page.entries[0].size, 12345678901u);
    EXPECT_EQ(page.entries[1].key, "dir/b");
    EXPECT_EQ(page.entries[1].etag, "");
    EXPECT_EQ(page.entries[1].mtime, -1);
    EXPECT_EQ(page.entries[1].size, 0u);
    EXPECT_EQ(page.entries[2].key, "dir/sub");
    EXPECT_EQ(page.entries[2].mtime, -1);
  }

  HttpResponder gone("answer", Answer("404 Not Found", "", ""));
  auto request = std::make_shared<GSListObjectsRequest>("dir/", 16, "/", "tok");
  network.Connect(GSTestNetwork::Credentials(gone.Port()))->Request(request);
  EXPECT_EQ(request->response.error.system_error, ENOENT);
  EXPECT_TRUE(request->response.entries.empty());
  EXPECT_NE(gone.Requests().find("GET /?continuation-token=tok&delimiter=%2F&list-type=2&"
                                 "max-keys=16&prefix=dir%2F HTTP/1.1"),
            std::string::npos)
      << gone.Requests();
}

TEST(GSRepliesTest, AllPagesModeFollowsTheNewestTokenOnly) {
  const std::string t = "<IsTruncated>true</IsTruncated>";
  HttpResponder responder(
      "sequence",
      Sequence({Answer("200 OK", "",
                       ObjectPage("", t, "<NextContinuationToken>p2</NextContinuationToken>")),
                Answer("200 OK", "",
                       ObjectPage("", t, "<NextContinuationToken>p3</NextContinuationToken>")),
                Answer("200 OK", "", ObjectPage("", "<IsTruncated>false</IsTruncated>", ""))}));
  GSTestNetwork network;
  auto request = std::make_shared<GSListObjectsRequest>("", -1, "", "");
  network.Connect(GSTestNetwork::Credentials(responder.Port()))->Request(request);
  EXPECT_FALSE(request->response.IsError());
  EXPECT_EQ(request->response.entries.size(), 9u);
  const std::string sent = responder.Requests();
  EXPECT_NE(sent.find("GET /?list-type=2&prefix= "), std::string::npos) << sent;
  EXPECT_NE(sent.find("GET /?continuation-token=p2&list-type=2&prefix= "), std::string::npos);
  EXPECT_NE(sent.find("GET /?continuation-token=p3&list-type=2&prefix= "), std::string::npos);
  EXPECT_EQ(Count(sent, "continuation-token="), 2u);
}

TEST(GSRepliesTest, CopyHeadersAndReplies) {
  struct Case {
    const char* body;
    bool error;
    const char* etag;
    int64_t lastModified;
    const char* code;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CopyObjectResult><LastModified>2023-11-14T22:"
       "13:20.000Z</LastModified><ETag>\"abc\"</ETag></CopyObjectResult>",
       false, "abc", 1700000000, ""},
      {"\xef\xbb\xbf<CopyObjectResult><LastModified>soon</LastModified></CopyObjectResult>", false,
       "", -1, ""},
      // A 200 with an Error document: the copy did not happen.
      {"<Error><Code>InternalError</Code><Message>later</Message></Error>", true, "", -1,
       "InternalError"},
      {"not xml", true, "", -1, ""},
  };
  GSTestNetwork network;
  for (const Case& c : cases) {
    HttpResponder responder("answer", Answer("200 OK", "", c.body));
    auto connection = network.Connect(GSTestNetwork::Credentials(responder.Port()));
    auto copy = std::make_shared<GSCopyObjectRequest>("dst", "dir/a b+.txt");
    connection->Request(copy);
    EXPECT_EQ(copy->response.IsError(), c.error) << c.body;
    EXPECT_EQ(copy->response.etag, c.etag) << c.body;
    EXPECT_EQ(copy->response.last_modified, c.lastModified) << c.body;
    EXPECT_EQ(copy->response.error_code, c.code) << c.body;
    const std::string sent = responder.Requests();
    EXPECT_NE(sent.find("PUT /dst HTTP/1.1"), std::string::npos);
    EXPECT_NE(sent.find("x-amz-copy-source: //dir/a%20b%2B.txt\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("x-amz-metadata-directive"), std::string::npos);
    EXPECT_EQ(sent.find("x-goog-"), std::string::npos);
  }

  struct Condition {
    int64_t time;
    const char* header;
  };
  const Condition conditions[] = {
      {-1, nullptr},
      {0, "x-amz-copy-source-if-unmodified-since: Thu, 01 Jan 1970 00:00:00 GMT\r\n"},
      {1700000000, "x-amz-copy-source-if-unmodified-since: Tue, 14 Nov 2023 22:13:20 GMT\r\n"},
  };
  for (const Condition& c : conditions) {
    HttpResponder responder("answer", Answer("200 OK", "", "<CopyObjectResult/>"));
    auto copy = std::make_shared<GSCopyObjectRequest>("k", "k", CloudMetadataMap{}, c.time);
    network.Connect(GSTestNetwork::Credentials(responder.Port()))->Request(copy);
    const std::string sent = responder.Requests();
    EXPECT_NE(sent.find("x-amz-metadata-directive: REPLACE\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("x-amz-meta-"), std::string::npos) << sent;
    if (c.header == nullptr) {
      EXPECT_EQ(sent.find("if-unmodified-since"), std::string::npos) << sent;
    } else {
      EXPECT_NE(sent.find(c.header), std::string::npos) << sent;
    }
  }
}

TEST(GSRepliesTest, ComposeSendsItsComponentsInOrder) {
  GSTestNetwork network;
  HttpResponder responder("answer",
                          Answer("200 OK", "ETag: \"xyz\"\r\nx-goog-component-count: 7\r\n", ""));
  auto compose =
      std::make_shared<GSComposeObjectsRequest>("dst", std::vector<std::string>{"a", "b"});
  network.Connect(GSTestNetwork::Credentials(responder.Port()))->Request(compose);
  EXPECT_FALSE(compose->response.IsError());
  EXPECT_EQ(compose->response.etag, "\"xyz\"");
  EXPECT_EQ(compose->response.component_count, 7);
  const std::string body =
      "<ComposeRequest>\n\t<Component>\n\t\t<Name>a</Name>\n\t</Component>\n\t<Component>\n\t\t"
      "<Name>b</Name>\n\t</Component>\n</ComposeRequest>\n\n";
  const std::string sent = responder.Requests();
  EXPECT_NE(sent.find("PUT /dst?compose= HTTP/1.1"), std::string::npos) << sent;
  EXPECT_EQ(LastBody(sent), body);
  EXPECT_NE(sent.find("Content-Length: " + std::to_string(body.size())), std::string::npos);

  std::vector<std::string> most(32, "x");
  GSComposeObjectsRequest full("dst", std::move(most));
  EXPECT_EQ(full.component_names.size(), 32u);
}

TEST(GSRepliesTest, MultipartRequestsAndTheirReplies) {
  GSTestNetwork network;
  struct InitCase {
    std::string body;
    const char* id;
  };
  const std::string init = std::string("<InitiateMultipartUploadResult") + kNs +
                           "><Bucket>bkt</Bucket><Key>k</Key><UploadId>up-1</UploadId>"
                           "</InitiateMultipartUploadResult>";
  const InitCase inits[] = {
      {init, "up-1"},
      {kBom + init, "up-1"},
      // A success without an id could not be continued: a failure.
      {"<InitiateMultipartUploadResult><Key>k</Key></InitiateMultipartUploadResult>", nullptr},
      {"<InitiateMultipartUploadResult><UploadId/></InitiateMultipartUploadResult>", nullptr},
      {"", nullptr},
  };
  for (const InitCase& c : inits) {
    HttpResponder responder("answer", Answer("200 OK", "", c.body));
    auto request = std::make_shared<GSInitMultipartUploadRequest>("k");
    network.Connect(GSTestNetwork::Credentials(responder.Port()))->Request(request);
    EXPECT_EQ(request->response.IsError(), c.id == nullptr) << c.body;
    if (c.id != nullptr) {
      EXPECT_EQ(request->response.upload_id, c.id);
    }
    EXPECT_NE(responder.Requests().find("POST /k?uploads= HTTP/1.1"), std::string::npos);
  }

  struct PartCase {
    const char* headers;
    const char* etag;
  };
  const PartCase parts[] = {
      {"ETag: \"abc\"\r\n", "abc"},
      {"ETag: \"\"\r\n", "\"\""},
      {"ETag: \"abc\r\n", "\"abc"},
      {"ETag: abc\r\n", "abc"},
      {"", ""},
  };
  for (const PartCase& c : parts) {
    HttpResponder responder("answer", Answer("200 OK", c.headers, ""));
    auto part = std::make_shared<GSUploadPartRequest>("k", 7, "up 1", ByteVector("part", 4));
    network.Connect(GSTestNetwork::Credentials(responder.Port()))->Request(part);
    EXPECT_FALSE(part->response.IsError());
    EXPECT_EQ(part->response.part.etag, c.etag) << c.headers;
    EXPECT_EQ(part->response.part.part_number, 7u);
    EXPECT_EQ(part->response.part.size, 4u);
    const std::string sent = responder.Requests();
    EXPECT_NE(sent.find("PUT /k?partNumber=7&uploadId=up%201 HTTP/1.1"), std::string::npos);
    EXPECT_EQ(LastBody(sent), "part");
  }

  // A retried part sends the same bytes again.
  HttpResponder flaky("sequence", Sequence({Answer("503 Slow Down", "", ""),
                                            Answer("200 OK", "ETag: \"e\"\r\n", "")}));
  auto retried = std::make_shared<GSUploadPartRequest>("k", 1, "u", ByteVector("abcd", 4));
  network.Connect(GSTestNetwork::Credentials(flaky.Port()), 3)->Request(retried);
  EXPECT_FALSE(retried->response.IsError());
  EXPECT_EQ(Count(flaky.Requests(), "\r\n\r\nabcd"), 2u);

  struct CompleteCase {
    std::string status;
    std::string body;
    bool error;
    int system_error;
  };
  const CompleteCase completes[] = {
      {"200 OK",
       "<CompleteMultipartUploadResult><Key>k</Key><ETag>\"x-3\"</ETag>"
       "</CompleteMultipartUploadResult>",
       false, 0},
      // A 2xx that says the completion failed leaves the upload to be
      // completed or aborted later.
      {"200 OK", "<Error><Code>InvalidPart</Code><Message>bad part</Message></Error>", true, 0},
      {"200 OK", "<Other/>", true, 0},
      {"404 Not Found", "<Error><Code>NoSuchUpload</Code></Error>", true, ENOENT},
  };
  for (const CompleteCase& c : completes) {
    HttpResponder responder("answer", Answer(c.status, "", c.body));
    std::vector<GSUploadPart> list = {{1, 5, "e1"}, {2, 5, "\"e&2\""}, {3, 1, ""}};
    auto complete = std::make_shared<GSCompleteMultipartUploadRequest>("k", "u", std::move(list));
    network.Connect(GSTestNetwork::Credentials(responder.Port()))->Request(complete);
    EXPECT_EQ(complete->response.IsError(), c.error) << c.body;
    EXPECT_EQ(complete->response.error.system_error, c.system_error) << c.body;
    if (!c.error) {
      EXPECT_EQ(complete->response.key, "k");
      EXPECT_EQ(complete->response.etag, "\"x-3\"");
    }
    const std::string body =
        "<CompleteMultipartUpload>\n\t<Part>\n\t\t<PartNumber>1</PartNumber>\n\t\t<ETag>e1</ETag>"
        "\n\t</Part>\n\t<Part>\n\t\t<PartNumber>2</PartNumber>\n\t\t<ETag>&quot;e&amp;2&quot;"
        "</ETag>\n\t</Part>\n\t<Part>\n\t\t<PartNumber>3</PartNumber>\n\t\t<ETag/>\n\t</Part>\n"
        "</CompleteMultipartUpload>\n\n";
    const std::string sent = responder.Requests();
    EXPECT_NE(sent.find("POST /k?uploadId=u HTTP/1.1"), std::string::npos);
    EXPECT_EQ(LastBody(sent), body) << sent;
  }

  HttpResponder aborted("answer", Answer("204 No Content", "", ""));
  auto abort = std::make_shared<GSAbortMultipartUploadRequest>("k", "u");
  network.Connect(GSTestNetwork::Credentials(aborted.Port()))->Request(abort);
  EXPECT_FALSE(abort->response.IsError());
  EXPECT_NE(aborted.Requests().find("DELETE /k?uploadId=u HTTP/1.1"), std::string::npos);
}

std::string PartsPage(const std::string& truncated, int first, const std::string& next) {
  std::string page = std::string("<ListPartsResult") + kNs + ">" + truncated;
  for (int n = first; n < first + 2; ++n) {
    page += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>\"e" +
            std::to_string(n) + "\"</ETag><Size>5242880</Size></Part>";
  }
  return page + next + "</ListPartsResult>";
}

TEST(GSRepliesTest, PartListingsPageAndRestartOnRetry) {
  const std::string t = "<IsTruncated>true</IsTruncated>";
  const std::string f = "<IsTruncated>false</IsTruncated>";
  auto marker = [](int n) {
    return "<NextPartNumberMarker>" + std::to_string(n) + "</NextPartNumberMarker>";
  };
  GSTestNetwork network;
  {
    HttpResponder responder(
        "sequence",
        Sequence({Answer("200 OK", "", PartsPage(t, 1, marker(2))),
                  Answer("200 OK", "", PartsPage(t, 3, marker(4))),
                  // A retry starts again at the first page with an empty list.
                  Answer("503 Slow Down", "", ""), Answer("200 OK", "", PartsPage(t, 1, marker(2))),
                  Answer("200 OK", "", PartsPage(t, 3, marker(4))),
                  Answer("200 OK", "", kBom + PartsPage(f, 5, ""))}));
    auto request = std::make_shared<GSListPartsRequest>("k", "u");
    network.Connect(GSTestNetwork::Credentials(responder.Port()), 2)->Request(request);
    EXPECT_FALSE(request->response.IsError());
    ASSERT_EQ(request->response.parts.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(request->response.parts[i].part_number, i + 1);
      EXPECT_EQ(request->response.parts[i].etag, "\"e" + std::to_string(i + 1) + "\"");
      EXPECT_EQ(request->response.parts[i].size, 5242880u);
    }
    const std::string sent = responder.Requests();
    EXPECT_EQ(Count(sent, "GET /k?uploadId=u HTTP/1.1"), 2u) << sent;
    EXPECT_EQ(Count(sent, "GET /k?part-number-marker=2&uploadId=u HTTP/1.1"), 2u);
    EXPECT_EQ(Count(sent, "GET /k?part-number-marker=4&uploadId=u HTTP/1.1"), 2u);
  }
  // Truncated pages that do not move on fail instead of fetching for ever.
  const std::vector<std::vector<std::string>> stuck = {
      {PartsPage(t, 1, "")},
      {PartsPage("<IsTruncated>False</IsTruncated>", 1, "")},
      {PartsPage(t, 1, marker(2)), PartsPage(t, 1, marker(2))},
      {PartsPage("", 1, marker(2))},
  };
  for (const std::vector<std::string>& pages : stuck) {
    std::vector<std::string> answers;
    for (const std::string& page : pages) answers.push_back(Answer("200 OK", "", page));
    HttpResponder responder("sequence", Sequence(answers));
    auto request = std::make_shared<GSListPartsRequest>("k", "u");
    network.Connect(GSTestNetwork::Credentials(responder.Port()))->Request(request);
    EXPECT_TRUE(request->response.IsError()) << pages.back();
    EXPECT_TRUE(request->response.parts.empty());
    EXPECT_LE(Count(responder.Requests(), "GET /k?"), pages.size());
  }
  // An error on a later page drops the earlier records.
  HttpResponder failing("sequence", Sequence({Answer("200 OK", "", PartsPage(t, 1, marker(2))),
                                              Answer("404 Not Found", "", "")}));
  auto request = std::make_shared<GSListPartsRequest>("k", "u");
  network.Connect(GSTestNetwork::Credentials(failing.Port()))->Request(request);
  EXPECT_EQ(request->response.error.system_error, ENOENT);
  EXPECT_TRUE(request->response.parts.empty());
}

TEST(GSRepliesTest, UploadListingsPageWithBothMarkers) {
  auto page = [](const std::string& truncated, const std::string& key, const std::string& markers) {
    return "<ListMultipartUploadsResult>" + truncated + "<Upload><Key>" + key +
           "</Key><UploadId>id-" + key +
           "</UploadId><Initiated>2024-01-01T00:00:00.000Z"
           "</Initiated></Upload>" +
           markers + "</ListMultipartUploadsResult>";
  };
  const std::string t = "<IsTruncated>true</IsTruncated>";
  HttpResponder responder(
      "sequence",
      Sequence({Answer("200 OK", "",
                       page(t, "a",
                            "<NextKeyMarker>a</NextKeyMarker><NextUploadIdMarker>id-a"
                            "</NextUploadIdMarker>")),
                Answer("200 OK", "",
                       page(t, "b",
                            "<NextKeyMarker>b</NextKeyMarker><NextUploadIdMarker>id-b"
                            "</NextUploadIdMarker>")),
                Answer("200 OK", "", page("<IsTruncated>false</IsTruncated>", "c", ""))}));
  GSTestNetwork network;
  auto request = std::make_shared<GSListMultipartUploadsRequest>("");
  network.Connect(GSTestNetwork::Credentials(responder.Port()))->Request(request);
  EXPECT_FALSE(request->response.IsError());
  ASSERT_EQ(request->response.uploads.size(), 3u);
  EXPECT_EQ(request->response.uploads[2].key, "c");
  EXPECT_EQ(request->response.uploads[2].upload_id, "id-c");
  EXPECT_EQ(request->response.uploads[2].initiated, "2024-01-01T00:00:00.000Z");
  const std::string sent = responder.Requests();
  EXPECT_NE(sent.find("GET /?prefix=&uploads= HTTP"), std::string::npos) << sent;
  EXPECT_NE(sent.find("GET /?key-marker=a&prefix=&upload-id-marker=id-a&uploads= HTTP"),
            std::string::npos);
  EXPECT_NE(sent.find("GET /?key-marker=b&prefix=&upload-id-marker=id-b&uploads= HTTP"),
            std::string::npos);
  EXPECT_EQ(Count(sent, "key-marker="), 2u);
}

// An action's own credentials are offered to the store for the
// connection's life only; a policy's entry is never taken away.
TEST(GSConnectionTest, TemporaryCredentialsLeaveWithTheirConnection) {
  auto& storage = *CloudStorage::Instance().GetStorage<GSCredentials>();
  const GSCredentials tested = GSTestNetwork::Credentials(1, "tested");
  {
    auto connection = std::make_shared<GSConnection>(tested);
    EXPECT_TRUE(storage.Get("tested").IsValid(true));
  }
  EXPECT_FALSE(storage.Get("tested").IsValid(true));

  const GSCredentials policy = GSTestNetwork::Credentials(1, "policy");
  storage.Set(policy, true);
  { auto connection = std::make_shared<GSConnection>(policy); }
  EXPECT_TRUE(storage.Get("policy").IsValid(true));
  storage.Clear();
}

}  // namespace gs_replies_test
