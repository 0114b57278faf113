// The request catalogue: what each request puts on the wire (query, headers,
// attribute and time texts) and what it reads from scripted answers, the
// service's odd forms included.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/azure-files/AfCredentials.h"
#include "cloud/azure-files/requests/AfCopyFileRequest.h"
#include "cloud/azure-files/requests/AfCreateFileRequest.h"
#include "cloud/azure-files/requests/AfGetFilePropertiesRequest.h"
#include "cloud/azure-files/requests/AfListFilesRequest.h"
#include "cloud/azure-files/requests/AfListRangesRequest.h"
#include "cloud/azure-files/requests/AfListSharesRequest.h"
#include "cloud/azure-files/requests/AfPutRangeRequest.h"
#include "cloud/azure-files/requests/AfSetFilePropertiesRequest.h"
#include "support/AzureFilesDouble.h"
#include "support/HttpResponder.h"

namespace {

// Each line in headers has to end with its own CRLF, because Content-Length is appended straight
// after it. The length is that of body, so an empty body is announced as 0.
std::string Answer(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Joins the parameters in the order the request stores them and without encoding. The order is
// therefore part of what the tests below pin: a parameter added earlier or later in a request
// changes the expected text.
std::string Query(const AfRequest& request) {
  std::string out;
  for (const auto& [name, value] : request.query_parameters) {
    out += (out.empty() ? "" : "&") + name + "=" + value;
  }
  return out;
}

std::string HeaderOf(const AfRequest& request, const std::string& name) {
  const auto found = request.headers.find(name);
  return found == request.headers.end() ? "<none>" : found->second;
}

// An empty next still writes the NextMarker element, just with nothing in it.
std::string Listing(const std::string& entries, const std::string& next) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Entries>" + entries +
         "</Entries><NextMarker>" + next + "</NextMarker></EnumerationResults>";
}

TEST(AfRequestsTest, SetPropertiesWritesPreserveAndAttributeTexts) {
  // Each "leave it alone" value at once: kKeepSize for the size, -1 for both times and kKeep for
  // the attributes. The size is left alone by sending no header at all, the other properties by
  // sending the word "preserve".
  constexpr uint32_t kKeep = AfFileWire::kKeepAttributes;
  AfSetFilePropertiesRequest unchanged("a/b", 1, AfSetFilePropertiesRequest::kKeepSize, -1, -1,
                                       kKeep);
  EXPECT_EQ(Query(unchanged), "comp=properties");
  EXPECT_EQ(HeaderOf(unchanged, "x-ms-content-length"), "<none>");
  for (const char* name : {"x-ms-file-last-write-time", "x-ms-file-creation-time",
                           "x-ms-file-permission", "x-ms-file-attributes"}) {
    EXPECT_EQ(HeaderOf(unchanged, name), "preserve") << name;
  }

  // Kind 2 is a directory: the query gains restype and the size of 10 is dropped. The time 0 is a
  // real time, the start of 1970, and must not be taken for the -1 that means preserve.
  AfSetFilePropertiesRequest folder("d", 2, 10, 0, -1, 0);
  EXPECT_EQ(Query(folder), "comp=properties&restype=directory");
  EXPECT_EQ(HeaderOf(folder, "x-ms-content-length"), "<none>");
  EXPECT_EQ(HeaderOf(folder, "x-ms-file-last-write-time"), "1970-01-01T00:00:00.0000000Z");
  EXPECT_EQ(HeaderOf(folder, "x-ms-file-creation-time"), "preserve");

  // A size that is given goes out for a file as plain decimal digits.
  AfSetFilePropertiesRequest sized("a", 1, 1234, -1, -1, kKeep);
  EXPECT_EQ(HeaderOf(sized, "x-ms-content-length"), "1234");

  // The names come out in ascending order of their bits, not in the order the bits were given:
  // 0x21 is 0x1 and 0x20, so "ReadOnly | Archive". Bits without a name of their own, such as 0x80
  // or 0x10 on a file, add nothing, and "None" stands in when no name is left. For kind 2 the name
  // Directory comes from the kind, so bits of 0 still give "Directory", and 0x2 gives "Hidden |
  // Directory".
  const struct {
    int32_t kind;
    uint32_t bits;
    const char* text;
  } cases[] = {
      {1, 0, "None"},
      {1, 0x80, "None"},
      {1, 0x3, "ReadOnly | Hidden"},
      {1, 0x21, "ReadOnly | Archive"},
      // "None" beside another name is refused by the service.
      {1, 0x81, "ReadOnly"},
      {1, 0x10, "None"},
      {1, 0x20000 | 0x2000 | 0x1000 | 0x100 | 0x4,
       "System | Temporary | Offline | NotContentIndexed | NoScrubData"},
      {2, 0, "Directory"},
      {2, 0x2, "Hidden | Directory"},
  };
  for (const auto& c : cases) {
    // The size of 0 has no bearing here, as only the attributes header is looked at.
    AfSetFilePropertiesRequest request("x", c.kind, 0, -1, -1, c.bits);
    EXPECT_EQ(HeaderOf(request, "x-ms-file-attributes"), c.text) << std::hex << c.bits;
  }
}

TEST(AfRequestsTest, CreatePutRangeAndListingQueries) {
  // The times follow the size, last write first and creation second. On creation -1 becomes "now",
  // since there is no earlier time to preserve, while 0 is again written out as the start of 1970.
  // A plain file needs no query parameter; x-ms-type marks it instead.
  AfCreateFileRequest file("a/b", 1, 10, -1, 0);
  EXPECT_EQ(Query(file), "");
  EXPECT_EQ(HeaderOf(file, "x-ms-content-length"), "10");
  EXPECT_EQ(HeaderOf(file, "x-ms-type"), "file");
  EXPECT_EQ(HeaderOf(file, "x-ms-file-last-write-time"), "now");
  EXPECT_EQ(HeaderOf(file, "x-ms-file-creation-time"), "1970-01-01T00:00:00.0000000Z");
  EXPECT_EQ(HeaderOf(file, "x-ms-file-permission"), "inherit");
  EXPECT_EQ(HeaderOf(file, "x-ms-file-attributes"), "None");

  // A directory is told by restype in the query, so neither the size of 10 nor x-ms-type is sent.
  // Bits of 0 give "None" here, where the set request above writes "Directory" for the same kind
  // and bits.
  AfCreateFileRequest folder("d", 2, 10, -1, -1);
  EXPECT_EQ(Query(folder), "restype=directory");
  EXPECT_EQ(HeaderOf(folder, "x-ms-content-length"), "<none>");
  EXPECT_EQ(HeaderOf(folder, "x-ms-type"), "<none>");
  EXPECT_EQ(HeaderOf(folder, "x-ms-file-creation-time"), "now");
  EXPECT_EQ(HeaderOf(folder, "x-ms-file-attributes"), "None");

  // The length is not passed in but taken from the data: 16 bytes at offset 100.
  AfPutRangeRequest range("a", 100, ByteVector(std::string(16, 'x').data(), 16));
  EXPECT_EQ(Query(range), "comp=range");
  EXPECT_EQ(range.range_offset, 100u);
  EXPECT_EQ(range.range_length, 16u);
  EXPECT_EQ(HeaderOf(range, "x-ms-write"), "update");

  // The stored order is the request's own, with the paging parameters first and comp last.
  // Listings also switch off log_exchange.
  AfListFilesRequest page("docs", "a", 16, "M1");
  EXPECT_EQ(Query(page), "maxresults=16&prefix=a&marker=M1&restype=directory&comp=list");
  EXPECT_FALSE(page.log_exchange);
  AfCredentials credentials;
  credentials.account = "acct";
  credentials.container = "s";
  credentials.auth_type = AfCredentials::kAuthAccountKey;
  // MakeHttpRequest needs complete credentials, as it forms the URL from the account and the
  // container "s". The copy request further down uses the same ones.
  credentials.key = Secrets::String(std::string(CloudEndpoints::kEmulatorAccountKey));
  const HttpRequest sent = page.MakeHttpRequest(credentials);
  // The resource text used for signing is sorted by parameter name, one to a line as name:value,
  // whereas the query keeps its own order. The account is put before the path, so /s/docs becomes
  // /acct/s/docs. The path and parameters are taken from the URL really sent, so a difference
  // between what is sent and what is signed would show here.
  EXPECT_EQ(AfRequest::GetCanonicalizedResource("acct", sent.GetUrl().GetPath(),
                                                sent.GetUrl().GetQueryParams()),
            "/acct/s/docs\ncomp:list\nmarker:M1\nmaxresults:16\nprefix:a\nrestype:directory");
  // An empty prefix or marker is left out instead of being sent empty. A page size of 4999 is
  // still sent, while from 5000 upwards maxresults is dropped, as the next loop shows at 5000 and
  // at the largest uint32_t.
  EXPECT_EQ(Query(AfListFilesRequest("", "", 4999, "")),
            "maxresults=4999&restype=directory&comp=list");
  for (const uint32_t unlimited : {5000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Query(AfListFilesRequest("", "", unlimited, "")), "restype=directory&comp=list");
  }

  // The bits map to words: 0x1 metadata, 0x2 snapshots, 0x4 deleted, joined by commas in that
  // order, so 0x6 gives "snapshots,deleted". Flags of 0 leave include out, whereas 0x8, which has
  // no word, still writes the parameter with an empty value.
  const struct {
    uint32_t flags;
    const char* query;
  } shares[] = {
      {0, "maxresults=10&prefix=pre&marker=M1&comp=list"},
      {0x1, "maxresults=10&prefix=pre&marker=M1&include=metadata&comp=list"},
      {0x3, "maxresults=10&prefix=pre&marker=M1&include=metadata,snapshots&comp=list"},
      {0x6, "maxresults=10&prefix=pre&marker=M1&include=snapshots,deleted&comp=list"},
      {0x8, "maxresults=10&prefix=pre&marker=M1&include=&comp=list"},
  };
  for (const auto& c : shares) {
    EXPECT_EQ(Query(AfListSharesRequest("pre", 10, "M1", c.flags)), c.query) << c.flags;
  }
  // For shares the page size is already dropped at 1000, not at 5000 as for files.
  EXPECT_EQ(Query(AfListSharesRequest("", 1000, "", 0)), "comp=list");

  // The source path is encoded as a single segment, so the slash in "a/src" becomes %2F. The
  // source share is "other", passed to the request, while the target share "s" comes from the
  // credentials.
  AfCopyFileRequest copy("dst", "a/src", "other");
  const HttpRequest copySent = copy.MakeHttpRequest(credentials);
  EXPECT_EQ(*copySent.headers.Find("x-ms-copy-source"),
            "https://acct.file.core.windows.net/other/a%2Fsrc");
  EXPECT_NE(copySent.GetUrl().ToString().find("/s/dst"), std::string::npos);
}

// Sends requests over a real connection to a scripted responder, one new responder and connection
// for each Send, so that no answer or connection state passes from one case to the next.
class AfAnswersTest : public ::testing::Test {
 protected:
  // The request sent once to a responder that gives answer.
  template <typename T>
  std::shared_ptr<T> Send(std::shared_ptr<T> request, const std::string& answer) {
    // The responder lives until Send returns. That is long enough because Request comes back with
    // the result already filled in, and the tests read it straight from the returned request.
    HttpResponder responder("answer", answer);
    auto connection = std::make_shared<AfConnection>(AfTestNetwork::Credentials(responder.Port()));
    // With a single try an error answer lands in the result at once instead of being asked for
    // again.
    connection->tries = 1;
    connection->Request(request);
    return request;
  }

