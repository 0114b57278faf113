// The requests and the connection against the Cloud Storage double, which
// checks every signature, in a network and mount namespace of the test's
// own whose /etc/hosts names the endpoint and the buckets. What the child
// saw comes back as lines.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <memory>
#include <string>
#include <vector>

#include "cloud/gs/requests/GSAbortMultipartUploadRequest.h"
#include "cloud/gs/requests/GSCompleteMultipartUploadRequest.h"
#include "cloud/gs/requests/GSComposeObjectsRequest.h"
#include "cloud/gs/requests/GSCopyObjectRequest.h"
#include "cloud/gs/requests/GSCreateBucketRequest.h"
#include "cloud/gs/requests/GSDeleteBucketRequest.h"
#include "cloud/gs/requests/GSGetObjectRequest.h"
#include "cloud/gs/requests/GSHeadBucketRequest.h"
#include "cloud/gs/requests/GSHeadObjectRequest.h"
#include "cloud/gs/requests/GSInitMultipartUploadRequest.h"
#include "cloud/gs/requests/GSListBucketsRequest.h"
#include "cloud/gs/requests/GSListMultipartUploadsRequest.h"
#include "cloud/gs/requests/GSListObjectsRequest.h"
#include "cloud/gs/requests/GSListPartsRequest.h"
#include "cloud/gs/requests/GSPutObjectRequest.h"
#include "cloud/gs/requests/GSUploadPartRequest.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudUtil.h"
#include "crypto/CryptoFactory.h"
#include "support/GSDouble.h"
#include "support/GSTestNetwork.h"
#include "support/LogCapture.h"
#include "support/NetNamespaceChild.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"

