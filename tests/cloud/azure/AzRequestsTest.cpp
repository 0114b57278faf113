// The request catalogue: what each request sends, and how it reads scripted
// answers of the recording responder on 127.0.0.1 (pages, block lists,
// properties, copies, malformed and failed replies).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/azure/requests/AzCopyBlobRequest.h"
#include "cloud/azure/requests/AzGetBlobPropertiesRequest.h"
#include "cloud/azure/requests/AzGetBlobRequest.h"
#include "cloud/azure/requests/AzGetBlockListRequest.h"
#include "cloud/azure/requests/AzListBlobsRequest.h"
#include "cloud/azure/requests/AzListContainersRequest.h"
#include "cloud/azure/requests/AzPutBlobRequest.h"
#include "cloud/azure/requests/AzPutBlockListRequest.h"
#include "cloud/azure/requests/AzPutBlockRequest.h"
#include "cloud/util/CloudUtil.h"
#include "support/AzureBlobTestNetwork.h"
#include "support/HttpResponder.h"

namespace {

// The same instant as kReplyTime, once as header text and once in seconds, so parsed times can be
// checked against what the responder sent.
constexpr const char kLastModified[] = "Mon, 01 Jan 2024 00:00:00 GMT";
constexpr int64_t kReplyTime = 1704067200;

std::string Ok(const std::string& body, const std::string& headers = std::string()) {
  return S3Answer("200 OK", headers, body);
}

// The request targets the responder saw, one per send.
std::vector<std::string> Targets(const HttpResponder& responder) {
  // Each connection marker in the recording is followed by a line end and then the request line.
  // From "GET /a HTTP/1.1" the text between the first space and " HTTP/1.1" is kept, giving "/a".
  // Counting the results therefore counts sends, retries included.
  std::vector<std::string> targets;
  const std::string sent = responder.Requests();
  for (size_t at = sent.find("=== connection"); at != std::string::npos;
       at = sent.find("=== connection", at + 1)) {
    const size_t start = sent.find('\n', at) + 1;
    const size_t space = sent.find(' ', start);
    targets.push_back(sent.substr(space + 1, sent.find(" HTTP/1.1", space) - space - 1));
  }
  return targets;
}

// The constructor is not explicit and has defaults, so a page can be written as {{"a"}, {"b/",
// true}}.
struct Blob {
  Blob(std::string blobName, bool isPrefix = false, std::string inside = "-")
      : name(std::move(blobName)), prefix(isPrefix), metadata(std::move(inside)) {}
  std::string name;
  bool prefix;
  std::string metadata;  // the Metadata element's inside; "-" for none
};

// Entries are written in the order given and names go in unescaped. An empty next gives an empty
// NextMarker element, while withNext false leaves the element out; both mean the listing ends
// here. The leading byte order mark makes the parser cope with one on every page built here.
std::string Page(const std::vector<Blob>& entries, const std::string& next,
                 bool withNext = true) {
  std::string body =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<EnumerationResults "
      "ServiceEndpoint=\"http://127.0.0.1/\" ContainerName=\"c\"><Blobs>";
  for (const Blob& entry : entries) {
    if (entry.prefix) {
      body += "<BlobPrefix><Name>" + entry.name + "</Name></BlobPrefix>";
      continue;
    }
    body += "<Blob><Name>" + entry.name +
            "</Name><Properties><Last-Modified>Mon, 01 Jan 2024 00:00:00 GMT</Last-Modified>"
            "<Etag>\"0x8D\"</Etag><Content-Length>7</Content-Length></Properties>";
    // An empty string still writes a Metadata element, with nothing inside. ListedEntryFields
    // relies on this to tell empty metadata from absent metadata.
    if (entry.metadata != "-") body += "<Metadata>" + entry.metadata + "</Metadata>";
    body += "</Blob>";
  }
  body += "</Blobs>";
  if (withNext) body += next.empty() ? "<NextMarker />" : "<NextMarker>" + next + "</NextMarker>";
  return Ok(body + "</EnumerationResults>");
}

// Flattens a listing into one comparable string in response order. A prefix gets its slash back
// here, because the parsed entry has lost it: "b/" is stored as "b" and printed as "b/ ".
std::string Names(const AzListBlobsResponse& response) {
  std::string names;
  for (const AzBlobInfo& entry : response.blobs) {
    names += entry.name + (entry.is_prefix ? "/ " : " ");
  }
  return names;
}

// The wall clock is pinned to the reply time for the length of a test and cleared afterwards,
// since it is set through a static call.
class AzRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { CloudUtil::SetWallClock([] { return kReplyTime; }); }
  void TearDown() override { CloudUtil::SetWallClock(nullptr); }

