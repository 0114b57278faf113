// The object listing: its query, pages gathered at -1, the switch of an
// endpoint to version 2, retries from the start marker, and stuck markers;
// from scripted answers, and a listing of the emulator.
#include "cloud/s3/requests/S3ListObjectsRequest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/s3/requests/S3PutObjectRequest.h"
#include "cloud/util/CloudMetadata.h"
#include "support/HttpResponder.h"
#include "support/LogCapture.h"
#include "support/S3TestNetwork.h"

namespace {

// Drives the object listing request with scripted pages and compares the keys gathered, the marker
// left over and the targets sent. A page is described by its fields, turned into an XML answer and
// joined with others into a script, which the responder plays one answer per request; two helpers
// then flatten the result and the traffic into values that compare with one check. Endpoints found
// to need version 2 are remembered outside any request or connection, so the fixture clears that
// record around each test. The last test runs against the emulator instead of a script.
struct Page {
  // Text rather than a bool, so that a case can send a spelling such as "False".
  std::string truncated = "false";
  std::string markerElement;  // "NextMarker", "NextContinuationToken" or none
  std::string marker;
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;
};

std::string PageAnswer(const Page& page) {
  std::string body = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  body += "<IsTruncated>" + page.truncated + "</IsTruncated>";
  // Without an element name the marker is not written at all, whatever its value; this is how a
  // truncated page that names no next marker is made.
  if (!page.markerElement.empty()) {
    body += "<" + page.markerElement + ">" + page.marker + "</" + page.markerElement + ">";
  }
  for (const std::string& key : page.keys) {
    // The entity tag is sent with its quotes, as S3 does, and the tests expect a bare "e", so the
    // quotes must be removed while parsing. The time is 1700000000 in seconds since the epoch.
    body += "<Contents><Key>" + key +
            "</Key><LastModified>2023-11-14T22:13:20.000Z</LastModified><ETag>&quot;e&quot;"
            "</ETag><Size>7</Size></Contents>";
  }
  for (const std::string& prefix : page.prefixes) {
    body += "<CommonPrefixes><Prefix>" + prefix + "</Prefix></CommonPrefixes>";
  }
  return S3Answer("200 OK", "", body + "</ListBucketResult>");
}

std::string Script(const std::vector<std::string>& answers) {
  std::string script;
  for (const std::string& answer : answers) {
    script += (script.empty() ? "" : "=== next\n") + answer;
  }
  return script;
}

// The request targets the responder saw, one per send.
std::vector<std::string> Targets(const HttpResponder& responder) {
  std::vector<std::string> targets;
  const std::string sent = responder.Requests();
  for (size_t at = sent.find("GET "); at != std::string::npos; at = sent.find("GET ", at + 1)) {
    targets.push_back(sent.substr(at + 4, sent.find(" HTTP/1.1", at) - at - 4));
  }
  return targets;
}

// Prefixes carry no entity tag in these answers, so an empty one marks a folder and gets a slash
// here. The entry's own key has lost exactly one slash: "c/" is held as "c" and "d//" as "d/", and
// both print as they were sent.
std::string Keys(const S3ListObjectsResponse& result) {
  std::string keys;
  for (const S3ListObjectsEntry& entry : result.entries) {
    keys += entry.key + (entry.etag.empty() ? "/" : "") + " ";
  }
  return keys;
}

class S3ListObjectsRequestTest : public ::testing::Test {
 protected:
  // The record is static and keyed by host and port, so a switch made in one test would otherwise
  // change the form of request in a later one that gets the same port. Clearing it afterwards as
  // well keeps it from tests outside this fixture.
  void SetUp() override { S3ListV2Endpoints::Reset(); }
  void TearDown() override { S3ListV2Endpoints::Reset(); }
};

TEST_F(S3ListObjectsRequestTest, QueryOfEachForm) {
  struct Case {
    const char* prefix;
    int32_t pageSize;
    const char* delimiter;
    const char* start;
    const char* endpoint;
    const char* target;
  };
  // Nothing is sent here, only the request is built. A page size of 1000 or -1 leaves max-keys
  // out, while 999 and 1 write it; an empty delimiter is left out, but an empty prefix stays as
  // "prefix=". The Amazon endpoint gets version 2 without any earlier answer, its start marker
  // goes out as the continuation token, and the bucket is not in the path.
  const Case cases[] = {
      {"a b/", 1000, "/", "", "127.0.0.1:1", "/bkt?delimiter=%2F&prefix=a%20b%2F"},
      {"a/", 999, "", "", "127.0.0.1:1", "/bkt?max-keys=999&prefix=a%2F"},
      {"", -1, "", "k", "127.0.0.1:1", "/bkt?marker=k&prefix="},
      {"", 1, "/", "k", "s3.amazonaws.com",
       "/?continuation-token=k&delimiter=%2F&list-type=2&max-keys=1&prefix="},
  };
  for (const Case& c : cases) {
    S3ListObjectsRequest request(c.prefix, c.pageSize, c.delimiter, c.start);
    S3Credentials credentials = S3TestNetwork::Credentials(1, "bkt");
    credentials.endpoint = c.endpoint;
    const HttpRequest built = request.MakeHttpRequest(credentials);
    EXPECT_EQ(built.GetUrl().PathAndQuery(), c.target);
    // Sent again (a retry or a page): one list-type, one marker.
    EXPECT_EQ(request.MakeHttpRequest(credentials).GetUrl().PathAndQuery(), c.target);
  }
}

TEST_F(S3ListObjectsRequestTest, PagesRetriesAndTheSwitchToVersion2) {
  struct Case {
    const char* name;
    int32_t pageSize;
    const char* start;
    std::vector<std::string> answers;
    int32_t tries;
    bool error;
    std::string keys;
    // The marker left for the caller to go on from; empty once the listing has reached its end,
    // and also after a failure.
    std::string next;
    std::vector<std::string> targets;
  };
  // At -1 the request follows the markers itself and leaves none over, while at 1000 it stops
  // after one page and hands its marker on. When the marker repeats, the "a" already received is
  // dropped, so a failed listing never looks like a short but complete one.
  const Case cases[] = {
      {"three pages at -1",
       -1,
       "",
       {PageAnswer({"true", "NextMarker", "m1", {"a", "b"}, {"c/", "d//"}}),
        PageAnswer({"true", "NextMarker", "m2", {"e"}, {}}),
        PageAnswer({"false", "", "", {"f"}, {}})},
       1,
       false,
       "a b c/ d// e f ",
       "",
       {"/bkt?delimiter=%2F&prefix=p", "/bkt?delimiter=%2F&marker=m1&prefix=p",
        "/bkt?delimiter=%2F&marker=m2&prefix=p"}},
      {"one page keeps its next marker",
       1000,
       "",
       {PageAnswer({"true", "NextMarker", "m1", {"a"}, {}})},
       1,
       false,
       "a ",
       "m1",
       {"/bkt?delimiter=%2F&prefix=p"}},
      {"a retry asks again from the start marker",
       1000,
       "s",
       {S3Answer("500 Internal Server Error", "", ""), PageAnswer({"false", "", "", {"t"}, {}})},
       2,
       false,
       "t ",
       "",
       {"/bkt?delimiter=%2F&marker=s&prefix=p", "/bkt?delimiter=%2F&marker=s&prefix=p"}},
      // Asking with the same marker would bring the same page for ever.
      {"a marker that does not advance",
       -1,
       "",
       {PageAnswer({"true", "NextMarker", "m1", {"a"}, {}}),
        PageAnswer({"true", "NextMarker", "m1", {"a"}, {}})},
       1,
       true,
       "",
       "",
       {"/bkt?delimiter=%2F&prefix=p", "/bkt?delimiter=%2F&marker=m1&prefix=p"}},
      {"IsTruncated False counts as truncated",
       1000,
       "",
       {PageAnswer({"False", "NextMarker", "m9", {"a"}, {}})},
       1,
       false,
       "a ",
       "m9",
       {"/bkt?delimiter=%2F&prefix=p"}},
  };
  S3TestNetwork network;
  for (const Case& c : cases) {
    // A new responder for each case, so that the targets read at the end belong to this case
    // alone.
    HttpResponder responder("sequence", Script(c.answers));
    auto connection = network.Connect(S3TestNetwork::Credentials(responder.Port(), "bkt"), c.tries);
    auto list = std::make_shared<S3ListObjectsRequest>("p", c.pageSize, "/", c.start);
    connection->Request(list);
    EXPECT_EQ(list->result.IsError(), c.error) << c.name;
    EXPECT_EQ(Keys(list->result), c.keys) << c.name;
    EXPECT_EQ(list->result.next_marker, c.next) << c.name;
    EXPECT_EQ(Targets(responder), c.targets) << c.name;
    // Entry 0 is an object in each succeeding case, because a page's objects are placed before its
    // prefixes; a prefix there would have no entity tag, and these checks would fail.
    if (!c.error && !list->result.entries.empty()) {
      EXPECT_EQ(list->result.entries[0].etag, "e");
      EXPECT_EQ(list->result.entries[0].last_modified, 1700000000);
      EXPECT_EQ(list->result.entries[0].size, 7u);
    }
  }
}

TEST_F(S3ListObjectsRequestTest, AnEndpointWithoutVersion1MarkersSwitchesOnce) {
  LogCapture log;
  S3TestNetwork network;
  // The first page is truncated and names no marker although a delimiter was sent, which triggers
  // the switch. Its "a" is thrown away and the second and third answers form the whole result, "b
  // c ". The fourth answer is for the later request, which must use version 2 from its first send.
  HttpResponder responder("sequence",
                          Script({PageAnswer({"true", "", "", {"a"}, {}}),
                                  PageAnswer({"true", "NextContinuationToken", "t1", {"b"}, {}}),
                                  PageAnswer({"false", "", "", {"c"}, {}}),
                                  PageAnswer({"true", "NextContinuationToken", "t2", {"d"}, {}})}));
  auto connection = network.Connect(S3TestNetwork::Credentials(responder.Port(), "bkt"));
  auto list = std::make_shared<S3ListObjectsRequest>("", -1, "/", "s");
  connection->Request(list);
  EXPECT_FALSE(list->result.IsError());
  EXPECT_EQ(Keys(list->result), "b c ") << "the listing starts again in version 2";
  // A later request with a start marker of a version-2 page.
  auto later = std::make_shared<S3ListObjectsRequest>("", 1000, "", "t1");
  connection->Request(later);
  EXPECT_EQ(later->result.next_marker, "t2");
  const std::vector<std::string> expected = {
      "/bkt?delimiter=%2F&marker=s&prefix=",
      // The version-1 start marker is a key: version 2 takes it as start-after.
      "/bkt?delimiter=%2F&list-type=2&prefix=&start-after=s",
      "/bkt?continuation-token=t1&delimiter=%2F&list-type=2&prefix=",
      "/bkt?continuation-token=t1&list-type=2&prefix=",
  };
  EXPECT_EQ(Targets(responder), expected);
  // Counted over both requests: the second finds the endpoint already recorded and does not log
  // the switch again.
  EXPECT_EQ(log.CountContaining("does not support list-objects-v1, switch to v2"), 1u);
  EXPECT_TRUE(S3ListV2Endpoints::Contains("127.0.0.1:" + std::to_string(responder.Port())));
}

// Without a delimiter version 1 names no next marker: the listing goes on
// from the page's last key and stays in version 1.
TEST_F(S3ListObjectsRequestTest, AnUndelimitedPageGoesOnFromItsLastKey) {
  S3TestNetwork network;
  // The first page ends with "b", so the next request must carry marker=b. Since no delimiter was
  // sent, the absent marker is no sign that version 1 is unsupported.
  HttpResponder responder("sequence", Script({PageAnswer({"true", "", "", {"a", "b"}, {}}),
                                              PageAnswer({"false", "", "", {"c"}, {}})}));
  auto connection = network.Connect(S3TestNetwork::Credentials(responder.Port(), "bkt"));
  auto list = std::make_shared<S3ListObjectsRequest>("", -1, "", "");
  connection->Request(list);
  ASSERT_FALSE(list->result.IsError()) << list->result.error.Format(false);
  EXPECT_EQ(Keys(list->result), "a b c ");
  const std::vector<std::string> expected = {"/bkt?prefix=", "/bkt?marker=b&prefix="};
  EXPECT_EQ(Targets(responder), expected);
  EXPECT_FALSE(S3ListV2Endpoints::Contains("127.0.0.1:" + std::to_string(responder.Port())));
}

// A truncated undelimited page without a key, as the emulator answers while
// the keys it counted are being deleted: nothing to go on from, so the
// listing fails, and the endpoint stays in version 1 (the emulator's version
// 2 fails every truncated page, so a switch would fail its folders for good).
TEST_F(S3ListObjectsRequestTest, AnUndelimitedPageWithoutKeysFailsInVersion1) {
  struct Case {
    const char* name;
    int32_t pageSize;
    std::vector<std::string> answers;
    std::vector<std::string> targets;
  };
  // In the second case "p/a" serves as the marker for page two, which brings no key. The whole
  // listing then fails, although its first page was good.
  const Case cases[] = {
      {"a page of one", 1, {PageAnswer({"true", "", "", {}, {}})}, {"/bkt?max-keys=1&prefix=p%2F"}},
      {"the second page of a whole listing",
       -1,
       {PageAnswer({"true", "", "", {"p/a"}, {}}), PageAnswer({"true", "", "", {}, {}})},
       {"/bkt?prefix=p%2F", "/bkt?marker=p%2Fa&prefix=p%2F"}},
  };
  S3TestNetwork network;
  for (const Case& c : cases) {
    // SetUp runs once for the test and not once for each case, so the record is cleared here too;
    // otherwise an endpoint recorded by the first case could affect the second.
    S3ListV2Endpoints::Reset();
    LogCapture log;
    HttpResponder responder("sequence", Script(c.answers));
    auto connection = network.Connect(S3TestNetwork::Credentials(responder.Port(), "bkt"));
    auto list = std::make_shared<S3ListObjectsRequest>("p/", c.pageSize, "", "");
    connection->Request(list);
    EXPECT_TRUE(list->result.IsError()) << c.name;
    EXPECT_EQ(Targets(responder), c.targets) << c.name;
    EXPECT_FALSE(S3ListV2Endpoints::Contains("127.0.0.1:" + std::to_string(responder.Port())))
        << c.name;
    EXPECT_EQ(log.CountContaining("does not support list-objects-v1"), 0u) << c.name;
  }
}

TEST_F(S3ListObjectsRequestTest, BadBodiesFail) {
  // Text that is no XML, a foreign root element, and the right root with nothing in it. The last
  // must fail too and not pass for an empty folder, since a caller could take that to mean that
  // the files are gone.
  const char* bodies[] = {"not xml", "<Other/>", "<ListBucketResult/>"};
  S3TestNetwork network;
  for (const char* body : bodies) {
    HttpResponder responder("answer", S3Answer("200 OK", "", body));
    auto connection = network.Connect(S3TestNetwork::Credentials(responder.Port(), "bkt"));
    auto list = std::make_shared<S3ListObjectsRequest>("", 1000, "", "");
    connection->Request(list);
    EXPECT_TRUE(list->result.IsError()) << body;
    EXPECT_TRUE(list->result.entries.empty());
  }
}

TEST_F(S3ListObjectsRequestTest, ListsTheEmulatorInPages) {
  S3rver server;
  S3TestNetwork network;
  auto connection = network.Connect(S3TestNetwork::Credentials(server.Port(), "bkt"));
  // "d/sub/x" must fold into the folder "d/sub/", and "e" lies outside the prefix and must not
  // appear.
  for (const char* key : {"d/a", "d/b", "d/c", "d/sub/x", "e"}) {
    auto put = std::make_shared<S3PutObjectRequest>(key, ByteVector("x", 1));
    connection->Request(put);
    ASSERT_FALSE(put->result.IsError());
  }
  auto whole = std::make_shared<S3ListObjectsRequest>("d/", -1, "/", "");
  connection->Request(whole);
  ASSERT_FALSE(whole->result.IsError()) << whole->result.error.Format(false);
  EXPECT_EQ(Keys(whole->result), "d/a d/b d/c d/sub/ ");
  // Pages of one in version 1 (the emulator gives NextMarker only with a
  // delimiter, and fails version-2 pages with max-keys).
  std::string paged;
  std::string marker;
  int pages = 0;
  // The next marker of one page is the start marker of the next, and an empty one ends the walk.
  // The count stops it after ten requests, so a marker that never ran out would fail the
  // comparison below and not hang the test.
  do {
    auto page = std::make_shared<S3ListObjectsRequest>("d/", 1, "/", marker);
    connection->Request(page);
    ASSERT_FALSE(page->result.IsError()) << page->result.error.Format(false) << " " << marker;
    paged += Keys(page->result);
    marker = page->result.next_marker;
  } while (!marker.empty() && ++pages < 10);
  EXPECT_EQ(paged, "d/a d/b d/c d/sub/ ");
}

}  // namespace
