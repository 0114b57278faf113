// The multipart upload requests: replies and sent forms from scripted
// answers, and an upload in parts with a part copy on the emulator.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/s3/requests/S3AbortMultipartUploadRequest.h"
#include "cloud/s3/requests/S3CompleteMultipartUploadRequest.h"
#include "cloud/s3/requests/S3HeadObjectRequest.h"
#include "cloud/s3/requests/S3InitMultipartUploadRequest.h"
#include "cloud/s3/requests/S3ListPartsRequest.h"
#include "cloud/s3/requests/S3UploadPartCopyRequest.h"
#include "cloud/s3/requests/S3UploadPartRequest.h"
#include "support/HttpResponder.h"
#include "support/S3TestNetwork.h"
#include "support/TextCount.h"

namespace {

// Scripted tests start an HttpResponder with canned answers, connect to its port through
// S3TestNetwork and pass a shared request object to connection->Request. They then check the
// request's result fields and the raw text the responder recorded. One reply is given as "answer";
// several, joined by "=== next" lines, as "sequence". The last test works on an emulator, where
// the order of steps counts: the upload id from the init request goes into each part, and the part
// infos collected from the replies go into the completion.
TEST(S3MultipartRepliesTest, UploadPartEtags) {
  struct Case {
    std::string answer;
    std::string etag;
    // Doubles as the expected outcome: 0 stands for a failed request, which must also report size
    // 0, and 3 for a success that reports the three bytes sent.
    uint64_t number;
  };
  const std::string hex = "9b2cf535f27731c974343645a3985328";
  // One pair of quotes comes off only when it encloses something: a bare pair of quotes stays as
  // it is, and so does an opening quote without its partner. A 200 without an ETag is still a
  // success, with an empty etag, while a 500 has its ETag ignored.
  const Case cases[] = {
      {S3Answer("200 OK", "ETag: \"" + hex + "\"\r\n", ""), hex, 3},
      {S3Answer("200 OK", "ETag: \"\"\r\n", ""), "\"\"", 3},
      {S3Answer("200 OK", "ETag: \"abc\r\n", ""), "\"abc", 3},
      {S3Answer("200 OK", "", ""), "", 3},
      {S3Answer("500 Internal Server Error", "ETag: \"x\"\r\n", ""), "", 0},
  };
  S3TestNetwork network;
  for (const Case& c : cases) {
    // Each case gets its own responder, so the recorded requests checked below belong to this case
    // alone.
    HttpResponder responder("answer", c.answer);
    auto connection = network.Connect(S3TestNetwork::Credentials(responder.Port(), "bkt"));
    auto part = std::make_shared<S3UploadPartRequest>("k", 3, "id/1", ByteVector("abc", 3));
    connection->Request(part);
    EXPECT_EQ(part->result.part.etag, c.etag) << c.answer;
    EXPECT_EQ(part->result.part.part_number, c.number);
    EXPECT_EQ(part->result.part.size, c.number == 0 ? 0u : 3u);
    EXPECT_EQ(part->result.IsError(), c.number == 0);
    // The slash of the upload id "id/1" must arrive as %2F. Ending the match with the HTTP version
    // also proves that nothing follows the upload id in the query.
    EXPECT_NE(responder.Requests().find("PUT /bkt/k?partNumber=3&uploadId=id%2F1 HTTP/1.1"),
              std::string::npos);
  }
}

// A part refused once (503) goes again whole: the attempts share the part's
// one buffer, and the second sends every byte of it.
TEST(S3MultipartRepliesTest, APartSentAgainCarriesItsWholeBody) {
  ByteVector bytes;
  bytes.resize(5 * 1024 * 1024);
  // The product is taken before the shift, so i = 42 gives 42 and i = 43 gives 44. The pattern
  // repeats only every 32768 bytes, so a second attempt that starts at a wrong offset shows up
  // unless it is off by a multiple of that.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 >> 7);
  // Copied before std::move hands the buffer to the request, since bytes can't be relied on for
  // the comparison afterwards.
  const std::string sent(bytes.begin(), bytes.end());
  S3TestNetwork network;
  HttpResponder responder("sequence",
                          S3Answer("503 Slow Down", "", "<Error><Code>SlowDown</Code></Error>") +
                              "=== next\n" + S3Answer("200 OK", "ETag: \"e2\"\r\n", ""));
  // The 2 allows a second try, which the script answers with 200 after the 503.
  auto connection = network.Connect(S3TestNetwork::Credentials(responder.Port(), "bkt"), 2);
  auto part = std::make_shared<S3UploadPartRequest>("k", 1, "u", std::move(bytes));
  connection->Request(part);
  EXPECT_FALSE(part->result.IsError());
  EXPECT_EQ(part->result.part.etag, "e2");
  const std::string requests = responder.Requests();
  EXPECT_EQ(CountOf(requests, "PUT /bkt/k?partNumber=1&uploadId=u "), 2u);
  // Finds the blank line that ends the headers, compares the body after it, then searches on from
  // behind the whole body, so the payload is never scanned for a header end. The ASSERT leaves the
  // test before a missing match could be used in the arithmetic.
  for (size_t at = requests.find("\r\n\r\n"), seen = 0; seen < 2;
       at = requests.find("\r\n\r\n", at + 4 + sent.size()), ++seen) {
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(requests.compare(at + 4, sent.size(), sent), 0) << "attempt " << seen + 1;
  }
}

TEST(S3MultipartRepliesTest, PartCopiesSendTheirRangeAndCountOnlyWithAnEtag) {
  struct Case {
    std::string body;
    bool error;
    std::string etag;
    std::string code;
  };
  // Doubled quotes come off completely here, so ""x"" gives x, and a CopyObjectResult root is
  // accepted as well as CopyPartResult. An empty result and an empty body are both errors despite
  // the 200, with no error code to report.
  const Case cases[] = {
      {"<CopyPartResult><LastModified>2023-11-14T22:13:20.000Z</LastModified><ETag>\"\"x\"\""
       "</ETag></CopyPartResult>",
       false, "x", ""},
      {"<CopyObjectResult><ETag>\"y\"</ETag></CopyObjectResult>", false, "y", ""},
      // 200 with an Error document: the part was not copied.
      {"<Error><Code>SlowDown</Code><Message>Reduce your request rate.</Message></Error>", true, "",
       "SlowDown"},
      {"<CopyPartResult></CopyPartResult>", true, "", ""},
      {"", true, "", ""},
  };
  S3TestNetwork network;
  for (const Case& c : cases) {
    HttpResponder responder("answer", S3Answer("200 OK", "", c.body));
    auto connection = network.Connect(S3TestNetwork::Credentials(responder.Port(), "bkt"));
    // Offset 5242880 with length 1 gives a range whose two ends are equal, because the last byte
    // is inclusive: 5242880 + 1 - 1. The time 0 is a real condition and must be sent as the 1970
    // date, not taken for "unset".
    auto copy =
        std::make_shared<S3UploadPartCopyRequest>("k", 2, "u", "dir/a b", 5242880, 1, int64_t{0});
    connection->Request(copy);
    EXPECT_EQ(copy->result.IsError(), c.error) << c.body;
    EXPECT_EQ(copy->result.part.etag, c.etag) << c.body;
    // The part number is filled in only on success, so a failed copy can't be mistaken for part 2.
    EXPECT_EQ(copy->result.part.part_number, c.error ? 0u : 2u);
    EXPECT_EQ(copy->result.error_code, c.code);
    const std::string sent = responder.Requests();
    EXPECT_NE(sent.find("x-amz-copy-source: bkt/dir/a%20b\r\n"), std::string::npos);
    EXPECT_NE(sent.find("x-amz-copy-source-range: bytes=5242880-5242880\r\n"), std::string::npos);
    EXPECT_NE(sent.find("x-amz-copy-source-if-unmodified-since: Thu, 01 Jan 1970 00:00:00 GMT"),
              std::string::npos);
  }
  // No connection is needed here, as the headers are set on construction. Offset 0 with length
  // 5242880 ends at byte 5242879, and the time -1 leaves the condition header out.
  const S3UploadPartCopyRequest first("k", 1, "u", "s", 0, 5242880, int64_t{-1});
  EXPECT_EQ(first.headers.at("x-amz-copy-source-range"), "bytes=0-5242879");
  EXPECT_EQ(first.headers.count("x-amz-copy-source-if-unmodified-since"), 0u);
}

TEST(S3MultipartRepliesTest, CompletionBodyAndReplies) {
  // Etags go into the body as given: quotes and ampersands are escaped for XML, and no quotes are
  // added around b&. The sizes 5 and 1 are not written.
  EXPECT_EQ(BytesText(S3CompleteMultipartUploadRequest::MakeBody({{1, 5, "\"a\""}, {2, 1, "b&"}})),
            "<CompleteMultipartUpload>\n\t<Part>\n\t\t<PartNumber>1</PartNumber>\n\t\t<ETag>"
            "&quot;a&quot;</ETag>\n\t</Part>\n\t<Part>\n\t\t<PartNumber>2</PartNumber>\n\t\t<ETag>"
            "b&amp;</ETag>\n\t</Part>\n</CompleteMultipartUpload>\n\n");
  EXPECT_EQ(BytesText(S3CompleteMultipartUploadRequest::MakeBody({})),
            "<CompleteMultipartUpload/>\n\n");
  struct Case {
    std::string body;
    bool error;
    std::string etag;
  };
  // Unlike the etags of uploaded and copied parts, the etag of a completion keeps its quotes. A
  // result without an ETag is an error even though it names the key.
  const Case cases[] = {
      {"<CompleteMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>"
       "bkt</Bucket><Key>k</Key><ETag>\"e-2\"</ETag></CompleteMultipartUploadResult>",
       false, "\"e-2\""},
      // The service answers 200 at once and may fail in the body later.
      {"<Error><Code>InternalError</Code><Message>m</Message></Error>", true, ""},
      {"<CompleteMultipartUploadResult><Key>k</Key></CompleteMultipartUploadResult>", true, ""},
  };
  S3TestNetwork network;
  for (const Case& c : cases) {
    HttpResponder responder("answer", S3Answer("200 OK", "", c.body));
    auto connection = network.Connect(S3TestNetwork::Credentials(responder.Port(), "bkt"));
    auto complete = std::make_shared<S3CompleteMultipartUploadRequest>(
        "k", "u", std::vector<S3PartInfo>{{1, 5, "a"}});
    connection->Request(complete);
    EXPECT_EQ(complete->result.IsError(), c.error) << c.body;
    EXPECT_EQ(complete->result.etag, c.etag);
    // On an error the key stays empty too, also for the last case, whose body does contain k.
    EXPECT_EQ(complete->result.key, c.error ? "" : "k");
  }
}

// The flag and the marker are independent texts, so a page can claim to be truncated without
// saying where to go on. An empty marker leaves its element out altogether.
std::string PartsPage(const std::string& truncated, const std::string& marker,
                      const std::vector<std::string>& parts) {
  std::string body = "<ListPartsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  if (!marker.empty()) body += "<NextPartNumberMarker>" + marker + "</NextPartNumberMarker>";
  body += "<IsTruncated>" + truncated + "</IsTruncated>";
  for (const std::string& part : parts) body += part;
  return S3Answer("200 OK", "", body + "</ListPartsResult>");
}

// Number and size are texts so that cases can pass malformed ones such as "7x". The number also
// makes the etag: "1" gives "e1" in quotes.
std::string Part(const std::string& number, const std::string& size) {
  return "<Part><PartNumber>" + number + "</PartNumber><ETag>\"e" + number + "\"</ETag><Size>" +
         size + "</Size></Part>";
}

TEST(S3MultipartRepliesTest, PartListingsGatherPagesAndEndOnAStuckMarker) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    int32_t tries;
    bool error;
    std::string parts;
    // One entry for each GET in the order sent, each followed by a space: the marker asked for, or
    // "-" when the request carried none.
    std::string sentMarkers;
  };
  // "TRUE" in capitals counts as truncated. The odd part shows two ways of reading numbers: "7x"
  // is taken as 7, but "12abc" gives size 0. A page without IsTruncated is an error rather than
  // the last page, and a failed listing returns no parts, even when earlier pages had some.
  const Case cases[] = {
      {"two pages",
       {PartsPage("TRUE", "2", {Part("1", "5"), Part("2", "5")}),
        PartsPage("false", "", {Part("7x", "12abc")})},
       1,
       false,
       "1:5 2:5 7:0 ",
       "- 2 "},
      {"empty", {PartsPage("false", "", {})}, 1, false, "", "- "},
      // The same page again would be asked for for ever.
      {"stuck marker",
       {PartsPage("true", "2", {Part("1", "5")}), PartsPage("true", "2", {Part("2", "5")})},
       1,
       true,
       "",
       "- 2 "},
      {"no marker", {PartsPage("true", "", {Part("1", "5")})}, 1, true, "", "- "},
      {"no IsTruncated", {S3Answer("200 OK", "", "<ListPartsResult/>")}, 1, true, "", "- "},
      // A failed later page drops what came before; the retry starts over.
      {"retried",
       {PartsPage("true", "1", {Part("1", "5")}), S3Answer("500 Internal Server Error", "", ""),
        PartsPage("true", "1", {Part("1", "5")}), PartsPage("false", "", {Part("2", "6")})},
       2,
       false,
       "1:5 2:6 ",
       "- 1 - 1 "},
  };
  S3TestNetwork network;
  for (const Case& c : cases) {
    std::string script;
    for (const std::string& answer : c.answers) {
      // The separator goes only between answers; one in front of the first would shift the script.
      script += (script.empty() ? "" : "=== next\n") + answer;
    }
    HttpResponder responder("sequence", script);
    auto connection = network.Connect(S3TestNetwork::Credentials(responder.Port(), "bkt"), c.tries);
    auto list = std::make_shared<S3ListPartsRequest>("k", "u");
    connection->Request(list);
    EXPECT_EQ(list->result.IsError(), c.error) << c.name;
    std::string parts;
    for (const S3PartInfo& part : list->result.parts) {
      parts += std::to_string(part.part_number) + ":" + std::to_string(part.size) + " ";
    }
    EXPECT_EQ(parts, c.parts) << c.name;
    std::string markers;
    const std::string sent = responder.Requests();
    // Walks the recorded text from one GET to the next and cuts out each request line up to its
    // carriage return.
    for (size_t at = sent.find("GET "); at != std::string::npos; at = sent.find("GET ", at + 1)) {
      const std::string line = sent.substr(at, sent.find('\r', at) - at);
      const size_t marker = line.find("part-number-marker=");
      markers +=
          marker == std::string::npos
              ? std::string("- ")
              : line.substr(marker + 19, line.find_first_of("& ", marker) - marker - 19) + " ";
    }
    EXPECT_EQ(markers, c.sentMarkers) << c.name;
  }
}