  // With the default of one try a failed reply is final, so a scripted error is seen as it is.
  // Cases about retries pass a higher count and must script an answer for each send.
  std::shared_ptr<AzConnection> Connect(HttpResponder& responder, int32_t tries = 1) {
    return AzureConnect(network_, AzureTestCredentials(responder.Port(), "c"), tries);
  }

  // Held by the fixture so that it outlives the connections a test makes from it, which are often
  // temporaries.
  S3TestNetwork network_;
};

TEST_F(AzRequestsTest, PutBlockCarriesItsIdAsBase64) {
  ByteVector id;
  for (const uint8_t byte : {0xF3, 0x25, 0x46, 0x12, 0x00, 0x01, 0x00, 0x00, 0x00}) {
    id.push_back(byte);
  }
  // Brings the id to 29 bytes, most of them zero, so it must be handled by length and not as a C
  // string. 29 bytes encode to 40 Base64 characters, the last being one "=" of padding.
  for (int i = 0; i < 20; ++i) id.push_back(0);
  AzPutBlockRequest request("dir/f", id, ByteVector("abc", 3));
  const AzCredentials credentials = AzureTestCredentials(1, "c");
  const HttpRequest built = request.MakeHttpRequest(credentials);
  EXPECT_EQ(built.GetUrl().PathAndQuery(),
            "/devstoreaccount1/c/dir%2Ff?blockid=8yVGEgABAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D"
            "&comp=block");
  // The padding is escaped as %3D in the URL but appears as a plain "=" in the string to sign,
  // which uses decoded query values.
  const std::string toSign = AzRequest::GetStringToSign(credentials, built);
  EXPECT_NE(toSign.find("\nblockid:8yVGEgABAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\ncomp:block"),
            std::string::npos);
  // The size comes from the body passed in, three bytes here, and is available before anything is
  // sent.
  EXPECT_EQ(request.size, 3u);
}

TEST_F(AzRequestsTest, BlockListBodies) {
  std::vector<AzBlockInfo> blocks(3);
  blocks[0].block_id = ByteVector("\0\0\0", 3);   // AAAA
  blocks[1].block_id = ByteVector("\x04\x10\x41", 3);  // BBBB
  // A block may be listed more than once. The body must keep both the repetition and the order,
  // because the list spells out the content of the blob.
  blocks[2] = blocks[0];
  EXPECT_EQ(BytesText(AzPutBlockListRequest::MakeBody(blocks)),
            "<BlockList>\n\t<Latest>AAAA</Latest>\n\t<Latest>BBBB</Latest>\n"
            "\t<Latest>AAAA</Latest>\n</BlockList>\n\n");
  // An empty list is still a well-formed document, written as a self-closed element.
  EXPECT_EQ(BytesText(AzPutBlockListRequest::MakeBody({})), "<BlockList/>\n\n");
}