  AfTestNetwork network_;
};

TEST_F(AfAnswersTest, PropertiesAreReadInEveryForm) {
  // The rows go from complete to sparse. The fraction .9999999 is cut, not rounded up, so 10:20:30
  // stays 1682936430. The first id is above the int64_t range and must survive as unsigned; the
  // second is 2^64, one more than fits, and reads as 0. A time that is missing or unreadable gives
  // -1. Attribute names are accepted in either order and with or without spaces round the bar, an
  // unknown name is skipped, and "None" reads as 0x80. ETags lose their quotes if they have them.
  const struct {
    const char* headers;
    uint32_t attributes;
    int64_t lastWrite;
    uint64_t id;
    const char* etag;
  } cases[] = {
      {"x-ms-file-attributes: Archive | ReadOnly\r\n"
       "x-ms-file-last-write-time: 2023-05-01T10:20:30.9999999Z\r\n"
       "x-ms-file-id: 13835058055282163712\r\nETag: \"0x8DB\"\r\n",
       0x21, 1682936430, 13835058055282163712ull, "0x8DB"},
      {"x-ms-file-attributes: ReadOnly|Hidden\r\nx-ms-file-last-write-time: garbage\r\n"
       "x-ms-file-id: 18446744073709551616\r\nETag: \"\"\r\n",
       0x3, -1, 0, ""},
      {"x-ms-file-attributes: None\r\nETag: plain\r\n", 0x80, -1, 0, "plain"},
      {"x-ms-file-attributes: Unknown | Hidden\r\n", 0x2, -1, 0, ""},
  };
  for (const auto& c : cases) {
    // The five-byte body is there for its Content-Length, which Answer derives from it and which
    // the size of 5 below is read from.
    auto request = Send(std::make_shared<AfGetFilePropertiesRequest>("a", 1),
                        Answer("200 OK", c.headers, "12345"));
    const AfGetFilePropertiesResponse& result = request->result;
    ASSERT_FALSE(result.IsError()) << result.error.Format(false);
    EXPECT_EQ(result.attributes, c.attributes) << c.headers;
    EXPECT_EQ(result.last_write_time, c.lastWrite) << c.headers;
    EXPECT_EQ(result.file_id, c.id) << c.headers;
    EXPECT_EQ(result.etag, c.etag) << c.headers;
    EXPECT_EQ(result.size, 5);
  }

  // The same moment as in the first row above, now in the HTTP date form of Last-Modified, has to
  // give the same number. A 202 counts as success here because x-ms-copy-status says so.
  auto copy = Send(std::make_shared<AfCopyFileRequest>("d", "s"),
                   Answer("202 Accepted",
                          "Last-Modified: Mon, 01 May 2023 10:20:30 GMT\r\n"
                          "x-ms-copy-status: success\r\nETag: \"e\"\r\n",
                          ""));
  EXPECT_FALSE(copy->result.IsError());
  EXPECT_EQ(copy->result.last_modified, 1682936430);
  EXPECT_EQ(copy->result.etag, "e");
  // A copy the service has not finished is no copy.
  auto pending = Send(std::make_shared<AfCopyFileRequest>("d", "s"),
                      Answer("202 Accepted", "x-ms-copy-status: pending\r\n", ""));
  EXPECT_TRUE(pending->result.IsError());
  // The message carries the status the service gave, so that the reason for the failure can be
  // read from it.
  EXPECT_NE(pending->result.error.message.find("pending"), std::string::npos);
  // A status of 60,000 bytes is quoted cut.
  auto quoted = Send(std::make_shared<AfCopyFileRequest>("d", "s"),
                     Answer("202 Accepted",
                            "x-ms-copy-status: " + std::string(60000, 's') + "\r\n", ""));
  EXPECT_TRUE(quoted->result.IsError());
  // The bound holds for the whole message, not just the quoted status, so a long header cannot
  // swell the error text.
  EXPECT_LT(quoted->result.error.message.size(), 1024u);

  // The answer does carry an id of 7, but on an error status the headers are not read into the
  // result: file_id stays 0 and the 404 becomes ENOENT.
  auto missing = Send(std::make_shared<AfGetFilePropertiesRequest>("a", 1),
                      Answer("404 Not Found", "x-ms-file-id: 7\r\n", ""));
  EXPECT_TRUE(missing->result.IsError());
  EXPECT_EQ(missing->result.error.system_error, ENOENT);
  EXPECT_EQ(missing->result.file_id, 0u);
}

// All pages: each further page is asked for with its own marker alone, and
// a service that answers the marker it was asked with ends the listing with
// an error instead of being listed forever.
TEST_F(AfAnswersTest, AnAllPagesListingSendsOneMarkerAndStopsWhenTheMarkerRepeats) {
  // The same page answers each request. The first one asks with M0 and is told M2; the second asks
  // with M2 and is told M2 again, a marker already sent, which ends the listing.
  const std::string page = Answer(
      "200 OK", "",
      Listing("<File><Name>a</Name><Properties><Content-Length>1</Content-Length></Properties>"
              "</File>",
              "M2"));
  auto files = Send(
      std::make_shared<AfListFilesRequest>("", "p", AfListFilesRequest::kAllPages, "M0"), page);
  EXPECT_TRUE(files->result.IsError());
  EXPECT_NE(files->result.error.Format(false).find("token was already sent"), std::string::npos)
      << files->result.error.Format(false);
  // The marker of the further page replaced M0 and did not join it, so the query holds one marker,
  // now at the end. No maxresults appears, as kAllPages sets no page size.
  EXPECT_EQ(Query(*files), "prefix=p&restype=directory&comp=list&marker=M2");
  // Reset brings back the query the request was built with, M0 in its first place included, so the
  // request can be sent again from the start.
  files->Reset();
  EXPECT_EQ(Query(*files), "prefix=p&marker=M0&restype=directory&comp=list");

  // Here the first request has no marker. S1 is thus sent for the first time with the second
  // request and is recognised when that one is answered with S1 too.
  auto shares =
      Send(std::make_shared<AfListSharesRequest>("", AfListSharesRequest::kAllPages, "", 0),
           Answer("200 OK", "",
                  "<?xml version=\"1.0\"?><EnumerationResults><Shares><Share><Name>s"
                  "</Name></Share></Shares><NextMarker>S1</NextMarker>"
                  "</EnumerationResults>"));
  EXPECT_TRUE(shares->result.IsError());
  EXPECT_EQ(Query(*shares), "comp=list&marker=S1");
}

TEST_F(AfAnswersTest, ListingsReadEntriesRangesAndRefuseBrokenBodies) {
  // With a page size of 16 the listing is a single page: M2 is handed back as next_marker and not
  // followed. The element's name decides the kind, 2 for Directory and 1 for anything else, so the
  // unknown Other is listed as a file.
  auto listing =
      Send(std::make_shared<AfListFilesRequest>("", "", 16, ""),
           Answer("200 OK", "",
                  Listing("<File><Name>a.txt</Name><Properties><Content-Length>12</Content-Length>"
                          "</Properties></File><Directory><Name>sub</Name><Properties/></Directory>"
                          "<Other><Name>odd</Name></Other>",
                          "M2")));
  ASSERT_FALSE(listing->result.IsError()) << listing->result.error.Format(false);
  ASSERT_EQ(listing->result.entries.size(), 3u);
  EXPECT_EQ(listing->result.entries[0].name, "a.txt");
  EXPECT_EQ(listing->result.entries[0].kind, 1);
  EXPECT_EQ(listing->result.entries[0].size, 12);
  EXPECT_EQ(listing->result.entries[1].name, "sub");
  EXPECT_EQ(listing->result.entries[1].kind, 2);
  EXPECT_EQ(listing->result.entries[2].kind, 1);
  EXPECT_EQ(listing->result.next_marker, "M2");

  // End is inclusive, so 0 to 511 is 512 bytes and 1024 to 2047 is 1024. The range from 900 to 10
  // ends before it starts and is skipped; as an unsigned length it would wrap to a huge number.
  // The numbers passed to the request do not clip what is read.
  auto ranges = Send(std::make_shared<AfListRangesRequest>("a", 1024, 512),
                     Answer("200 OK", "",
                            "<Ranges><Range><Start>0</Start><End>511</End></Range>"
                            "<Range><Start>900</Start><End>10</End></Range>"
                            "<Range><Start>1024</Start><End>2047</End></Range></Ranges>"));
  ASSERT_FALSE(ranges->result.IsError());
  ASSERT_EQ(ranges->result.ranges.size(), 2u);
  EXPECT_EQ(ranges->result.ranges[0].offset, 0u);
  EXPECT_EQ(ranges->result.ranges[0].length, 512u);
  EXPECT_EQ(ranges->result.ranges[1].offset, 1024u);
  EXPECT_EQ(ranges->result.ranges[1].length, 1024u);

  // The body has no XML declaration and its NextMarker is self-closed; both are accepted. The
  // names keep the order of the answer.
  auto shares = Send(std::make_shared<AfListSharesRequest>("", 1000, "", 0),
                     Answer("200 OK", "",
                            "<EnumerationResults><Shares><Share><Name>a</Name></Share>"
                            "<Share><Name>b</Name></Share></Shares><NextMarker/>"
                            "</EnumerationResults>"));
  ASSERT_FALSE(shares->result.IsError());
  EXPECT_EQ(shares->result.shares, (std::vector<std::string>{"a", "b"}));

  // Four ways to be broken under a 200: no XML at all, a foreign root, the right root without
  // Entries, and an entry without a Name. Each must be an error, since reading it as an empty
  // folder would pass a damaged answer off as a complete listing.
  for (const char* body : {"not xml", "<Other/>", "<EnumerationResults/>",
                           "<EnumerationResults><Entries><File/></Entries><NextMarker/>"
                           "</EnumerationResults>"}) {
    auto broken =
        Send(std::make_shared<AfListFilesRequest>("", "", 16, ""), Answer("200 OK", "", body));
    EXPECT_TRUE(broken->result.IsError()) << body;
    // A failed listing hands out no entries, so a caller cannot mistake a part for the whole.
    EXPECT_TRUE(broken->result.entries.empty()) << body;
  }
}

}  // namespace