namespace gs_double_test {

// Takes the length from the vector, so zero bytes in the content are kept.
std::string Text(const ByteVector& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Sums up an answer in one piece of text: "ok", or the status and the service's error code, such
// as "412 PreconditionFailed". With status 0 there was no HTTP answer, so the message is added. An
// empty error code leaves a blank at the end, which is why some expected lines read "404 " or have
// two blanks in a row.
std::string State(const CloudResponse& response) {
  return response.IsError()
             ? std::to_string(response.error.http_code) + " " + response.error_code +
                   (response.error.http_code == 0 ? " (" + response.error.message + ")" : "")
             : "ok";
}

// The newline ties the match to the end of a line, so "list pages 3" does not match "list pages
// 30". The start is left open: a longer line ending in the same text matches too.
bool Has(const std::string& output, const std::string& line) {
  return output.find(line + "\n") != std::string::npos;
}

// The lambda only reports through say, and the expectations are checked on the returned text after
// the child has ended. The steps build on each other: the first object is the source for the
// reads, the copies and the composition, and it keeps the bucket from being empty.
TEST(GSDoubleTest, ObjectAndBucketRequestsPassTheSignatureCheck) {
  // "newb" is created during the test and "nob" never is. Both need a host entry all the same, so
  // that the answer about a missing bucket comes from the server and not from a failed name
  // lookup.
  const std::string output = RunInNetNamespaceWithHosts(
      GSDouble::Hosts({"bkt", "newb", "nob"}), [](const NamespaceSay& say) {
        GSNameResolution resolution;
        GSDouble server;
        GSTestNetwork network;
        auto connection = network.Connect(server.Credentials());
        // Every odd character here must be escaped in the request's path: a bare "?" would begin
        // the query and a bare "#" the fragment. In the literal, the percent sign ends the \xa9
        // escape; a hex digit in its place would be read as part of it.
        const std::string key = "dir/a b+\xc3\xa9%?#.txt";
        auto put = std::make_shared<GSPutObjectRequest>(key, ByteVector("hello", 5),
                                                        CloudMetadataMap{{"mode", "33188"}});
        connection->Request(put);
        // For an object stored in one request the ETag is the MD5 of its content in hex, here that
        // of "hello", and it is expected without quotes.
        say("put " + State(put->response) + " " + put->response.etag);
        auto head = std::make_shared<GSHeadObjectRequest>(key);
        connection->Request(head);
        say("head " + State(head->response) + " " + std::to_string(head->response.size) + " " +
            head->response.etag);
        for (const auto& [name, value] : head->response.metadata) say("meta " + name + "=" + value);
        // Offset 1 and length 2 give "el". In the next request, offset 0 and length 0 ask for the
        // whole object.
        auto range = std::make_shared<GSGetObjectRequest>(key, 1, 2);
        connection->Request(range);
        say("range " + State(range->response) + " " + Text(range->response.data));
        auto whole = std::make_shared<GSGetObjectRequest>(key, 0, 0);
        connection->Request(whole);
        say("whole " + Text(whole->response.data));
        // Offset 10 lies past the end of the 5 bytes, which the service answers with 416 and not
        // with empty data.
        auto past = std::make_shared<GSGetObjectRequest>(key, 10, 5);
        connection->Request(past);
        say("past " + State(past->response));

        auto list = std::make_shared<GSListObjectsRequest>("dir/", 1000, "/", "");
        connection->Request(list);
        for (const auto& entry : list->response.entries) say("listed " + entry.key);

        // The copy gets the metadata given here in place of the source's: one entry, "mtime", and
        // no "mode". The -1 lets the copy through, while the 0 of the stale copy below makes it
        // fail with 412.
        auto copy = std::make_shared<GSCopyObjectRequest>("copy", key,
                                                          CloudMetadataMap{{"mtime", "5"}}, -1);
        connection->Request(copy);
        auto copied = std::make_shared<GSHeadObjectRequest>("copy");
        connection->Request(copied);
        // The first name is read only if there is one, so a copy without metadata shows up as a
        // differing line and not as a crash in the child.
        say("copy " + State(copy->response) + " " +
            std::to_string(copied->response.metadata.size()) + " " +
            (copied->response.metadata.empty() ? "" : copied->response.metadata[0].first));
        auto stale = std::make_shared<GSCopyObjectRequest>("copy2", key, CloudMetadataMap{}, 0);
        connection->Request(stale);
        say("stale copy " + State(stale->response));

        auto second = std::make_shared<GSPutObjectRequest>("b", ByteVector(" world", 6));
        connection->Request(second);
        // Components are joined in the order of the list: "hello" and " world" give "hello world",
        // with a component count of 2.
        auto compose =
            std::make_shared<GSComposeObjectsRequest>("ab", std::vector<std::string>{key, "b"});
        connection->Request(compose);
        auto composed = std::make_shared<GSGetObjectRequest>("ab", 0, 0);
        connection->Request(composed);
        say("compose " + State(compose->response) + " " +
            std::to_string(compose->response.component_count) + " " +
            Text(composed->response.data));

        auto bucket = std::make_shared<GSHeadBucketRequest>();
        connection->Request(bucket);
        say("bucket " + State(bucket->response));
        auto missing = std::make_shared<GSHeadBucketRequest>();
        network.Connect(server.Credentials("nob"))->Request(missing);
        // The answer to a HEAD request has no body, so there is no error code to read and the line
        // ends in a blank after 404.
        say("missing bucket " + State(missing->response));
        auto create = std::make_shared<GSCreateBucketRequest>();
        network.Connect(server.Credentials("newb"))->Request(create);
        say("create " + State(create->response));
        // Refused with 409 because objects were put into the bucket above. It therefore stays, and
        // the listing below still names it.
        auto full = std::make_shared<GSDeleteBucketRequest>();
        connection->Request(full);
        say("delete full " + State(full->response));
        auto buckets = std::make_shared<GSListBucketsRequest>();
        // Listing buckets is a request to the service and not to one bucket, hence the empty name.
        // The result must hold "newb", created just before, and not "nob".
        network.Connect(server.Credentials(""))->Request(buckets);
        std::string names;
        for (const std::string& name : buckets->response.buckets) names += " " + name;
        say("buckets " + State(buckets->response) + names);

        // Only the secret is changed; the access ID stays the known one, so the request gets as
        // far as the comparison of signatures. The 403 is also reported as system_error 13.
        GSCredentials wrong = server.Credentials("newb");
        wrong.access_secret = Secrets::String(std::string("other"));
        auto forged = std::make_shared<GSGetObjectRequest>(key, 0, 0);
        network.Connect(wrong)->Request(forged);
        say("wrong secret " + State(forged->response) + " " +
            std::to_string(forged->response.error.system_error));
        // Moves the server's clock far from the one the client signs with. This has to be the last
        // step, since later signed requests would be refused for the same reason.
        server.Control("/clock", "{\"now\": 1000000000}");
        auto skewed = std::make_shared<GSGetObjectRequest>(key, 0, 0);
        connection->Request(skewed);
        say("skewed " + State(skewed->response));
      });
  EXPECT_TRUE(Has(output, "put ok 5d41402abc4b2a76b9719d911017c592")) << output;
  EXPECT_TRUE(Has(output, "head ok 5 5d41402abc4b2a76b9719d911017c592")) << output;
  EXPECT_TRUE(Has(output, "meta mode=33188")) << output;
  EXPECT_TRUE(Has(output, "range ok el")) << output;
  EXPECT_TRUE(Has(output, "whole hello")) << output;
  EXPECT_TRUE(Has(output, "past 416 InvalidRange")) << output;
  EXPECT_TRUE(Has(output, "listed dir/a b+\xc3\xa9%?#.txt")) << output;
  EXPECT_TRUE(Has(output, "copy ok 1 mtime")) << output;
  EXPECT_TRUE(Has(output, "stale copy 412 PreconditionFailed")) << output;
  EXPECT_TRUE(Has(output, "compose ok 2 hello world")) << output;
  EXPECT_TRUE(Has(output, "bucket ok")) << output;
  EXPECT_TRUE(Has(output, "missing bucket 404 ")) << output;
  EXPECT_TRUE(Has(output, "create ok")) << output;
  EXPECT_TRUE(Has(output, "delete full 409 BucketNotEmpty")) << output;
  EXPECT_TRUE(Has(output, "buckets ok bkt newb")) << output;
  EXPECT_TRUE(Has(output, "wrong secret 403 SignatureDoesNotMatch 13")) << output;
  EXPECT_TRUE(Has(output, "skewed 403 RequestTimeTooSkewed")) << output;
  // The lambda never says "done" itself, so the line has to come from the helper that ran it.
  EXPECT_TRUE(Has(output, "done")) << output;
}

// Follows one upload from its start to the object read back, then a second one that fails on
// completion and is aborted.
TEST(GSDoubleTest, MultipartUploadsAndTheirListings) {
  const std::string output =
      RunInNetNamespaceWithHosts(GSDouble::Hosts(), [](const NamespaceSay& say) {
        GSNameResolution resolution;
        GSDouble server;
        // With two entries to a page, the five parts below need three pages: 2, 2 and 1. This is
        // what makes the listing request continue past its first answer.
        server.Control("/page-size", "{\"size\": 2}");
        GSTestNetwork network;
        auto connection = network.Connect(server.Credentials());
        // Exactly 5 MiB, the smallest size allowed for a part that is not the last.
        const size_t kPart = 5242880;
        auto init = std::make_shared<GSInitMultipartUploadRequest>("big");
        connection->Request(init);
        const std::string id = init->response.upload_id;
        say("init " + State(init->response) + " " + std::to_string(!id.empty()));
        std::vector<GSUploadPart> parts;
        std::string expected;
        // Part numbers start at 1. Each part is filled with a letter of its own, "b" for part 1 up
        // to "f" for part 5, so parts joined in the wrong order would not equal the expected
        // bytes. The fifth has 1000 bytes, which is allowed only because it comes last.
        for (uint64_t n = 1; n <= 5; ++n) {
          const std::string bytes(n < 5 ? kPart : 1000, static_cast<char>('a' + n));
          expected += bytes;
          auto part = std::make_shared<GSUploadPartRequest>("big", n, id,
                                                            ByteVector(bytes.data(), bytes.size()));
          connection->Request(part);
          if (part->response.IsError()) say("part failed " + State(part->response));
          parts.push_back(part->response.part);
        }
        // One request returns all five parts: it fetches the further pages itself, as the count of
        // three "GET parts" shows.
        auto listed = std::make_shared<GSListPartsRequest>("big", id);
        connection->Request(listed);
        std::string numbers;
        for (const GSUploadPart& part : listed->response.parts) {
          numbers += " " + std::to_string(part.part_number) + ":" + std::to_string(part.size);
        }
        say("listed " + State(listed->response) + numbers);
        say("list pages " + std::to_string(server.Count("GET parts")));
        // The upload is still open here, so it is listed. After its completion it would not be.
        auto uploads = std::make_shared<GSListMultipartUploadsRequest>("");
        connection->Request(uploads);
        say("uploads " + State(uploads->response) + " " +
            std::to_string(uploads->response.uploads.size()));

        // A part below 5 MiB before the last is refused; the upload stays.
        auto extra = std::make_shared<GSUploadPartRequest>("big", 6, id, ByteVector("tail", 4));
        connection->Request(extra);
        // Part 5 with its 1000 bytes now has part 6 behind it and so is no longer the last. That
        // breaks the size rule, while the 4 bytes of part 6 alone would not.
        const std::vector<GSUploadPart> small = {parts[4], extra->response.part};
        auto refused = std::make_shared<GSCompleteMultipartUploadRequest>("big", id, small);
        connection->Request(refused);
        say("refused " + State(refused->response));
        // Listed ETags keep their quotes; the completion takes them.
        auto complete =
            std::make_shared<GSCompleteMultipartUploadRequest>("big", id, listed->response.parts);
        // The parts were listed before part 6 was sent, so the completion names only the first
        // five, and "tail" must not appear in the object.
        connection->Request(complete);
        say("complete " + State(complete->response) + " " + complete->response.key);
        auto read = std::make_shared<GSGetObjectRequest>("big", 0, 0);
        connection->Request(read);
        // Says only whether the contents agree, as the object itself is 4 * 5242880 + 1000 =
        // 20972520 bytes long.
        say(std::string("read back ") +
            (Text(read->response.data) == expected ? "equal" : "differs"));

        auto again = std::make_shared<GSInitMultipartUploadRequest>("other");
        connection->Request(again);
        // From here on the server answers a completion with status 200 and an error in the body.
        // The client must take this as a failure, so the expected line joins 200 with
        // InternalError. The first upload had to be completed before this switch.
        server.Control("/variant", "{\"name\": \"complete-error\"}");
        auto failing = std::make_shared<GSCompleteMultipartUploadRequest>(
            "other", again->response.upload_id, std::vector<GSUploadPart>{});
        connection->Request(failing);
        say("complete with error " + State(failing->response));
        auto abort =
            std::make_shared<GSAbortMultipartUploadRequest>("other", again->response.upload_id);
        connection->Request(abort);
        // Listing the parts of an aborted upload shows that the abort took effect: the id is no
        // longer known, and the 404 is reported as system_error 2.
        auto gone = std::make_shared<GSListPartsRequest>("other", again->response.upload_id);
        connection->Request(gone);
        say("after abort " + State(gone->response) + " " +
            std::to_string(gone->response.error.system_error));
      });
  EXPECT_TRUE(Has(output, "init ok 1")) << output;
  EXPECT_TRUE(Has(output, "listed ok 1:5242880 2:5242880 3:5242880 4:5242880 5:1000")) << output;
  EXPECT_TRUE(Has(output, "list pages 3")) << output;
  EXPECT_TRUE(Has(output, "uploads ok 1")) << output;
  EXPECT_TRUE(Has(output, "refused 400 EntityTooSmall")) << output;
  EXPECT_TRUE(Has(output, "complete ok big")) << output;
  EXPECT_TRUE(Has(output, "read back equal")) << output;
  EXPECT_TRUE(Has(output, "complete with error 200 InternalError")) << output;
  EXPECT_TRUE(Has(output, "after abort 404 NoSuchUpload 2")) << output;
  EXPECT_TRUE(Has(output, "done")) << output;
}

// Four cases against one server. Its request counts and scripted faults carry over from one block
// to the next, so the blocks depend on their order.
TEST(GSDoubleTest, TheConnectionChecksCredentialsAndRetries) {
  const std::string output =
      RunInNetNamespaceWithHosts(GSDouble::Hosts(), [](const NamespaceSay& say) {
        GSNameResolution resolution;
        GSDouble server;
        GSTestNetwork network;
        {
          // Each capture lives only as long as its block, so a line logged in one case cannot
          // satisfy the check of another.
          LogCapture log(0xFFFFFFFFu);
          const CloudPath path("cloud://gs/proj-1/bkt/dir", false);
          // Built directly from a path and without credentials being given to the network, unlike
          // the connections below. The request must fail on the client's side, which the count of
          // 0 requests at the server proves.
          auto connection = std::make_shared<GSConnection>(path);
          connection->SetPool(network.Pool());
          auto head = std::make_shared<GSHeadObjectRequest>("dir/a");
          connection->Request(head);
          say("no credentials " + std::to_string(head->response.error.http_code) + " " +
              head->response.error.message);
          say("sent " + std::to_string(server.Count("HEAD object")));
          say(std::string("logged ") +
              (log.Contains("No credentials \"gs\" for key \"bkt\"") ? "yes" : "no"));
        }
        {
          LogCapture log(0xFFFFFFFFu);
          // Far more failures than the connection will try, so the number of sends is set by the
          // connection giving up and not by the fault running out.
          server.Control("/fault", "{\"route\": \"GET object\", \"status\": 503, \"count\": 100}");
          auto connection = network.Connect(server.Credentials(), 10);
          auto get = std::make_shared<GSGetObjectRequest>("k", 0, 0);
          connection->Request(get);
          say("unavailable " + State(get->response) + " sends " +
              std::to_string(server.Count("GET object")));
          // Reports the number of each retry that was logged. Three sends are one first attempt
          // and two retries, numbered 0 and 1.
          for (int attempt = 0; attempt <= 9; ++attempt) {
            if (log.Contains("retrying (" + std::to_string(attempt) + ")")) {
              say("retry line " + std::to_string(attempt));
            }
          }
        }
        {
          // Asynchronously.
          server.Control("/fault", "{\"route\": \"HEAD object\", \"status\": 503, \"count\": 100}");
          auto connection = network.Connect(server.Credentials(), 10);
          auto head = std::make_shared<GSHeadObjectRequest>("k");
          std::future<std::shared_ptr<GSHeadObjectRequest>> answer = connection->RequestAsync(head);
          // The wait is bounded, so a request that never finishes gives the line "not ready" and
          // does not hang the child.
          const bool ready = answer.wait_for(std::chrono::seconds(50)) == std::future_status::ready;
          // get() empties the future, so it is called once, and only when the answer is there. The
          // count is right without clearing the log, because no HEAD request reached the server
          // before this block.
          say("async " + std::string(ready ? State(answer.get()->response) : "not ready") +
              " sends " + std::to_string(server.Count("HEAD object")));
          // Three of the 100 scripted failures are used up. Setting the count to 0 drops the rest,
          // which would otherwise answer the next block's HEAD with 503.
          server.Control("/fault", "{\"route\": \"HEAD object\", \"status\": 503, \"count\": 0}");
        }
        {
          // Without this the three HEAD requests of the block above would be counted too, giving 4
          // sends where 1 is expected. The single send shows that a 404 is final and is not
          // retried.
          server.Control("/clear-log", "{}");
          auto connection = network.Connect(server.Credentials(), 10);
          auto head = std::make_shared<GSHeadObjectRequest>("absent");
          connection->Request(head);
          say("absent " + State(head->response) + " sends " +
              std::to_string(server.Count("HEAD object")));
        }
      });
  EXPECT_TRUE(Has(output, "no credentials 401 Invalid credentials")) << output;
  EXPECT_TRUE(Has(output, "sent 0")) << output;
  EXPECT_TRUE(Has(output, "logged yes")) << output;
  // The service's own refusal goes back after three sends, blocking or
  // asynchronous.
  EXPECT_TRUE(Has(output, "unavailable 503 Scripted sends 3")) << output;
  // Compares for equality, so it checks both sides: retries 0 and 1 must be in the log, and 2 to 9
  // must not.
  for (int attempt = 0; attempt <= 9; ++attempt) {
    EXPECT_EQ(Has(output, "retry line " + std::to_string(attempt)), attempt <= 1) << output;
  }
  // Two blanks, because the answer to a HEAD request brings no error code to stand between the
  // status and "sends".
  EXPECT_TRUE(Has(output, "async 503  sends 3")) << output;
  EXPECT_TRUE(Has(output, "absent 404  sends 1")) << output;
  EXPECT_TRUE(Has(output, "done")) << output;
}

}  // namespace gs_double_test

namespace gs_double_test {

// boto3, an independent S3-dialect client, against the double; then the
// agent's requests read what boto3 wrote.
TEST(GSDoubleTest, AnIndependentClientAgreesWithTheDouble) {
  // The script has to run first, since the agent's requests below read the objects "small" and
  // "from-boto3" that it leaves on the server. If it fails, the child still goes on, and the
  // output in the failure message shows how far it came.
  const std::string output =
      RunInNetNamespaceWithHosts(GSDouble::Hosts(), [](const NamespaceSay& say) {
        GSNameResolution resolution;
        GSDouble server;
        TempFolder folder;
        std::string lines;
        const bool ran =
            RunProgram({"python3", SourceDir() + "/tools/gcs-double/boto3-check.py",
                        "http://gs.test:" + std::to_string(server.Port()), folder.Path()},
                       lines);
        say(std::string("ran ") + (ran ? "yes" : "no"));
        // The script's whole output goes through in one call, so its lines can be searched like
        // those of the test.
        say(lines);
        GSTestNetwork network;
        auto connection = network.Connect(server.Credentials());
        auto head = std::make_shared<GSHeadObjectRequest>("small");
        connection->Request(head);
        for (const auto& [name, value] : head->response.metadata)
          say("agent meta " + name + "=" + value);
        // The content is compared by its SHA-256 digest, so only 64 hex digits have to come back
        // from the child and not the object itself.
        auto big = std::make_shared<GSGetObjectRequest>("from-boto3", 0, 0);
        connection->Request(big);
        say("agent sha256 " +
            CloudUtil::Sha256Hex(big->response.data.data(), big->response.data.size()));
      });
  EXPECT_TRUE(Has(output, "ran yes")) << output;
  EXPECT_TRUE(Has(output, "head 5 33188")) << output;
  EXPECT_TRUE(Has(output, "range el")) << output;
  EXPECT_TRUE(Has(output, "round trip equal")) << output;
  EXPECT_TRUE(Has(output, "copy hello")) << output;
  EXPECT_TRUE(Has(output, "page True 2")) << output;
  EXPECT_TRUE(Has(output, "rest False ['small']")) << output;
  EXPECT_TRUE(Has(output, "buckets ['bkt']")) << output;
  EXPECT_TRUE(Has(output, "agent meta mode=33188")) << output;
  // The leading newline finds the script's own line and skips "agent sha256", where a blank stands
  // before the word. The pattern is 8 characters long, so the 64 digits of the digest start at at
  // + 8.
  const size_t at = output.find("\nsha256 ");
  // Must end the test here if the line is missing, since the position is used for the substring
  // below.
  ASSERT_NE(at, std::string::npos) << output;
  EXPECT_TRUE(Has(output, "agent sha256 " + output.substr(at + 8, 64))) << output;
}

}  // namespace gs_double_test

namespace gs_double_test {

// The same requests over https, the double's own certificate the only
// trusted one.
TEST(GSDoubleTest, TheDoublesTlsModeWithItsCertificateTrusted) {
  // The untrusted case comes first, while no certificate has been set. Each phase has a network of
  // its own in its own scope, so a connection made under one setting cannot serve the other.
  const std::string output =
      RunInNetNamespaceWithHosts(GSDouble::Hosts(), [](const NamespaceSay& say) {
        GSNameResolution resolution;
        GSDouble server({"bkt"}, true);
        {
          GSTestNetwork network;
          auto get = std::make_shared<GSGetObjectRequest>("t", 0, 0);
          network.Connect(server.Credentials())->Request(get);
          say(std::string("untrusted ") + (get->response.IsError() ? "fails" : "served"));
        }
        // Kept in a named string because the entry below holds only a pointer to its characters.
        // The string and the array both stay in scope until the locations are reset at the end.
        const std::string certificate = server.CertificatePath();
        const TrustedCaLocation trusted[] = {{certificate.c_str(), false}};
        SetTrustedCaLocations(trusted);
        {
          GSTestNetwork network;
          auto connection = network.Connect(server.Credentials());
          auto put = std::make_shared<GSPutObjectRequest>("t", ByteVector("secret", 6));
          connection->Request(put);
          auto get = std::make_shared<GSGetObjectRequest>("t", 0, 0);
          connection->Request(get);
          say("tls " + State(put->response) + " " + Text(get->response.data));
          // A copy of the credentials that differs only in the protocol, so plain HTTP reaches the
          // port that expects TLS. Any error will do, as the exact one is not part of the check.
          GSCredentials plain = server.Credentials();
          plain.proto = "http";
          auto refused = std::make_shared<GSGetObjectRequest>("t", 0, 0);
          network.Connect(plain)->Request(refused);
          say(std::string("plain to tls ") + (refused->response.IsError() ? "fails" : "served"));
        }
        // Clears the trusted locations after the network that used them is gone, and before the
        // string and array they were set from go out of scope.
        SetTrustedCaLocations({});
      });
  EXPECT_TRUE(Has(output, "untrusted fails")) << output;
  EXPECT_TRUE(Has(output, "tls ok secret")) << output;
  EXPECT_TRUE(Has(output, "plain to tls fails")) << output;
  EXPECT_TRUE(Has(output, "done")) << output;
}

}  // namespace gs_double_test