// Empty delimiters, markers and include sets are left out of the query, but prefix is sent even
// when empty. The limits 1000 and -1 send no maxresults, while 999 and 1 do. The include argument
// is a set of bits: 2 gives metadata, 16 gives snapshots, and 31 gives the five names in a fixed
// order.
TEST_F(AzRequestsTest, ListingQueries) {
  struct Case {
    const char* prefix;
    int32_t max;
    const char* delimiter;
    const char* marker;
    int32_t include;
    const char* target;
  };
  const Case cases[] = {
      {"", 1000, "/", "", 2, "?prefix=&delimiter=%2F&include=metadata&restype=container&comp=list"},
      {"a b/", -1, "", "m", 0, "?prefix=a%20b%2F&marker=m&restype=container&comp=list"},
      {"", 999, "", "", 31,
       "?maxresults=999&prefix=&include=copy%2Cmetadata%2Cdeleted%2Cuncommittedblobs%2Csnapshots"
       "&restype=container&comp=list"},
      {"", 1, "", "", 16, "?maxresults=1&prefix=&include=snapshots&restype=container&comp=list"},
  };
  const AzCredentials credentials = AzureTestCredentials(1, "c");
  for (const Case& c : cases) {
    AzListBlobsRequest request(c.prefix, c.max, c.delimiter, c.marker, c.include);
    const HttpRequest built = request.MakeHttpRequest(credentials);
    EXPECT_EQ(built.GetUrl().PathAndQuery(), std::string("/devstoreaccount1/c/") + c.target);
    EXPECT_FALSE(request.log_exchange);
  }
  // The commas are escaped as %2C in the URL, yet the string to sign must hold them plain.
  AzListBlobsRequest all("", 1000, "", "", 31);
  EXPECT_NE(AzRequest::GetStringToSign(credentials, all.MakeHttpRequest(credentials))
                .find("\ninclude:copy,metadata,deleted,uncommittedblobs,snapshots\n"),
            std::string::npos);

  // Containers are listed on the account, so the container is cleared to leave it out of the path.
  // The include bits differ from those of a blob listing: metadata is 1 here and 2 there.
  AzCredentials account = credentials;
  account.container.clear();
  AzListContainersRequest containers("p", 999, "m", 1);
  EXPECT_EQ(containers.MakeHttpRequest(account).GetUrl().PathAndQuery(),
            "/devstoreaccount1/?maxresults=999&prefix=p&marker=m&include=metadata&comp=list");
  EXPECT_TRUE(containers.log_exchange);
}