TEST(S3MultipartRequestsTest, UploadInPartsWithAPartCopyOnTheEmulator) {
  S3rver server;
  S3TestNetwork network;
  auto connection = network.Connect(S3TestNetwork::Credentials(server.Port(), "bkt"));
  auto init =
      std::make_shared<S3InitMultipartUploadRequest>("big file", S3MetadataMap{{"mode", "33188"}});
  connection->Request(init);
  // These checks are ASSERTs because every later step needs the upload id; going on without one
  // would only produce follow-up failures.
  ASSERT_FALSE(init->result.IsError()) << init->result.error.Format(false);
  ASSERT_FALSE(init->result.upload_id.empty());
  const std::string id = init->result.upload_id;
  std::vector<S3PartInfo> parts;
  // S3 demands at least 5 MiB for every part but the last, so the first is exactly that and only
  // the second may be small.
  const size_t sizes[] = {5 * 1024 * 1024, 1000};
  for (uint64_t number = 1; number <= 2; ++number) {
    ByteVector bytes;
    // Part numbers start at 1, hence the index number - 1. Part 1 is filled with 'b' and part 2
    // with 'c'.
    bytes.resize(sizes[number - 1], static_cast<uint8_t>('a' + number));
    auto part = std::make_shared<S3UploadPartRequest>("big file", number, id, std::move(bytes));
    connection->Request(part);
    ASSERT_FALSE(part->result.IsError()) << part->result.error.Format(false);
    // Appended in ascending part number, the order in which S3 wants the completion to list them.
    parts.push_back(part->result.part);
  }
  auto complete = std::make_shared<S3CompleteMultipartUploadRequest>("big file", id, parts);
  connection->Request(complete);
  ASSERT_FALSE(complete->result.IsError()) << complete->result.error.Format(false);
  auto head = std::make_shared<S3HeadObjectRequest>("big file");
  connection->Request(head);
  EXPECT_EQ(head->result.size, 5 * 1024 * 1024 + 1000);
  // The completion's etag still has its quotes while the head request strips them, so the first
  // and last characters are cut off before comparing.
  EXPECT_EQ(head->result.etag, complete->result.etag.substr(1, complete->result.etag.size() - 2));

  // A second upload with its own id. It reads from "big file", so it has to come after that
  // object's completion.
  auto second = std::make_shared<S3InitMultipartUploadRequest>("copy");
  connection->Request(second);
  ASSERT_FALSE(second->result.IsError());
  std::vector<S3PartInfo> copied;
  for (uint64_t number = 1; number <= 2; ++number) {
    // Part 1 copies bytes 0 to 5242879 and part 2 the 1000 bytes from 5242880 on, so the ranges
    // meet without gap or overlap and add up to the 5243880 bytes of the source.
    const uint64_t offset = number == 1 ? 0 : sizes[0];
    auto copy = std::make_shared<S3UploadPartCopyRequest>("copy", number, second->result.upload_id,
                                                          "big file", offset, sizes[number - 1]);
    connection->Request(copy);
    ASSERT_FALSE(copy->result.IsError()) << copy->result.error.Format(false);
    copied.push_back(copy->result.part);
  }
  auto done =
      std::make_shared<S3CompleteMultipartUploadRequest>("copy", second->result.upload_id, copied);
  connection->Request(done);
  ASSERT_FALSE(done->result.IsError()) << done->result.error.Format(false);
  auto copyHead = std::make_shared<S3HeadObjectRequest>("copy");
  connection->Request(copyHead);
  EXPECT_EQ(copyHead->result.size, head->result.size);
}

}  // namespace