// A limit of -1 follows the markers until a page has none; 1000 stops after one page and hands its
// marker back. The response is built up over several sends, so the cases check both the entries
// that remain at the end and the exact sequence of requests.
TEST_F(AzRequestsTest, BlobPagesAndTheirFailures) {
  struct Case {
    const char* name;
    int32_t max;
    const char* marker;
    std::vector<std::string> answers;
    int32_t tries;
    bool error;
    std::string names;
    std::string next;
    // The query of each send after prefix and delimiter.
    std::vector<std::string> queries;
  };
  const std::string kQuery = "/devstoreaccount1/c/?prefix=&delimiter=%2F";
  // A page's marker goes last; the one built in keeps its place.
  const std::string kFirst = "&restype=container&comp=list";
  // The two helpers differ in where the marker stands. A request created without one gets it
  // appended after comp=list, whereas a request created with one has the value replaced in place,
  // ahead of restype.
  const auto after = [&](const std::string& marker) { return kFirst + "&marker=" + marker; };
  const auto built = [&](const std::string& marker) { return "&marker=" + marker + kFirst; };
  // In the retry case the first 503 repeats "m", the page then leads to "N", and the second 503
  // starts over from "m". The result is "a b" and not "a a b", so entries gathered before the
  // failure must be discarded. With -1, next_marker keeps the last non-empty marker, "B" after
  // three pages, so a value there does not mean that more entries remain. A marker that repeats
  // itself ends in an error after two sends instead of looping.
  const Case cases[] = {
      {"three pages at -1",
       -1,
       "",
       {Page({{"a"}, {"b/", true}}, "A"), Page({{"c"}}, "B"), Page({{"d"}}, "")},
       1,
       false,
       "a b/ c d ",
       "B",
       {kFirst, after("A"), after("B")}},
      {"one page keeps its marker",
       1000,
       "",
       {Page({{"a"}}, "C")},
       1,
       false,
       "a ",
       "C",
       {kFirst}},
      {"prefixes after the blobs of a page",
       1000,
       "",
       {Page({{"p/", true}, {"x"}, {"y"}}, "", false)},
       1,
       false,
       "x y p/ ",
       "",
       {kFirst}},
      // The retry asks for the page it was made for, not the first one.
      {"a retried listing keeps its own marker",
       -1,
       "m",
       {S3Answer("503 Slow Down", "", ""), Page({{"a"}}, "N"), S3Answer("503 Slow Down", "", ""),
        Page({{"a"}}, "N"), Page({{"b"}}, "")},
       3,
       false,
       "a b ",
       "N",
       {built("m"), built("m"), built("N"), built("m"), built("N")}},
      {"a later page failing drops the earlier ones",
       -1,
       "",
       {Page({{"a"}}, "A"), S3Answer("404 Not Found", "", "")},
       1,
       true,
       "",
       "",
       {kFirst, after("A")}},
      {"a marker that does not advance",
       -1,
       "",
       {Page({{"a"}}, "A"), Page({{"a"}}, "A")},
       1,
       true,
       "",
       "",
       {kFirst, after("A")}},
      {"a page that does not parse",
       1000, "", {Ok("not xml")}, 1, true, "", "", {kFirst}},
      {"a page of another root",
       1000, "", {Ok("<Other/>")}, 1, true, "", "", {kFirst}},
      {"a blob without properties",
       1000,
       "",
       {Ok("<EnumerationResults><Blobs><Blob><Name>a</Name></Blob></Blobs></EnumerationResults>")},
       1,
       true,
       "",
       "",
       {kFirst}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new responder for each case, so the recorded targets belong to that case alone and its
    // script starts at the first answer.
    HttpResponder responder("sequence", ResponderScript(c.answers));
    auto request = std::make_shared<AzListBlobsRequest>("", c.max, "/", c.marker, 0);
    Connect(responder, c.tries)->Request(request);
    EXPECT_EQ(request->response.IsError(), c.error) << request->response.error.GetMessage();
    EXPECT_EQ(Names(request->response), c.names);
    if (!c.error) {
      EXPECT_EQ(request->response.next_marker, c.next);
    }
    const std::vector<std::string> targets = Targets(responder);
    // Stops the test before the loop below could index past the expected queries. A missing send
    // or an extra one is caught here, too.
    ASSERT_EQ(targets.size(), c.queries.size());
    for (size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(targets[i], kQuery + c.queries[i]) << i;
  }
}

TEST_F(AzRequestsTest, ListedEntryFields) {
  // The first three entries differ only in metadata: two pairs, an empty element, and no element.
  // The two prefixes come last, so the positions in the response match the order written here.
  HttpResponder responder(
      "answer", Page({{"a", false, "<mode>33188</mode><b></b>"}, {"e", false, ""}, {"n"},
                      {"d/", true}, {"k", true}},
                     ""));
  auto request = std::make_shared<AzListBlobsRequest>("", 1000, "/", "", 2);
  Connect(responder)->Request(request);
  ASSERT_FALSE(request->response.IsError()) << request->response.error.GetMessage();
  const auto& blobs = request->response.blobs;
  ASSERT_EQ(blobs.size(), 5u);
  // The quotes around the tag in the reply are removed.
  EXPECT_EQ(blobs[0].etag, "0x8D");
  EXPECT_EQ(blobs[0].last_modified, kReplyTime);
  EXPECT_EQ(blobs[0].size, 7u);
  ASSERT_NE(blobs[0].metadata, nullptr);
  EXPECT_EQ(*blobs[0].metadata, (AzMetadataPairs{{"mode", "33188"}, {"b", ""}}));
  // An empty Metadata element gives a non-null, empty list, while a missing one gives null. Code
  // that reads metadata has to check the pointer first.
  ASSERT_NE(blobs[1].metadata, nullptr);
  EXPECT_TRUE(blobs[1].metadata->empty());
  EXPECT_EQ(blobs[2].metadata, nullptr);
  EXPECT_EQ(blobs[3].name, "d");
  EXPECT_TRUE(blobs[3].is_prefix);
  // A prefix has no properties, so its time stays at -1, the value for "unknown", and its size at
  // 0.
  EXPECT_EQ(blobs[3].last_modified, -1);
  EXPECT_EQ(blobs[3].size, 0u);
  // A prefix without the delimiter keeps its name.
  EXPECT_EQ(blobs[4].name, "k");
}

TEST_F(AzRequestsTest, ContainerPages) {
  const std::string page1 =
      "<EnumerationResults><Containers><Container><Name>a</Name><Properties><Etag>\"e\"</Etag>"
      "<Last-Modified>Mon, 01 Jan 2024 00:00:00 GMT</Last-Modified></Properties></Container>"
      "</Containers><NextMarker>X</NextMarker></EnumerationResults>";
  const std::string page2 =
      "<EnumerationResults><Containers><Container><Name>b</Name><Properties /></Container>"
      "</Containers><NextMarker/></EnumerationResults>";
  HttpResponder responder("sequence", ResponderScript({Ok(page1), Ok(page2)}));
  // The container is empty, which puts the listing on the account path; the expected targets have
  // no restype pair.
  AzCredentials credentials = AzureTestCredentials(responder.Port(), "");
  auto request = std::make_shared<AzListContainersRequest>("", -1, "", 0);
  AzureConnect(network_, credentials)->Request(request);
  ASSERT_FALSE(request->response.IsError());
  ASSERT_EQ(request->response.containers.size(), 2u);
  EXPECT_EQ(request->response.containers.front().etag, "e");
  EXPECT_EQ(request->response.containers.front().last_modified, kReplyTime);
  // An empty Properties element is accepted. The container is listed with -1 as its time.
  EXPECT_EQ(request->response.containers.back().name, "b");
  EXPECT_EQ(request->response.containers.back().last_modified, -1);
  // The marker of the first page remains although the second page ended the listing, as with blob
  // pages.
  EXPECT_EQ(request->response.next_marker, "X");
  EXPECT_EQ(Targets(responder),
            (std::vector<std::string>{"/devstoreaccount1/?prefix=&comp=list",
                                      "/devstoreaccount1/?prefix=&comp=list&marker=X"}));
}

TEST_F(AzRequestsTest, BlockLists) {
  // In a namespace of its own, only the list's blocks are taken.
  const std::string body =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><BlockList xmlns=\"urn:a\"><CommittedBlocks>"
      "<Block><Name>AAAA</Name><Size>1024</Size></Block>"
      "<Block><Name>AAAB</Name><Size>0x10</Size></Block>"
      "<Other/>"
      "<Block><Name>AAAB</Name><Size>010</Size></Block>"
      "<Block><Name>!!</Name><Size>12ab</Size></Block>"
      "<Block xmlns=\"urn:b\"><Name>AAAC</Name><Size>1</Size></Block>"
      "</CommittedBlocks><UncommittedBlocks/></BlockList>";
  HttpResponder responder("answer", Ok(body));
  auto request = std::make_shared<AzGetBlockListRequest>("f", kAzBlockListAll);
  Connect(responder)->Request(request);
  ASSERT_FALSE(request->response.IsError()) << request->response.error.GetMessage();
  const auto& blocks = request->response.committed;
  // Four of the six child elements count: Other is skipped, and so is the Block in the foreign
  // namespace. The two entries with the same id are both kept.
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].block_id, ByteVector("\0\0\0", 3));
  EXPECT_EQ(blocks[0].size, 1024u);
  EXPECT_EQ(blocks[1].block_id, ByteVector("\0\0\1", 3));
  // Sizes are read with C-style base prefixes, so 0x10 is 16 and the leading zero makes 010 octal,
  // that is 8.
  EXPECT_EQ(blocks[1].size, 16u);
  EXPECT_EQ(blocks[2].size, 8u);
  // A name that is not Base64 gives an empty id, and "12ab" gives size 0 rather than 12. Neither
  // fails the list, so a reader must expect such entries.
  EXPECT_TRUE(blocks[3].block_id.empty());
  EXPECT_EQ(blocks[3].size, 0u);
  EXPECT_TRUE(request->response.uncommitted.empty());
  EXPECT_EQ(Targets(responder).at(0), "/devstoreaccount1/c/f?comp=blocklist&blocklisttype=all");

  const AzCredentials credentials = AzureTestCredentials(1, "c");
  // The value 3 has no name of its own. The pair is still sent, with nothing after the "=".
  for (const auto& [type, name] : std::vector<std::pair<int32_t, std::string>>{
           {1, "committed"}, {2, "uncommitted"}, {3, ""}}) {
    AzGetBlockListRequest kind("f", static_cast<AzBlockListType>(type));
    EXPECT_EQ(kind.MakeHttpRequest(credentials).GetUrl().PathAndQuery(),
              "/devstoreaccount1/c/f?comp=blocklist&blocklisttype=" + name);
  }
}

// A Block that lacks its Size element fails the whole list and leaves no blocks behind, unlike a
// Size whose text cannot be read, which becomes 0 in the test above. The 503 case shows that a
// successful second try clears the error of the first.
TEST_F(AzRequestsTest, BlockListFailures) {
  const std::string blocks =
      "<BlockList><UncommittedBlocks><Block><Name>AAAA</Name><Size>1</Size></Block>"
      "</UncommittedBlocks></BlockList>";
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    int32_t tries;
    bool error;
    size_t uncommitted;
  };
  const Case cases[] = {
      {"retried after 503", {S3Answer("503 Slow Down", "", ""), Ok(blocks)}, 2, false, 1},
      {"404", {S3Answer("404 Not Found", "", "")}, 1, true, 0},
      {"no BlockList", {Ok("<Other/>")}, 1, true, 0},
      {"a Block without Size",
       {Ok("<BlockList><UncommittedBlocks><Block><Name>AAAA</Name></Block></UncommittedBlocks>"
           "</BlockList>")},
       1,
       true,
       0},
      {"not XML", {Ok("BlockList")}, 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponder responder("sequence", ResponderScript(c.answers));
    auto request = std::make_shared<AzGetBlockListRequest>("f", kAzBlockListAll);
    Connect(responder, c.tries)->Request(request);
    EXPECT_EQ(request->response.IsError(), c.error);
    EXPECT_EQ(request->response.uncommitted.size(), c.uncommitted);
  }
}

TEST_F(AzRequestsTest, PropertiesAndTheirMetadata) {
  // The metadata names come in mixed case, one has nothing after the prefix, and one header lacks
  // the prefix. The nameless one is dropped, not stored under an empty key.
  HttpResponder responder(
      "answer",
      S3Answer("200 OK",
               "ETag: \"0x1\"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
               "Content-MD5: AAECAwQFBgcICQoLDA0ODw==\r\nx-ms-meta-mode: 33188\r\n"
               "X-MS-META-MTIME: 101\r\nx-ms-meta-: skipped\r\nx-ms-other: 1\r\n",
               "0123456789"));
  auto request = std::make_shared<AzGetBlobPropertiesRequest>("f");
  Connect(responder)->Request(request);
  const AzGetBlobPropertiesResponse& response = request->response;
  ASSERT_FALSE(response.IsError());
  EXPECT_EQ(response.etag, "0x1");
  EXPECT_EQ(response.last_modified, kReplyTime);
  // The 24 Base64 characters of the reply decode to a 16-byte digest.
  EXPECT_EQ(response.content_md5.size(), 16u);
  EXPECT_EQ(response.size, 10u);
  // The prefix in any case, as header names go.
  EXPECT_EQ(response.metadata, (AzMetadataPairs{{"MTIME", "101"}, {"mode", "33188"}}));

  // The error reply carries a metadata header on purpose. Headers of a failed reply must not reach
  // the response, whose metadata stays empty and whose time stays -1. A 404 is reported as system
  // error 2 beside the HTTP code.
  HttpResponder missing("answer", S3Answer("404 Not Found", "x-ms-meta-mode: 1\r\n", "gone"));
  auto absent = std::make_shared<AzGetBlobPropertiesRequest>("f");
  Connect(missing)->Request(absent);
  EXPECT_TRUE(absent->response.IsError());
  EXPECT_EQ(absent->response.error.system_error, 2);
  EXPECT_EQ(absent->response.error.http_code, 404);
  EXPECT_TRUE(absent->response.metadata.empty());
  EXPECT_EQ(absent->response.last_modified, -1);
}

TEST_F(AzRequestsTest, ReplyHeadersOfWrites) {
  struct Case {
    const char* name;
    std::string headers;
    std::string etag;
    size_t digest;
  };
  // An ETag of two quotes becomes an empty string once they are stripped. A digest that does not
  // decode is treated like a missing one, so callers have to check its length before comparing it.
  const Case cases[] = {
      {"full", "ETag: \"0x2\"\r\nContent-MD5: AAECAwQFBgcICQoLDA0ODw==\r\n", "0x2", 16},
      // A success without a usable digest is a success with none.
      {"no digest", "ETag: \"\"\r\n", "", 0},
      {"digest not Base64", "Content-MD5: ***\r\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponder responder("answer", S3Answer("201 Created",
                                               c.headers + "Last-Modified: " + kLastModified + "\r\n",
                                               ""));
    auto put = std::make_shared<AzPutBlobRequest>("f", ByteVector("x", 1));
    Connect(responder)->Request(put);
    EXPECT_FALSE(put->response.IsError());
    EXPECT_EQ(put->response.etag, c.etag);
    EXPECT_EQ(put->response.content_md5.size(), c.digest);
    EXPECT_EQ(put->response.last_modified, kReplyTime);
  }

  // After a failure the response reports no block id and size 0, so the block cannot be mistaken
  // for a stored one. The size on the request itself still holds the one byte it was given.
  HttpResponder refused("answer", S3Answer("500 Internal", "", ""));
  auto block = std::make_shared<AzPutBlockRequest>("f", ByteVector("id", 2), ByteVector("x", 1));
  Connect(refused)->Request(block);
  EXPECT_TRUE(block->response.IsError());
  EXPECT_TRUE(block->response.block_id.empty());
  EXPECT_EQ(block->response.size, 0u);
  EXPECT_EQ(block->size, 1u);
}

TEST_F(AzRequestsTest, CopyStatusAndSource) {
  struct Case {
    const char* status;
    bool error;
  };
  // Acceptance by HTTP status is not enough for a copy: of these three replies, each a 202, just
  // the one whose status header says "success" passes. A pending copy and a reply without the
  // header are errors.
  for (const Case& c : {Case{"success", false}, Case{"pending", true}, Case{"", true}}) {
    SCOPED_TRACE(c.status);
    HttpResponder responder(
        "answer", S3Answer("202 Accepted",
                           std::string("ETag: \"0x3\"\r\n") +
                               (*c.status ? std::string("x-ms-copy-status: ") + c.status + "\r\n"
                                          : std::string()),
                           ""));
    auto copy = std::make_shared<AzCopyBlobRequest>("d", "s", AzMetadataMap{{"a", "1"}}, 0);
    // Overrides the container for the source alone. The fixture's credentials still name "c", and
    // the expected source URL has "other" in its place.
    copy->source_container = "other";
    Connect(responder)->Request(copy);
    EXPECT_EQ(copy->response.IsError(), c.error);
    if (c.error) {
      EXPECT_NE(copy->response.error.GetMessage().find(c.status), std::string::npos);
    }
    const std::string sent = responder.Requests();
    EXPECT_NE(sent.find("x-ms-copy-source: http://127.0.0.1:" + std::to_string(responder.Port()) +
                        "/devstoreaccount1/other/s\r\n"),
              std::string::npos);
    EXPECT_NE(sent.find("x-ms-meta-a: 1\r\n"), std::string::npos);
    // The time 0 passed to the constructor is a real condition, as the epoch date shows, and it is
    // sent under the header name that applies to the source.
    EXPECT_NE(sent.find("x-ms-source-if-unmodified-since: Thu, 01 Jan 1970 00:00:00 GMT\r\n"),
              std::string::npos);
  }
  // A status of 60,000 bytes is quoted cut: the error reaches the folder's
  // status and log lines.
  HttpResponder quoting("answer", S3Answer("202 Accepted",
                                           "x-ms-copy-status: " + std::string(60000, 's') + "\r\n",
                                           ""));
  auto quoted = std::make_shared<AzCopyBlobRequest>("d", "s", AzMetadataMap{}, 0);
  Connect(quoting)->Request(quoted);
  EXPECT_TRUE(quoted->response.IsError());
  // The limit is on the complete message, so the quoted status and the words around it must fit
  // together in less than 1024 bytes.
  EXPECT_LT(quoted->response.error.GetMessage().size(), 1024u);

  AzCredentials sas = AzureTestCredentials(1, "c");
  sas.auth_type = AzCredentials::kAuthSasToken;
  sas.sas_token = Secrets::String(std::string("?sv=1&sig=2"));
  // No source container is set, so the source falls back to the container of the credentials. The
  // source URL has to carry the token itself, because the service reads the source through that
  // URL. The request is only built, so port 1 is not contacted.
  AzCopyBlobRequest copy("d", "s");
  const HttpRequest built = copy.MakeHttpRequest(sas);
  EXPECT_EQ(*built.headers.Find("x-ms-copy-source"),
            "http://127.0.0.1:1/devstoreaccount1/c/s?sv=1&sig=2");
}

TEST_F(AzRequestsTest, ReadRanges) {
  const AzCredentials credentials = AzureTestCredentials(1, "c");
  // A length of 0 with offset 0 stands for the whole blob and must send no Range header, since an
  // inclusive range cannot express zero bytes.
  AzGetBlobRequest whole("f", 0, 0);
  EXPECT_EQ(whole.MakeHttpRequest(credentials).headers.Find("Range"), nullptr);
  // Offset 10 with length 5 covers bytes 10 to 14, because the end is 10 + 5 - 1.
  AzGetBlobRequest part("f", 10, 5);
  EXPECT_EQ(*part.MakeHttpRequest(credentials).headers.Find("Range"), "bytes=10-14");
}

}  // namespace
