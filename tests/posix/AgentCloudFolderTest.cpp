// Two built agents keeping one folder, A on its disk and B in cloud storage
// ("dir" a "cloud:" path), found through known hosts over TCP in the test's
// own network namespace; B gets its credentials through its local API after
// it starts, as a user gives them. The service is the emulator of the
// provider on loopback, and its reference client (boto3 and aws for S3)
// reads and seeds it. CI runs 200 small files; QM_CLOUD_FOLDER_FULL=1 2,000.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/util/CloudConnection.h"
#include "support/AgentGroup.h"
#include "support/AzureBlobTestNetwork.h"
#include "support/AzureFilesDouble.h"
#include "support/CloudFolderAgents.h"
#include "support/CloudS3Service.h"
#include "support/GSDouble.h"
#include "support/GraphDouble.h"
#include "support/HttpResponder.h"
#include "support/ReferenceClient.h"
#include "support/ResidentMemory.h"
#include "support/RunProgram.h"
#include "support/RunSqlite3.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/SeededFiles.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/TextCount.h"
#include "support/TrustedTestCa.h"
#include "support/WaitFor.h"

namespace {

class AgentCloudFolderTest : public CloudFolderAgents {
 protected:
  void SetUp() override {
    ASSERT_TRUE(group_.Ready());
    ASSERT_TRUE(service_.Start()) << "the emulator did not start";
    Configure("cloud://s3/us-east-1/" + service_.Bucket() + "/" + prefix_);
  }

  // The endpoint at port, the emulator's when it is 0.
  std::string CredentialsQuery(const std::string& secret, int port = 0) const {
    return "method=set_cloud_credentials&provider=s3&bucket=" + service_.Bucket() +
           "&region=us-east-1&key=S3RVER&secret=" + secret +
           "&endpoint=127.0.0.1:" + std::to_string(port != 0 ? port : service_.Port()) +
           "&proto=http";
  }
  void GiveCredentials(const std::string& secret = "S3RVER", int port = 0) {
    ASSERT_EQ(Api(CredentialsQuery(secret, port)), R"({"error":0})");
  }
  Listing ServiceListing() const override {
    return SortedLines(service_.Client(prefix_, {"list"}).output);
  }
  std::optional<Listing> ServiceSizes() const override {
    const ToolResult listed = service_.Client(prefix_, {"sizes"});
    return listed.exitCode == 0 ? SortedLines(listed.output) : Listing{"<sizes failed>"};
  }

  // No clear secret in what B wrote: the key pair's text (the emulator's
  // key id is its secret too, and its error documents quote it back), the
  // signature header or a signed query.
  void ExpectNoSecretWritten() const {
    ExpectNotWritten({"S3RVER", "WRONGSECRET", "X-Amz-Signature", "Signature="});
  }

  // Both agents started and settled, B's folder under a time-out of
  // seconds and its service reached through proxy (a responder in mode
  // proxy before the emulator).
  void StartBehindProxy(HttpResponder& proxy, int seconds) {
    Configure("cloud://s3/us-east-1/" + service_.Bucket() + "/" + prefix_, "",
              R"(, "net_http_timeout": )" + std::to_string(seconds));
    ASSERT_NE(proxy.Port(), 0);
    ASSERT_TRUE(group_.Start(a_)) << a_.Output();
    StartB();
    GiveCredentials("S3RVER", proxy.Port());
    ASSERT_EQ(WaitEqual(), "") << Logs();
  }

  CloudS3Service service_{"qm-share"};
};

// B starts before its credentials: the folder shows the credentials error and
// nothing moves; once they come through the API the tree goes up whole, what
// the reference client puts in the prefix comes down to A, and both sides
// settle; changes on either side arrive on the other. After a restart B reads
// the credentials from sync.dat and moves no file data. Every file is of one
// piece, which the peers send whole.
TEST_F(AgentCloudFolderTest, S3FolderSyncsBothWaysWithCredentialsFromTheApi) {
  const std::vector<std::pair<std::string, uint64_t>> files = {
      {"empty", 0},
      {"one", 1},
      {"below/part", 30000},
      {"a/b/c/d/e/deep.txt", 100},
      {"Gr\xC3\xBC\xC3\x9F"
       "e/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB 1.txt",
       12},
  };
  uint32_t seed = 1;
  for (const auto& [name, size] : files) WriteSeededFile(a_.folder + "/" + name, size, seed++);
  const int smallCount = CloudFullSizes() ? 2000 : 200;
  for (int i = 0; i < smallCount; ++i) {
    WriteSeededFile(a_.folder + "/many/f" + std::to_string(i), 10000, 1000 + i);
  }
  ASSERT_EQ(RunTool({"mkdir", "-p", a_.folder + "/empty folder"}).exitCode, 0);

  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  // Without credentials: the error, and nothing written or deleted anywhere.
  EXPECT_TRUE(WaitForMissingCredentials()) << Api("method=get_folders") << Logs();
  ASSERT_TRUE(group_.WaitForLog(b_, "Found peer ")) << Logs();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(CloudListing(), Listing{});
  EXPECT_EQ(LocalFiles(a_.folder).size(), files.size() + smallCount);

  GiveCredentials();
  EXPECT_EQ(WaitEqual(std::chrono::seconds(300)), "") << Logs();
  EXPECT_TRUE(WaitFor([&] { return FolderError() == 0; }, std::chrono::seconds(60)))
      << Api("method=get_folders");

  // A tree put by the reference client comes down to A.
  const TempFolder seeded;
  WriteSeededFile(seeded / "put/one.bin", 30000, 77);
  WriteSeededFile(seeded / "put/two/three.txt", 17, 78);
  ASSERT_TRUE(service_.Aws({"s3", "cp", "--recursive", seeded / "put",
                            "s3://" + service_.Bucket() + "/" + prefix_ + "/from-cloud"}));
  EXPECT_TRUE(WaitFor(
      [&] {
        return FileSha1(a_.folder + "/from-cloud/two/three.txt") ==
                   FileSha1(seeded / "put/two/three.txt") &&
               FileSha1(a_.folder + "/from-cloud/one.bin") == FileSha1(seeded / "put/one.bin");
      },
      kChangeDeadline))
      << Logs();
  EXPECT_EQ(WaitEqual(), "") << Logs();
  EXPECT_TRUE(group_.WaitForLog(a_, "up_diff:0 down_diff:0", std::chrono::seconds(90))) << Logs();
  EXPECT_TRUE(group_.WaitForLog(b_, "up_diff:0 down_diff:0", std::chrono::seconds(90))) << Logs();

  // Changes on A.
  WriteSeededFile(a_.folder + "/new.txt", 4000, 501);
  OverwriteSeeded(a_.folder + "/below/part", 10000, 1000, 502);
  ASSERT_EQ(unlink((a_.folder + "/one").c_str()), 0);
  WriteSeededFile(a_.folder + "/made/inside.txt", 99, 503);
  ASSERT_EQ(rename((a_.folder + "/below/part").c_str(), (a_.folder + "/below/renamed").c_str()), 0);
  ASSERT_EQ(rename((a_.folder + "/a/b").c_str(), (a_.folder + "/a/bee").c_str()), 0);
  EXPECT_EQ(WaitEqual(), "") << Logs();

  // Changes in the cloud through the reference client.
  const std::string base = "s3://" + service_.Bucket() + "/" + prefix_;
  ASSERT_TRUE(service_.Aws({"s3", "rm", base + "/new.txt"}));
  // New content: a copy of a deleted file could be taken for its move.
  WriteSeededFile(seeded / "cloud-new.txt", 700, 79);
  ASSERT_TRUE(service_.Aws({"s3", "cp", seeded / "cloud-new.txt", base + "/cloud-new.txt"}));
  ASSERT_TRUE(service_.Aws({"s3", "rm", "--recursive", base + "/from-cloud/two"}));
  EXPECT_TRUE(WaitFor(
      [&] {
        return access((a_.folder + "/new.txt").c_str(), F_OK) != 0 &&
               access((a_.folder + "/from-cloud/two/three.txt").c_str(), F_OK) != 0 &&
               access((a_.folder + "/cloud-new.txt").c_str(), F_OK) == 0;
      },
      kChangeDeadline))
      << Logs();
  EXPECT_EQ(WaitEqual(), "") << Logs();
  // What A lost to the other side's deletes is in its archive.
  EXPECT_NE(AgentGroup::ArchiveSums(a_.folder).find(FileSha1(seeded / "put/two/three.txt")),
            std::string::npos);

  // A restart reads the credentials from sync.dat and moves no file data.
  EXPECT_EQ(group_.Stop(b_), 0) << b_.Log();
  ASSERT_TRUE(CountServiceBytes(service_.Port()));
  ASSERT_TRUE(group_.Start(b_)) << b_.Output();
  ASSERT_TRUE(group_.WaitForLog(b_, "Found peer ")) << b_.Log();
  const int scans = b_.Scans();
  EXPECT_TRUE(WaitFor([&] { return b_.Scans() >= scans + 2; }, std::chrono::seconds(120)))
      << b_.Log();
  EXPECT_EQ(FolderError(), 0) << b_.Log();
  EXPECT_LT(ServiceBytes(), kMiB) << b_.Log();
  // For the note's figures.
  printf("B's restart sent %llu bytes to the service over two scans\n",
         static_cast<unsigned long long>(ServiceBytes()));
  EXPECT_EQ(WaitEqual(), "") << Logs();
  ExpectNoSecretWritten();
}

// A wrong secret keeps the folder stopped with nothing written to the service
// and nothing deleted on A; the right one resumes the sync. A service that
// stops answering (SIGSTOP for a while) in the middle of an upload loses
// nothing: once it answers again the sync completes and the error clears.
TEST_F(AgentCloudFolderTest, S3WrongCredentialsAndAStalledServiceLoseNothing) {
  for (int i = 0; i < 20; ++i) {
    WriteSeededFile(a_.folder + "/first/f" + std::to_string(i), 5000, 2000 + i);
  }
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  ASSERT_TRUE(group_.WaitForLog(b_, "Found peer ")) << Logs();
  GiveCredentials("WRONGSECRET");
  const int scans = a_.Scans();
  EXPECT_TRUE(WaitFor([&] { return a_.Scans() >= scans + 2; }, std::chrono::seconds(120)));
  EXPECT_GT(FolderError(), 0) << Api("method=get_folders");
  // The service's refusal, not the missing credentials of B's start.
  EXPECT_TRUE(WaitForRefusalShown("Forbidden")) << StorageErrorText();
  EXPECT_EQ(CloudListing(), Listing{});
  EXPECT_EQ(LocalFiles(a_.folder).size(), 20u);

  GiveCredentials();
  EXPECT_EQ(WaitEqual(std::chrono::seconds(180)), "") << Logs();
  EXPECT_TRUE(WaitFor([&] { return FolderError() == 0; }, std::chrono::seconds(90)))
      << Api("method=get_folders");

  for (int i = 0; i < 30; ++i) {
    WriteSeededFile(a_.folder + "/second/f" + std::to_string(i), 20000, 3000 + i);
  }
  // Stopped as soon as B starts sending the batch.
  EXPECT_TRUE(WaitFor([&] { return b_.Log().find("team/docs/second/f") != std::string::npos; },
                      std::chrono::seconds(90)));
  ASSERT_TRUE(service_.Program().Signal(SIGSTOP));
  // B's log says which of the batch's files the service had taken: the stop
  // falls in the middle of the batch. A file's upload is answered up to three
  // times (the look for it, the put, the look after), so files are counted,
  // not answers.
  const std::string atStop = b_.Log();
  std::set<std::string> answered;
  for (size_t at = atStop.find("/second/f"); at != std::string::npos;
       at = atStop.find("/second/f", at + 1)) {
    const size_t end = atStop.find('\n', at);
    const std::string rest = atStop.substr(at, end - at);
    const size_t name = rest.find(']');
    if (rest.find("]: RESP_CODE: 200") != std::string::npos) answered.insert(rest.substr(0, name));
  }
  EXPECT_LT(answered.size(), 30u);
  std::this_thread::sleep_for(kServiceFailure);
  ASSERT_TRUE(service_.Program().Signal(SIGCONT));
  EXPECT_EQ(LocalFiles(a_.folder).size(), 50u);
  EXPECT_EQ(WaitEqual(std::chrono::seconds(180)), "") << Logs();
  EXPECT_TRUE(WaitFor([&] { return FolderError() == 0; }, std::chrono::seconds(90)))
      << Api("method=get_folders");
  ExpectNoSecretWritten();
}

// Credentials replaced through the API end the requests that still use the
// old ones: given first with a wrong endpoint, where nothing listens or where
// the connection is taken and never answered, then with the right one, the
// folder's check runs again at once and the folder works within seconds,
// without a restart; the request left at the wrong endpoint is reset.
class AgentCloudFolderWrongEndpointTest : public AgentCloudFolderTest,
                                          public ::testing::WithParamInterface<bool> {};

TEST_P(AgentCloudFolderWrongEndpointTest, NewCredentialsEndTheRequestsOfTheOldOnes) {
  const bool answersNothing = GetParam();
  // The wrong endpoint's port: bound, and listening only where it takes
  // connections, so that a connect there is refused otherwise.
  const int wrong = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(wrong, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(wrong, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(wrong, reinterpret_cast<sockaddr*>(&address), &length), 0);
  if (answersNothing) {
    ASSERT_EQ(listen(wrong, 16), 0);
  }
  const std::string wrongPort = std::to_string(ntohs(address.sin_port));

  for (int i = 0; i < 5; ++i) {
    WriteSeededFile(a_.folder + "/f" + std::to_string(i), 3000, 6000 + i);
  }
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  ASSERT_TRUE(group_.WaitForLog(b_, "Found peer ")) << Logs();
  ASSERT_TRUE(WaitForMissingCredentials()) << Api("method=get_folders");
  const std::string right = "127.0.0.1:" + std::to_string(service_.Port());
  std::string query = CredentialsQuery("S3RVER");
  query.replace(query.find(right), right.size(), "127.0.0.1:" + wrongPort);
  ASSERT_TRUE(CountBytes("wrong", {"tcp dport " + wrongPort}));
  ASSERT_EQ(Api(query), R"({"error":0})");

  // B's check is at the wrong endpoint: a connection waits there, or B's
  // connects were sent there and refused.
  int taken = -1;
  if (answersNothing) {
    pollfd waiting{wrong, POLLIN, 0};
    ASSERT_TRUE(WaitFor([&] { return poll(&waiting, 1, 0) == 1; }, std::chrono::seconds(60)))
        << b_.Log();
    taken = accept4(wrong, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(taken, 0);
  } else {
    ASSERT_TRUE(WaitFor([&] { return CountedBytes("wrong") > 0; }, std::chrono::seconds(60)))
        << b_.Log();
  }
  EXPECT_GT(FolderError(), 0) << Api("method=get_folders");

  GiveCredentials();
  const auto given = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return FolderError() == 0; }, std::chrono::seconds(10)))
      << Api("method=get_folders") << b_.Log();
  printf("The folder worked %.1f s after the right credentials\n",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - given).count());
  if (taken >= 0) {
    // Reset by B, not closed in order: what B still had queued of it would
    // go on reaching the endpoint the new credentials replaced. The reads
    // take what was sent and then meet the reset, never an orderly end.
    bool reset = false;
    EXPECT_TRUE(WaitFor(
        [&] {
          char sent[4096];
          const ssize_t read = recv(taken, sent, sizeof sent, MSG_DONTWAIT);
          EXPECT_NE(read, 0) << "closed in order";
          reset = read < 0 && errno == ECONNRESET;
          return reset || read == 0;
        },
        std::chrono::seconds(10)));
    EXPECT_TRUE(reset);
    close(taken);
  }
  close(wrong);
  EXPECT_EQ(WaitEqual(), "") << Logs();
  ExpectNoSecretWritten();
}

INSTANTIATE_TEST_SUITE_P(WrongEndpoint, AgentCloudFolderWrongEndpointTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AnswersNothing" : "NothingListens");
                         });

// A minute of B's checks and retries since started, at least two of them
// (requests counts what the service got) answered; false after three
// minutes.
bool AMinuteOfRequestsPassed(std::chrono::steady_clock::time_point started,
                             const std::function<int()>& requests) {
  return WaitFor(
      [&] {
        return std::chrono::steady_clock::now() - started >= std::chrono::seconds(60) &&
               requests() >= 2;
      },
      std::chrono::seconds(180));
}

// B alone, its S3 folder at the HTTP responder of ours answering as an
// attacker's service would: the folder's HEAD taken (200), so that B goes on
// to list and write, and every other request answered alike.
class AgentS3ResponderTest : public CloudFolderAgents {
 protected:
  void Serve(const std::string& answer) {
    ASSERT_TRUE(group_.Ready());
    service_ = std::make_unique<HttpResponder>(
        "methods", "HEAD\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n=== next\n*\n" + answer);
    ASSERT_NE(service_->Port(), 0);
    Configure("cloud://s3/us-east-1/qm-share/" + prefix_);
  }
  void GiveCredentials(const std::string& key, const std::string& secret) {
    ASSERT_EQ(Api("method=set_cloud_credentials&provider=s3&bucket=qm-share&region=us-east-1"
                  "&key=" +
                  key + "&secret=" + secret +
                  "&endpoint=127.0.0.1:" + std::to_string(service_->Port()) + "&proto=http"),
              R"({"error":0})");
  }
  Listing ServiceListing() const override { return {}; }
  int Requests() const { return static_cast<int>(CountOf(service_->Requests(), "=== connection")); }
  // The request lines of the listings of B's folder, one a line.
  std::vector<std::string> Listings() const {
    std::vector<std::string> found;
    std::istringstream requests(service_->Requests());
    for (std::string line; std::getline(requests, line);) {
      if (line.rfind("GET /qm-share", 0) == 0 &&
          line.find("prefix=team%2Fdocs%2F") != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }

  std::unique_ptr<HttpResponder> service_;
};

// A service that answers every request but the folder's HEAD 403
// SignatureDoesNotMatch with the body S3 sends for it, which quotes the canonical request (with its
// session token header), the string to sign and the key id. For a minute of
// B's checks and retries the refusal is logged by its Code, and none of those
// values reaches B's log or state: the token and the string to sign are in
// the answers alone, the key id and the secret are B's own.
class AgentS3RefusingServiceTest : public AgentS3ResponderTest {
 protected:
  static constexpr const char* kKeyId = "AKIAQMLOGKEY7Z4W2R";
  static constexpr const char* kSecret = "qmLogSecret0Vx8Tp3Lk";
  static constexpr const char* kToken = "IQoJb3JpZ2luX2VjEQMLogTestSessionToken5Q8w";
  static constexpr const char* kSigned = "e3b0c44298fc1c149afbf4c8996fb924QMSTRINGTOSIGN";

  void SetUp() override {
    const std::string body =
        std::string(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch"
            "</Code><Message>The request signature we calculated does not match the "
            "signature you provided. Check your key and signing method.</Message>"
            "<AWSAccessKeyId>") +
        kKeyId +
        "</AWSAccessKeyId><StringToSign>AWS4-HMAC-SHA256\n20270101T000000Z\n"
        "20270101/us-east-1/s3/aws4_request\n" +
        kSigned +
        "</StringToSign><SignatureProvided>0f1e2d3c4b5a69788796a5b4c3d2e1f0</SignatureProvided>"
        "<CanonicalRequest>GET\n/qm-share/\nprefix=team%2Fdocs%2F\nhost:127.0.0.1\n"
        "x-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:20270101T000000Z\n"
        "x-amz-security-token:" +
        kToken +
        "\n\nhost;x-amz-content-sha256;x-amz-date;x-amz-security-token\nUNSIGNED-PAYLOAD"
        "</CanonicalRequest><RequestId>4442587FB7D0A2F9</RequestId></Error>";
    Serve("HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  }
};

TEST_F(AgentS3RefusingServiceTest, NoCredentialTheRefusalsQuoteReachesTheLog) {
  StartB();
  const auto started = std::chrono::steady_clock::now();
  GiveCredentials(kKeyId, kSecret);
  EXPECT_TRUE(group_.WaitForLog(b_, "Code: SignatureDoesNotMatch")) << b_.Log();
  // A minute of checks and retries, each refused.
  EXPECT_TRUE(AMinuteOfRequestsPassed(started, [&] { return Requests(); }))
      << Requests() << " requests";
  ExpectNotWritten({kToken, kKeyId, kSecret, kSigned});
}

// A service that quotes B's own credentials back in its errors' Message, as
// an S3-compatible store or a proxy that echoes request headers does: each
// value bare ("key AKIA...") and after a name ("AWSAccessKeyId: AKIA...").
// For a minute of B's checks and retries the refusal is logged with its
// Message, and none of B's credentials reaches B's log or state, whichever
// line quotes the Message (the answer's dump, the response's error, the
// folder's error).
class AgentS3QuotingServiceTest : public AgentS3ResponderTest {
 protected:
  void SetUp() override {
    const std::string message = "Access Denied for key " + keyId_ + " secret " + secret_ +
                                "; AWSAccessKeyId: " + keyId_ + ", accessSecret: " + secret_;
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>" +
        message + "</Message><RequestId>4442587FB7D0A2F9</RequestId></Error>";
    Serve("HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  const std::string keyId_ = "AKIA" + TestSecret("S3KEYID");
  const std::string secret_ = TestSecret("s3-secret/Vx8Tp3Lk");
};

TEST_F(AgentS3QuotingServiceTest, CredentialsTheServiceQuotesAreMaskedInEveryLine) {
  StartB();
  const auto started = std::chrono::steady_clock::now();
  GiveCredentials(keyId_, secret_);
  EXPECT_TRUE(group_.WaitForLog(b_, "Access Denied for key ***")) << b_.Log();
  EXPECT_TRUE(AMinuteOfRequestsPassed(started, [&] { return Requests(); }))
      << Requests() << " requests";
  ExpectNotWritten({keyId_, secret_});
}

// A service that quotes B's secret where B's lines cut the Message: across
// the end of the part the answer's dump shows (256 bytes) and of the part the
// response's error shows (1024 bytes). The cut keeps the secret's first
// bytes, which B's log must not hold either: no line shows a prefix of a
// secret the writer could no longer recognise as one.
class AgentS3CuttingServiceTest : public AgentS3ResponderTest {
 protected:
  static constexpr size_t kShownByDump = 256;
  static constexpr size_t kShownByError = 1024;
  static constexpr size_t kKept = 20;

  void SetUp() override {
    std::string message = "Access Denied ";
    message.resize(kShownByDump - kKept, '.');
    message += secret_;
    message.resize(kShownByError - kKept, '.');
    message += secret_ + " end";
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>" +
        message + "</Message><RequestId>4442587FB7D0A2F9</RequestId></Error>";
    Serve("HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  const std::string keyId_ = "AKIA" + TestSecret("S3CUTKEYID");
  const std::string secret_ = TestSecret("s3-cut-secret/Vx8Tp3Lk");
};

TEST_F(AgentS3CuttingServiceTest, ASecretTheLinesCutIsMaskedWhole) {
  StartB();
  GiveCredentials(keyId_, secret_);
  EXPECT_TRUE(group_.WaitForLog(b_, "Code: AccessDenied")) << b_.Log();
  EXPECT_TRUE(group_.WaitForLog(b_, "Code: AccessDenied, Message: Access Denied")) << b_.Log();
  ExpectNotWritten({secret_.substr(0, kKept)});
}

// A service that fails every request but the folder's HEAD in a way B tries
// again: B's folder names a request that keeps failing, with its cause,
// within a minute of the credentials, not only once its tries are spent (or
// never, for a failure other than a time-out).
struct FailingAnswer {
  const char* name;
  const char* answer;
  // What the folder's status says of the cause; null: any cause.
  const char* cause;
};

const FailingAnswer kFailingAnswers[] = {
    {"Unavailable", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
     "answered 503"},
    {"CutBody",
     "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: 4000\r\n"
     "Connection: close\r\n\r\n<?xml version=\"1.0\"?><ListBucketResult>",
     nullptr},
    {"BodyTooLong",
     "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: 4294967296\r\n"
     "Connection: close\r\n\r\n<?xml version=\"1.0\"?><ListBucketResult>",
     nullptr},
};

class AgentS3FailingServiceTest : public AgentS3ResponderTest,
                                  public ::testing::WithParamInterface<FailingAnswer> {
 protected:
  // The descriptions of the folder's errors that name failing requests.
  std::string FailingText() const {
    return RunTool({"python3", "-c",
                    "import json,sys\nfor f in json.loads(sys.argv[1]):\n"
                    "  for e in f.get('errors', []):\n"
                    "    d = e['data'].get('description', '')\n"
                    "    if 'keep failing' in d: print(d)",
                    Api("method=get_folders")})
        .output;
  }
};

TEST_P(AgentS3FailingServiceTest, TheFolderNamesARequestThatKeepsFailingWithinAMinute) {
  Serve(GetParam().answer);
  StartB();
  const auto started = std::chrono::steady_clock::now();
  GiveCredentials("AKIA" + TestSecret("FLNGKEY7Z"), TestSecret("flng-secret/Vx8Tp3Lk"));
  const char* cause = GetParam().cause;
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string text = FailingText();
        return !text.empty() && (cause == nullptr || text.find(cause) != std::string::npos);
      },
      std::chrono::seconds(60)))
      << Api("method=get_folders") << b_.Log();
  printf("Named %.1f s after the credentials: %s",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
         FailingText().c_str());
}

// B started again with the credentials it keeps: the folder's first
// requests are its storage probes, which the folder's path, an object here
// (its HEAD answered 200), sends beside it, to the path's parent. They are
// the folder's work, and one that keeps failing holds everything after it,
// so the folder names it as it names its own objects' requests.
TEST_P(AgentS3FailingServiceTest, AFolderStartedWithItsCredentialsNamesItsProbeThatKeepsFailing) {
  Serve(GetParam().answer);
  StartB();
  GiveCredentials("AKIA" + TestSecret("FLNGKEY7Z"), TestSecret("flng-secret/Vx8Tp3Lk"));
  ASSERT_EQ(group_.Stop(b_), 0) << b_.Log();
  ASSERT_TRUE(group_.Start(b_)) << b_.Output();
  // Judged from the API's first answer: a start may wait on the folder's
  // first request, which is not what this test reads.
  ASSERT_TRUE(WaitFor([&] { return !Api("method=get_os").empty(); }, std::chrono::seconds(180)))
      << b_.Log();
  const auto started = std::chrono::steady_clock::now();
  const char* cause = GetParam().cause;
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string text = FailingText();
        return text.find(".fsprobe.") != std::string::npos &&
               (cause == nullptr || text.find(cause) != std::string::npos);
      },
      std::chrono::seconds(60)))
      << Api("method=get_folders") << b_.Log();
  printf("Named %.1f s after the start: %s",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
         FailingText().c_str());
}

INSTANTIATE_TEST_SUITE_P(Answers, AgentS3FailingServiceTest, ::testing::ValuesIn(kFailingAnswers),
                         [](const ::testing::TestParamInfo<FailingAnswer>& info) {
                           return std::string(info.param.name);
                         });

// A secret holding "/" and "+" that a file's path quotes, as the user's
// names may: B's requests carry the object's key as the path encoder spells
// it ("/" kept, "+" as "%2B"), and B's log holds the secret in no spelling,
// those HTTP lines included.
TEST_F(AgentS3ResponderTest, ASecretAnObjectsKeyQuotesIsMaskedInThePathsSpelling) {
  ASSERT_TRUE(group_.Ready());
  service_ = std::make_unique<HttpResponder>("s3", "");
  ASSERT_NE(service_->Port(), 0);
  Configure("cloud://s3/us-east-1/qm-share/" + prefix_);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  const std::string secret = "s3Sec/Rt+Vx8Tp3Lk/Q7wZ";
  ASSERT_EQ(ApiFields({"method=set_cloud_credentials", "provider=s3", "bucket=qm-share",
                       "region=us-east-1", "key=AKIAQMPATHKEY7Z4W2R", "secret=" + secret,
                       "endpoint=127.0.0.1:" + std::to_string(service_->Port()), "proto=http"}),
            R"({"error":0})");
  WriteSeededFile(a_.folder + "/" + secret + ".bin", 5000, 7300);
  const std::string spelled = "s3Sec/Rt%2BVx8Tp3Lk/Q7wZ";
  ASSERT_TRUE(WaitFor([&] { return service_->Requests().find(spelled) != std::string::npos; },
                      std::chrono::seconds(120)))
      << Logs();
  // B logged its request for the object.
  EXPECT_TRUE(WaitFor([&] { return b_.Log().find("/qm-share/team/docs/***") != std::string::npos; },
                      std::chrono::seconds(30)))
      << b_.Log();
  const std::string log = b_.Log();
  for (const std::string& form : {secret, spelled, std::string("s3Sec%2FRt%2BVx8Tp3Lk%2FQ7wZ")}) {
    const size_t at = log.find(form);
    EXPECT_EQ(at, std::string::npos) << form << ": " << log.substr(at < 300 ? 0 : at - 300, 600);
  }
}

// The same of an Azure Blob service (the responder answering 403
// AuthenticationFailed) that quotes the account key B signs with.
class AgentAzureQuotingServiceTest : public CloudFolderAgents {
 protected:
  void SetUp() override {
    ASSERT_TRUE(group_.Ready());
    const std::string body =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>AuthenticationFailed"
        "</Code><Message>Server failed to authenticate the request with key " +
        key_ + "; key: " + key_ +
        "\nRequestId:6d3c1f2e-0001-0000-0000-000000000000</Message></Error>";
    // The folder's HEAD taken (it has no body to quote), every other request
    // refused.
    service_ = std::make_unique<HttpResponder>(
        "methods",
        "HEAD\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n=== next\n*\n"
        "HTTP/1.1 403 Server failed to authenticate the request.\r\n"
        "Content-Type: application/xml\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_NE(service_->Port(), 0);
    Configure("cloud://azure/qmaccount/qm-share/" + prefix_);
  }
  Listing ServiceListing() const override { return {}; }

  // An account key as the service hands them out: 64 bytes in Base64.
  const std::string key_ = TestSecret(std::string(73, 'k')) + "Q==";
  std::unique_ptr<HttpResponder> service_;
};

TEST_F(AgentAzureQuotingServiceTest, TheAccountKeyTheServiceQuotesIsMaskedInEveryLine) {
  StartB();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(ApiFields({"method=set_cloud_credentials", "provider=azure", "account=qmaccount",
                       "container=qm-share", "key=" + key_,
                       "endpoint=127.0.0.1:" + std::to_string(service_->Port()), "proto=http"}),
            R"({"error":0})");
  EXPECT_TRUE(group_.WaitForLog(b_, "authenticate the request with key ***")) << b_.Log();
  EXPECT_TRUE(AMinuteOfRequestsPassed(
      started, [&] { return static_cast<int>(CountOf(service_->Requests(), "=== connection")); }));
  ExpectNotWritten({key_});
}

// The same of OneDrive: the Graph double answers every Graph request 403 with
// a Message that quotes the request's Authorization header, the bearer token
// in it and the client secret B got its token with.
class AgentOneDriveQuotingServiceTest : public CloudFolderAgents {
 protected:
  void SetUp() override {
    ASSERT_TRUE(group_.Ready());
    ASSERT_NE(graph_.HttpPort(), 0);
    graph_.Config(R"({"clients": {"c": ")" + clientSecret_ + R"("}})");
    graph_.Fault(R"({"match": "/v1.0", "status": 403, "count": -1, "quote": true, "body":)"
                 R"( {"error": {"code": "accessDenied", "message": "Denied to token {bearer})"
                 R"( of client secret )" +
                 clientSecret_ + R"(; Authorization: {authorization}; client_secret: )" +
                 clientSecret_ + R"("}}})");
    Configure("cloud://od/t1/Finance/Documents/" + prefix_);
    ASSERT_EQ(RunTool({"mkdir", "-p", b_.storage}).exitCode, 0);
    ASSERT_TRUE(WriteFileText(
        b_.storage + "/debug.txt",
        R"({"log_mask":"FFFFFFFF","od_login_server":")" + graph_.LoginServer() + "\"}"));
    b_.launcher =
        TrustedTestCa::WithCaBundle(graph_.CaPath(), {"env", "-u", "QUORVEX_SYNC_DEBUG_LOG"});
  }
  Listing ServiceListing() const override { return {}; }

  const std::string clientSecret_ = TestSecret("od-client-secret");
  GraphDouble graph_;
};

TEST_F(AgentOneDriveQuotingServiceTest, TheTokenAndSecretTheServiceQuotesAreMaskedInEveryLine) {
  StartB();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(ApiFields({"method=set_cloud_credentials", "provider=od", "tenantId=t1", "clientId=c",
                       "clientSecret=" + clientSecret_, "rootName=Finance", "driveName=Documents",
                       "endpoint=127.0.0.1:" + std::to_string(graph_.HttpPort()) + "/v1.0",
                       "proto=http"}),
            R"({"error":0})");
  EXPECT_TRUE(group_.WaitForLog(b_, "Denied to token ***")) << b_.Log();
  EXPECT_TRUE(AMinuteOfRequestsPassed(
      started, [&] { return static_cast<int>(graph_.Requests("/v1.0").size()); }));
  EXPECT_FALSE(graph_.Requests("/oauth2/v2.0/token").empty());
  // The double's tokens all begin "tok-".
  ExpectNotWritten({clientSecret_, "tok-"});
}

// Listings an attacker's service writes, every listing of B's folder
// answered alike: a next marker that comes back as it was sent; a page of
// 100,000 keys (19 MB) for the 1,000 asked, refused by its length before it
// is read; keys of sizes no object can have. For half a minute of B's scans
// B stays up, its resident memory and its log grow by a bound, every
// listing ends after at most one more page (no loop), and B says why in one
// line a listing (at most one a second for the skipped keys); a failed
// listing ends its scan, whose files stay as they were.
struct HostileListing {
  const char* name;
  std::string (*page)();  // the listing's body, made only for its test
  const char* line;       // what B logs of each answer refused, or of the keys skipped
  bool refused;           // the answer is refused (else the keys skipped)
  // The listing ends its scan at once (a page refused by its length is
  // retried as a failed answer is, over more than the half minute).
  bool scanFails;
};

void PrintTo(const HostileListing& listing, std::ostream* out) {
  *out << listing.name;
}

std::string ListingPage(const std::string& keys, const std::string& next) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>qm-share</Name>"
         "<Prefix>team/docs/</Prefix><Delimiter>/</Delimiter><IsTruncated>" +
         std::string(next.empty() ? "false" : "true") + "</IsTruncated>" +
         (next.empty() ? "" : "<NextMarker>" + next + "</NextMarker>") + keys +
         "</ListBucketResult>";
}

std::string ListedKey(const std::string& name, const std::string& size = "1") {
  return "<Contents><Key>team/docs/" + name +
         "</Key><LastModified>2026-11-14T22:13:20.000Z</LastModified><ETag>\"5d41402abc4b2a76"
         "b9719d911017c592\"</ETag><Size>" +
         size + "</Size><StorageClass>STANDARD</StorageClass></Contents>";
}

std::vector<HostileListing> HostileListings() {
  return {
      {"TheSameMarker", [] { return ListingPage(ListedKey("one"), "team/docs/one"); },
       "listing of \"team/docs/\" ended after 2 pages", true, true},
      {"AHundredThousandKeys",
       [] {
         std::string many;
         for (int i = 0; i < 100000; ++i) many += ListedKey("k" + std::to_string(i));
         return ListingPage(many, "");
       },
       "HTTP body too large", true, false},
      {"SizesNoObjectCanHave",
       [] {
         return ListingPage(ListedKey("max", "9223372036854775807") +
                                ListedKey("pebibyte", "1125899906842624") +
                                ListedKey("wrapped", "18446744073709551611"),
                            "");
       },
       "skipped, its stated size", false, false},
  };
}

class AgentS3HostileListingTest : public AgentS3ResponderTest,
                                  public ::testing::WithParamInterface<HostileListing> {};

TEST_P(AgentS3HostileListingTest, TheAgentStaysUpAndBoundedAndEveryListingEnds) {
  const HostileListing& listing = GetParam();
  const std::string page = listing.page();
  Serve("HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
        std::to_string(page.size()) + "\r\n\r\n" + page);
  b_.launcher = {"env", "ASAN_OPTIONS=" + FreedMemoryReturnedAsanOptions()};
  StartB();
  const std::string pid = std::to_string(b_.program->GetPid());
  const int64_t before = ResidentMemoryKiB(pid);
  ASSERT_GT(before, 0);
  const size_t logBefore = b_.Log().size();
  GiveCredentials("AKIAQMLSTGKEY7Z4", "qmLstgSecret7Z4");
  ASSERT_TRUE(WaitFor([&] { return !Listings().empty(); }, std::chrono::seconds(90))) << b_.Log();

  // Half a minute of B's scans, every 5 s, each listing the folder again.
  int64_t peak = before;
  const auto watched = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  WaitFor(
      [&] {
        peak = std::max(peak, ResidentMemoryKiB(pid));
        return std::chrono::steady_clock::now() >= watched || !b_.program->IsRunning();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  ASSERT_TRUE(b_.program->IsRunning()) << b_.Output() << b_.Log();
  const std::string log = b_.Log();
  EXPECT_EQ(CountOf(log, "assert failed"), 0u);

  // Each listing sent without a marker is followed by at most one that
  // carries the marker its answer gave.
  const std::vector<std::string> listings = Listings();
  size_t marked = 0;
  for (const std::string& line : listings) {
    if (line.find("marker=") != std::string::npos) ++marked;
  }
  const size_t fresh = listings.size() - marked;
  EXPECT_GE(fresh, 2u) << "B listed again at its rescans";
  EXPECT_LE(marked, fresh) << service_->Requests().substr(0, 4000);
  // One line a listing (at most one a second for the skipped keys), and the
  // log grows by a bound per request, the whole page logged nowhere.
  EXPECT_GE(CountOf(log, listing.line), 1u);
  EXPECT_LE(CountOf(log, listing.line), listing.refused ? listings.size() : 60u);
  const size_t grown = log.size() - logBefore;
  const int requests = Requests();
  printf(
      "%s: %zu listings (%zu with a marker), %d requests, the log grew %zu bytes, VmRSS %lld KiB "
      "at the start, peak %+lld KiB\n",
      listing.name, listings.size(), marked, requests, grown, static_cast<long long>(before),
      static_cast<long long>(peak - before));
  EXPECT_LT(grown, static_cast<size_t>(requests + 20) * 16 * 1024);
  EXPECT_LT(peak - before, 128 * 1024) << "KiB";
  if (listing.scanFails) {
    // Each of the scans that listed ends with the listing's error, and the
    // next lists again: nothing of the page is taken for the folder's files.
    EXPECT_GE(CountOf(log, "scan folder job for path \"" + b_.folder + "\" failed"), 2u)
        << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  } else if (!listing.refused) {
    // Nothing is read of the keys skipped.
    EXPECT_EQ(CountOf(service_->Requests(), "GET /qm-share/team/docs/"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, AgentS3HostileListingTest, ::testing::ValuesIn(HostileListings()),
                         [](const ::testing::TestParamInfo<HostileListing>& info) {
                           return std::string(info.param.name);
                         });

// A listing that names, beside an ordinary object, one whose name below the
// folder is a MiB long: no key of a service is longer than 1,024 bytes, so
// it is skipped as other names that name nothing are. B asks nothing about
// it and no line of its log quotes it. Before, B asked for it (HEADs of
// 1 MiB each) and its debug log grew by 400 MB in 40 s.
TEST_F(AgentS3ResponderTest, ANameLongerThanAnyKeyIsSkippedUnasked) {
  const std::string name(1 << 20, 'n');
  const std::string page = ListingPage(ListedKey(name, "0") + ListedKey("fine.txt", "0"), "");
  Serve("HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
        std::to_string(page.size()) + "\r\n\r\n" + page);
  StartB();
  GiveCredentials("AKIAQMLSTGKEY7Z4", "qmLstgSecret7Z4");
  ASSERT_TRUE(WaitFor(
      [&] {
        return service_->Requests().find("HEAD /qm-share/team/docs/fine.txt") != std::string::npos;
      },
      std::chrono::seconds(90)))
      << b_.Log();
  // What B does with the listing meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(15));
  const std::string log = b_.Log();
  const std::string requests = service_->Requests();
  const std::string quoted(4096, 'n');
  printf("%zu requests (%zu bytes), the log %zu bytes, its longest line %zu bytes\n",
         static_cast<size_t>(Requests()), requests.size(), log.size(), LongestLine(log));
  EXPECT_EQ(requests.find(quoted), std::string::npos);
  EXPECT_EQ(log.find(quoted), std::string::npos);
  EXPECT_LT(LongestLine(log), 16384u);
}

// A service whose answer to the HEAD of one object, undated.txt, has no
// Last-Modified: B finds no modification time for it and makes no entry of
// it. B asks again on a back-off that doubles from a second, not at once:
// over 20 s of B's retries and 5-s scans the object is asked about a few
// times, while fine.txt beside it becomes an entry and reaches A. Before, B
// posted the object's check again as soon as it failed, 13,000 HEADs in 16 s.
TEST_F(AgentS3ResponderTest, AnObjectWithoutADateIsAskedAgainOnABackOff) {
  const std::string page =
      ListingPage(ListedKey("undated.txt", "0") + ListedKey("fine.txt", "0"), "");
  const std::string undated = "HEAD /qm-share/team/docs/undated.txt";
  ASSERT_TRUE(group_.Ready());
  service_ = std::make_unique<HttpResponder>(
      "methods", undated +
                     "\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n=== next\nHEAD\n"
                     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nLast-Modified: Sat, 14 Nov 2026 "
                     "22:13:20 GMT\r\n\r\n=== next\n*\nHTTP/1.1 200 OK\r\nContent-Type: "
                     "application/xml\r\nContent-Length: " +
                     std::to_string(page.size()) + "\r\n\r\n" + page);
  ASSERT_NE(service_->Port(), 0);
  Configure("cloud://s3/us-east-1/qm-share/" + prefix_);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  GiveCredentials("AKIAQMUNDTDKEY7Z", "qmUndtdSecret7Z");
  const auto asked = [&] { return CountOf(service_->Requests(), undated + " "); };
  ASSERT_TRUE(WaitFor([&] { return asked() > 0; }, std::chrono::seconds(90))) << b_.Log();
  const auto first = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(a_.folder + "/fine.txt"); },
                      std::chrono::seconds(60)))
      << a_.Log() << b_.Log();
  // 20 s of B's retries since the first HEAD: 1 + 2 + 4 + 8 s of back-off
  // and four scans.
  WaitFor([&] { return std::chrono::steady_clock::now() - first >= std::chrono::seconds(20); },
          std::chrono::seconds(30));
  const size_t heads = asked();
  printf("%zu HEADs of undated.txt in 20 s, %d requests in all\n", heads, Requests());
  EXPECT_LE(heads, 12u) << b_.Log().substr(0, 20000);
  EXPECT_FALSE(std::filesystem::exists(a_.folder + "/undated.txt"));
  ASSERT_TRUE(b_.program->IsRunning()) << b_.Output();
}

// A service that lists the folder empty and answers every write (the fake
// folders probe's first, at a start with credentials) 403 with an error
// whose Message is 30 MB. The answer is cut at its head, its body not read:
// for half a minute of B's probe and retries no line of B's log exceeds a
// few KiB and B's memory grows by a bound, where once the probe's line
// quoted a MiB of the Message and B took 200 MB.
TEST_F(AgentS3ResponderTest, AnErrorMessageOfThirtyMegabytesIsNeitherReadNorQuoted) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied"
      "</Code><Message>" +
      std::string(30000000, 'M') + "</Message></Error>";
  const std::string empty = ListingPage("", "");
  ASSERT_TRUE(group_.Ready());
  service_ = std::make_unique<HttpResponder>(
      "methods",
      "HEAD\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n=== next\nGET\n"
      "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
          std::to_string(empty.size()) + "\r\n\r\n" + empty +
          "=== next\n*\nHTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_NE(service_->Port(), 0);
  Configure("cloud://s3/us-east-1/qm-share/" + prefix_);
  b_.launcher = {"env", "ASAN_OPTIONS=" + FreedMemoryReturnedAsanOptions()};
  // The probe runs at a start with credentials: B starts again once it
  // holds them.
  StartB();
  GiveCredentials("AKIAQMERRKEY7Z4W", "qmErrSecret7Z4W");
  ASSERT_TRUE(WaitFor([&] { return Requests() >= 3; }, std::chrono::seconds(90))) << b_.Log();
  const int64_t before = ResidentMemoryKiB(std::to_string(b_.program->GetPid()));
  ASSERT_GT(before, 0);
  ASSERT_EQ(group_.Stop(b_), 0) << b_.Log();
  StartB();
  const std::string pid = std::to_string(b_.program->GetPid());
  int64_t peak = before;
  const auto watched = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  WaitFor(
      [&] {
        peak = std::max(peak, ResidentMemoryKiB(pid));
        return std::chrono::steady_clock::now() >= watched || !b_.program->IsRunning();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  ASSERT_TRUE(b_.program->IsRunning()) << b_.Output();
  const std::string log = b_.Log();
  printf("%d requests, longest line %zu bytes, VmRSS %lld KiB before, peak %+lld KiB\n", Requests(),
         LongestLine(log), static_cast<long long>(before), static_cast<long long>(peak - before));
  EXPECT_LT(LongestLine(log), 4096u);
  EXPECT_EQ(CountOf(log, "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM"), 0u);
  EXPECT_LT(peak - before, 64 * 1024) << "KiB";
  // The refusal by its status, as a readable one's: the probe waits for
  // the next start.
  EXPECT_GE(CountOf(log, "fake_folders probe left untaken"), 1u);
}

// Files of many pieces both ways: A's files below, at and above the service's
// smallest part (5 MiB) go up whole, with their metadata, and leave no
// temporary object behind; a large file changed in the middle
// goes up again; files the reference client writes into the prefix, read by
// B in ranges, come down to A whole.
TEST_F(AgentCloudFolderTest, S3FolderCarriesFilesOfManyPieces) {
  std::vector<std::pair<std::string, uint64_t>> files = {
      {"hundred.bin", 100 * 1024},
      {"parts/below.bin", 5 * kMiB - 1},
      {"parts/at.bin", 5 * kMiB},
      {"parts/above.bin", 5 * kMiB + 1},
      {"large.bin", CloudFullSizes() ? 40 * kMiB : 12 * kMiB},
  };
  uint32_t seed = 4000;
  for (const auto& [name, size] : files) WriteSeededFile(a_.folder + "/" + name, size, seed++);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  GiveCredentials();
  EXPECT_EQ(WaitEqual(std::chrono::seconds(300)), "") << Logs();
  for (const auto& [name, size] : files) {
    const std::string meta = service_.Client(prefix_, {"head", name}).output;
    for (const char* key : {"\"mode\"", "\"mtime\"", "\"vqzhash\""}) {
      EXPECT_NE(meta.find(key), std::string::npos) << name << ": " << meta;
    }
  }
  const std::string before = service_.Client(prefix_, {"head", "large.bin"}).output;

  // The middle of the large file changes on A.
  OverwriteSeeded(a_.folder + "/large.bin", files.back().second / 2, kMiB, 4100);
  EXPECT_EQ(WaitEqual(), "") << Logs();
  EXPECT_TRUE(WaitFor(
      [&] {
        return service_.Client(prefix_, {"head", "large.bin"}).output != before;
      },
      kChangeDeadline));

  // Into the prefix by the reference client, down to A.
  const TempFolder seeded;
  WriteSeededFile(seeded / "put/seven.bin", 7 * kMiB + 3, 4200);
  WriteSeededFile(seeded / "put/small/three-hundred.bin", 300 * 1024, 4201);
  ASSERT_TRUE(service_.Aws({"s3", "cp", "--recursive", seeded / "put",
                            "s3://" + service_.Bucket() + "/" + prefix_ + "/from-cloud"}));
  const std::string seven = FileSha1(seeded / "put/seven.bin");
  const std::string threeHundred = FileSha1(seeded / "put/small/three-hundred.bin");
  EXPECT_TRUE(WaitFor(
      [&] {
        return FileSha1(a_.folder + "/from-cloud/seven.bin") == seven &&
               FileSha1(a_.folder + "/from-cloud/small/three-hundred.bin") == threeHundred;
      },
      kChangeDeadline))
      << Logs();
  EXPECT_EQ(WaitEqual(), "") << Logs();

  // Nothing left under a temporary name.
  EXPECT_EQ(service_.Client(prefix_, {"list"}).output.find(".!sync"), std::string::npos);
  ExpectNoSecretWritten();
}

// Ranges far larger than the service's least part, as
// "torrent_disk_write_aggregation" makes them (36 MiB): a file smaller than
// one range, which goes up as one part, and one of two such ranges and a
// remainder. Each range holds more chunks (of 32 KiB) than the peer's
// request limit (1024), which must not stall it.
TEST_F(AgentCloudFolderTest, S3RangesLargerThanTheLeastPartGoUpWhole) {
  Configure("cloud://s3/us-east-1/" + service_.Bucket() + "/" + prefix_, "",
            R"(, "torrent_disk_write_aggregation": 37748736)");
  WriteSeededFile(a_.folder + "/whole.bin", 34 * kMiB, 4500);
  WriteSeededFile(a_.folder + "/ranges.bin", 75 * kMiB + 5, 4501);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  GiveCredentials();
  EXPECT_EQ(WaitEqual(std::chrono::seconds(180)), "") << Logs();
  EXPECT_EQ(service_.Client(prefix_, {"list"}).output.find(".!sync"), std::string::npos);
  // The files went up in ranges of the setting, not of the least part.
  EXPECT_TRUE(group_.WaitForLog(b_, "aggregation=37748736"));
  ExpectNoSecretWritten();
}

// B killed (SIGKILL) while a large file goes up to the service in parts and
// started again, once (three times at the full sizes): the object ends whole
// and equal, nothing stays under a temporary name and B's databases are
// sound. (The emulator lists no parts of an upload, so B starts the file's
// upload anew.)
TEST_F(AgentCloudFolderTest, S3KilledDuringALargeDownloadLosesNothing) {
  const uint64_t size = CloudFullSizes() ? 100 * kMiB : 20 * kMiB;
  WriteSeededFile(a_.folder + "/big.bin", size, 4300);
  WriteSeededFile(a_.folder + "/small.txt", 1000, 4301);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  // The peers' pace, so that the kill falls inside the upload.
  ASSERT_TRUE(group_.LimitRate(a_, b_, 2048));
  GiveCredentials();
  const int kills = CloudFullSizes() ? 3 : 1;
  for (int kill = 0; kill < kills; ++kill) {
    if (kill > 0) {
      ASSERT_TRUE(group_.Start(b_)) << b_.Output();
    }
    // After this start's first part went up, before the last.
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::string log = b_.Log();
          const size_t init = log.find("initiated upload");
          return init != std::string::npos && log.find("written range", init) != std::string::npos;
        },
        std::chrono::seconds(180)))
        << b_.Log();
    ASSERT_TRUE(group_.Kill(b_));
    EXPECT_NE(Files(CloudListing()), LocalFiles(a_.folder)) << "the upload ended before the kill";
  }
  ASSERT_TRUE(group_.LiftRateLimits());
  ASSERT_TRUE(group_.Start(b_)) << b_.Output();
  EXPECT_EQ(WaitEqual(std::chrono::seconds(300)), "") << Logs();
  EXPECT_EQ(service_.Client(prefix_, {"list"}).output.find(".!sync"), std::string::npos);
  EXPECT_EQ(group_.Stop(b_), 0) << b_.Log();
  const Listing databases =
      SortedLines(RunTool({"find", b_.storage, "-maxdepth", "1", "-name", "*.db"}).output);
  EXPECT_FALSE(databases.empty());
  for (const std::string& file : databases) {
    EXPECT_EQ(RunSqlite3(file, "PRAGMA integrity_check"), "ok\n") << file;
  }
  ExpectNoSecretWritten();
}

// One object the service refuses (a proxy in front of the emulator answering
// 500 to every request for it) holds up none of the folder's other changes:
// while B's writes of it are refused, a rename elsewhere in the folder reaches
// the bucket in the time the folder takes for a change, and B's folder names
// the refused file in its status. Once the service takes it again, the file
// goes up at its own retry (every 10 s here, at the first failures) and its
// error clears.
TEST_F(AgentCloudFolderTest, S3ARefusedObjectHoldsUpNoOtherChange) {
  Configure("cloud://s3/us-east-1/" + service_.Bucket() + "/" + prefix_, "",
            R"(, "reset_file_error_interval": 10)");
  // The emulator's InternalError, as S3 words it.
  const std::string internal =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code><Message>We "
      "encountered an internal error. Please try again.</Message></Error>";
  HttpResponder proxy("proxy", std::to_string(service_.Port()) +
                                   "\nHTTP/1.1 500 Internal Server Error\r\nContent-Type: "
                                   "application/xml\r\nContent-Length: " +
                                   std::to_string(internal.size()) + "\r\n\r\n" + internal);
  ASSERT_NE(proxy.Port(), 0);
  WriteSeededFile(a_.folder + "/moved/old.txt", 3000, 7000);
  WriteSeededFile(a_.folder + "/kept.txt", 2000, 7001);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  GiveCredentials("S3RVER", proxy.Port());
  ASSERT_EQ(WaitEqual(), "") << Logs();
  const auto listed = [&](const std::string& name) {
    const Listing files = CloudListing();
    return std::any_of(files.begin(), files.end(), [&](const std::string& line) {
      return line.size() > name.size() + 3 &&
             line.compare(line.size() - name.size() - 3, std::string::npos, " ./" + name) == 0;
    });
  };
  // How long a rename takes while nothing is refused, for the note's figures.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(rename((a_.folder + "/kept.txt").c_str(), (a_.folder + "/kept-too.txt").c_str()), 0);
  EXPECT_TRUE(
      WaitFor([&] { return listed("kept-too.txt") && !listed("kept.txt"); }, kChangeDeadline));
  printf("A rename reached the bucket %.1f s after it was made, nothing refused\n",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());

  const std::string refused = "refused.bin";
  proxy.Refuse(prefix_ + "/" + refused);
  WriteSeededFile(a_.folder + "/" + refused, 5000, 7002);
  // B is at work on it: the service has refused it.
  ASSERT_TRUE(WaitFor([&] { return proxy.Requests().find(" refused\n") != std::string::npos; },
                      kChangeDeadline))
      << Logs();
  ASSERT_EQ(rename((a_.folder + "/moved/old.txt").c_str(), (a_.folder + "/moved/new.txt").c_str()),
            0);
  const auto renamed = std::chrono::steady_clock::now();
  // Seconds, as for any change, not the minutes of the refused file's
  // retries.
  EXPECT_TRUE(WaitFor([&] { return listed("moved/new.txt") && !listed("moved/old.txt"); },
                      std::chrono::seconds(45)))
      << Lines(CloudListing()) << Logs();
  printf("The rename reached the bucket %.1f s after it was made, one file refused\n",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - renamed).count());
  // The files the folder's warnings and errors name.
  const auto namesRefused = [&] {
    const ToolResult named =
        RunTool({"python3", "-c",
                 "import json,sys\nfor f in json.loads(sys.argv[1]):\n"
                 "  for w in f.get('warnings', []) + f.get('errors', []):\n"
                 "    for file in w['data'].get('files', []): print(file['path'])\n"
                 "    print(w['data'].get('description', ''))",
                 Api("method=get_folders")});
    return named.output.find(refused) != std::string::npos;
  };
  EXPECT_TRUE(WaitFor(namesRefused, std::chrono::seconds(60))) << Api("method=get_folders");
  EXPECT_FALSE(listed(refused));

  proxy.Refuse("");
  EXPECT_EQ(WaitEqual(std::chrono::seconds(180)), "") << Logs();
  EXPECT_TRUE(
      WaitFor([&] { return !namesRefused() && FolderError() == 0; }, std::chrono::seconds(60)))
      << Api("method=get_folders");
  ExpectNoSecretWritten();
}

// Under a time-out of 10 s, through a service that moves its bytes slowly
// but steadily: a file it reads at 30,000 bytes a second goes up, and an
// object it serves at 100,000 bytes a second comes down to A (B reads it in
// ranges of 2 MiB to index it and to serve it), each exchange outlasting the
// time-out several times over. Before, a second counted as active only when
// bytes moved both ways, so each was cut 10 s in and sent again from its
// first byte, for ever.
TEST_F(AgentCloudFolderTest, S3TransfersSlowButSteadyCompleteUnderAShortTimeOut) {
  HttpResponder proxy("proxy", std::to_string(service_.Port()) + "\n");
  ASSERT_NO_FATAL_FAILURE(StartBehindProxy(proxy, 10));

  proxy.SetRates(30000, 0);
  const auto up = std::chrono::steady_clock::now();
  WriteSeededFile(a_.folder + "/up.bin", 1 << 20, 7100);
  EXPECT_EQ(WaitEqual(std::chrono::seconds(240)), "") << Logs();
  printf("1 MiB went up at 30,000 bytes a second in %.1f s\n",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count());

  proxy.SetRates(0, 100000);
  const std::string source = proxy.Folder() + "/down-source.bin";
  WriteSeededFile(source, 3 << 20, 7101);
  ASSERT_EQ(service_.Client(prefix_, {"put", source, "down.bin"}).exitCode, 0);
  const auto down = std::chrono::steady_clock::now();
  const auto arrived = [&] {
    std::error_code error;
    return std::filesystem::file_size(a_.folder + "/down.bin", error) == (3u << 20);
  };
  EXPECT_TRUE(WaitFor(arrived, std::chrono::seconds(240))) << Logs();
  printf("3 MiB came down at 100,000 bytes a second in %.1f s\n",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - down).count());
  EXPECT_EQ(WaitEqual(), "") << Logs();
  ExpectNoSecretWritten();
}

// Under a time-out of 10 s a request's body keeps the least rate, 16 KiB in
// every 10 s: a service that reads a 3 MiB upload at 1,500 bytes a second,
// below it, ends that upload with the least rate's error within a few
// periods (before, it went on for over half an hour, never idle), and the
// folder names the file; once the service reads at speed again the file
// goes up.
TEST_F(AgentCloudFolderTest, S3AnUploadReadBelowTheLeastRateEndsByIt) {
  HttpResponder proxy("proxy", std::to_string(service_.Port()) + "\n");
  ASSERT_NO_FATAL_FAILURE(StartBehindProxy(proxy, 10));

  proxy.SetRates(1500, 0);
  const auto up = std::chrono::steady_clock::now();
  WriteSeededFile(a_.folder + "/slow.bin", 3 << 20, 7400);
  EXPECT_TRUE(WaitFor(
      [&] { return b_.Log().find("request body slower than the least rate") != std::string::npos; },
      std::chrono::seconds(120)))
      << Logs();
  printf("The upload read at 1,500 bytes a second ended after %.1f s\n",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count());
  proxy.SetRates(0, 0);
  EXPECT_EQ(WaitEqual(std::chrono::seconds(240)), "") << Logs();
  ExpectNoSecretWritten();
}

// A file of more than one least part goes up in a multipart upload whose
// parts the service reads at 60,000 bytes a second, each part outlasting the
// time-out of 10 s several times over: every part is sent once and the file
// lands. Before, the upload was all writes and no reads, so each part was cut
// at the time-out and sent again from its first byte, for ever.
TEST_F(AgentCloudFolderTest, S3MultipartUploadReadSlowlyCompletesUnderAShortTimeOut) {
  HttpResponder proxy("proxy", std::to_string(service_.Port()) + "\n");
  ASSERT_NO_FATAL_FAILURE(StartBehindProxy(proxy, 10));

  proxy.SetRates(60000, 0);
  const auto up = std::chrono::steady_clock::now();
  constexpr uint64_t kSize = (5u << 20) + (512u << 10);
  WriteSeededFile(a_.folder + "/parts.bin", kSize, 7102);
  EXPECT_EQ(WaitEqual(std::chrono::seconds(300)), "") << Logs();
  printf("%llu bytes went up at 60,000 bytes a second in %.1f s\n",
         static_cast<unsigned long long>(kSize),
         std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count());
  // Each part's first line as the proxy recorded it: a part sent again from
  // its first byte shows twice.
  const std::string requests = proxy.Requests();
  std::map<std::string, int> parts;
  int creates = 0;
  std::istringstream lines(requests);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("POST ") && line.find("uploads") != std::string::npos) ++creates;
    const size_t at = line.find("partNumber=");
    if (line.starts_with("PUT ") && at != std::string::npos) {
      ++parts[line.substr(at, line.find_first_of("& ", at) - at)];
    }
  }
  EXPECT_EQ(creates, 1) << "the file did not go up in parts";
  EXPECT_FALSE(parts.empty());
  for (const auto& [part, count] : parts) EXPECT_EQ(count, 1) << part << " was sent again";
  ExpectNoSecretWritten();
}

// A service that never answers the requests for one object, under a time-out
// of 5 s: B's folder names the file, as timed out and tried again, within a
// few time-outs of its first request, not after the request's last try (ten
// tries and their pauses, about two and a half minutes here); once the
// service answers again the file goes up and the name leaves the folder's
// status.
TEST_F(AgentCloudFolderTest, S3AnObjectTheServiceStallsIsNamedInTheFolderFromItsFirstTimeOut) {
  HttpResponder proxy("proxy", std::to_string(service_.Port()) + "\n");
  ASSERT_NO_FATAL_FAILURE(StartBehindProxy(proxy, 5));

  const std::string stalled = "sub/stalled.bin";
  proxy.Stall(prefix_ + "/" + stalled);
  WriteSeededFile(a_.folder + "/" + stalled, 5000, 7200);
  // From B's first request for it.
  ASSERT_TRUE(WaitFor([&] { return proxy.Requests().find(stalled) != std::string::npos; },
                      std::chrono::seconds(120)))
      << Logs();
  const auto start = std::chrono::steady_clock::now();
  // What the folder's errors say of timed-out requests.
  const auto timedOutText = [&] {
    const ToolResult named = RunTool({"python3", "-c",
                                      "import json,sys\nfor f in json.loads(sys.argv[1]):\n"
                                      "  for e in f.get('errors', []):\n"
                                      "    d = e['data'].get('description', '')\n"
                                      "    if 'timed out' in d: print(d)",
                                      Api("method=get_folders")});
    return named.output;
  };
  EXPECT_TRUE(WaitFor([&] { return timedOutText().find("'" + stalled + "'") != std::string::npos; },
                      std::chrono::seconds(60)))
      << Api("method=get_folders") << Logs();
  printf("The stalled file was named %.1f s after its first request\n",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

  proxy.Stall("");
  EXPECT_EQ(WaitEqual(std::chrono::seconds(180)), "") << Logs();
  EXPECT_TRUE(WaitFor([&] { return timedOutText().empty(); }, std::chrono::seconds(60)))
      << timedOutText();
  ExpectNoSecretWritten();
}

// Two folders of B in one bucket, the key of one the start of the other's
// ("team/doc" and "team/docs"), each shared with a folder of A: the
// requests for a file of "team/docs" that the service stalls are named in
// that folder alone, the other folder goes on working meanwhile, and each
// prefix holds its own folder's files only.
TEST_F(AgentCloudFolderTest, S3FoldersWhoseKeysNestKeepTheirStatusAndFilesApart) {
  HttpResponder proxy("proxy", std::to_string(service_.Port()) + "\n");
  ASSERT_NE(proxy.Port(), 0);
  const std::string shortKey = "team/doc";
  ASSERT_TRUE(prefix_.starts_with(shortKey) && prefix_ != shortKey);
  const std::string cloud = "cloud://s3/us-east-1/" + service_.Bucket() + "/";
  const std::string otherA = group_.Work().Path() + "/a-doc";
  ASSERT_TRUE(std::filesystem::create_directories(otherA));
  // A second entry of "shared_folders": the folder's own members close the
  // first one.
  const auto second = [](const std::string& dir, const std::string& host) {
    return R"(}, {"dir": ")" + dir + R"(", "secret": ")" + kTestOtherFolderSecret +
           R"(", "known_hosts": [")" + host + R"("], "search_lan": false)";
  };
  b_.folder = cloud + prefix_;
  group_.WriteConfig(a_, {kCloudSecret, {Host(b_)}, "", second(otherA, Host(b_))});
  group_.WriteConfig(b_, {kCloudSecret,
                          {Host(a_)},
                          R"(, "client_api_enabled": true, "net_http_timeout": 5)",
                          second(cloud + shortKey, Host(a_))});
  b_.extraArguments = {"--apiport", std::to_string(ApiPort())};
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  GiveCredentials("S3RVER", proxy.Port());
  ASSERT_EQ(WaitEqual(), "") << Logs();

  std::string shortDifference;
  const auto shortEqual = [&] {
    const Listing local = LocalFileTimes(otherA);
    const Listing listed =
        ListedFileTimes(OutsideSyncFolder(SortedLines(service_.Client(shortKey, {"list"}).output)));
    shortDifference = "A:\n" + Lines(local) + "--- cloud ---\n" + Lines(listed);
    return !local.empty() && local == listed;
  };
  // Each folder's error descriptions, "<dir>\t<description>" a line.
  const auto errorsOf = [&](const std::string& dir) {
    const ToolResult described = RunTool({"python3", "-c",
                                          "import json,sys\nfor f in json.loads(sys.argv[1]):\n"
                                          "  for e in f.get('errors', []):\n"
                                          "    print(f['dir'] + '\\t' + "
                                          "e['data'].get('description', ''))",
                                          Api("method=get_folders")});
    std::string own;
    std::istringstream lines(described.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(dir + "\t")) own += line + "\n";
    }
    return described.exitCode == 0 ? own : "<" + described.output + ">";
  };
  WriteSeededFile(otherA + "/plain.bin", 4000, 7501);
  ASSERT_TRUE(WaitFor(shortEqual, std::chrono::seconds(120))) << shortDifference << Logs();

  const std::string stalled = "sub/stalled.bin";
  proxy.Stall(prefix_ + "/" + stalled);
  WriteSeededFile(a_.folder + "/" + stalled, 5000, 7502);
  WriteSeededFile(otherA + "/after.bin", 4000, 7503);
  std::string shortErrors;
  EXPECT_TRUE(WaitFor(
      [&] {
        shortErrors += errorsOf(cloud + shortKey);
        return errorsOf(cloud + prefix_).find("'" + stalled + "'") != std::string::npos;
      },
      std::chrono::seconds(90)))
      << Api("method=get_folders") << Logs();
  EXPECT_TRUE(WaitFor(shortEqual, std::chrono::seconds(120))) << shortDifference;
  shortErrors += errorsOf(cloud + shortKey);
  EXPECT_EQ(shortErrors, "");

  proxy.Stall("");
  EXPECT_EQ(WaitEqual(std::chrono::seconds(180)), "") << Logs();
  EXPECT_TRUE(shortEqual()) << shortDifference;
  EXPECT_EQ(errorsOf(cloud + shortKey), "");
  ExpectNoSecretWritten();
}

// New credentials that point B elsewhere end its upload at the endpoint they
// replace at once: of the megabytes B had queued for a service reading them
// at 1,500 bytes a second, no byte reaches it once the folder works at the
// new endpoint. A connection closed in order would go on sending them there
// for minutes.
TEST_F(AgentCloudFolderTest, S3NewCredentialsLeaveTheReplacedEndpointNoMoreBytes) {
  HttpResponder proxy("proxy", std::to_string(service_.Port()) + "\n");
  ASSERT_NO_FATAL_FAILURE(StartBehindProxy(proxy, 120));
  // The packets that carry data to the replaced endpoint: a bare
  // acknowledgment, end or reset is at most 80 bytes long.
  ASSERT_TRUE(CountBytes("old", {"ip length > 80 tcp dport " + std::to_string(proxy.Port())}));
  proxy.SetRates(1500, 0);
  WriteSeededFile(a_.folder + "/slow.bin", 3 << 20, 7600);
  ASSERT_TRUE(WaitFor([&] { return CountedBytes("old") > 32 * 1024; }, std::chrono::seconds(180)))
      << Logs();

  GiveCredentials();
  EXPECT_EQ(WaitEqual(), "") << Logs();
  const uint64_t atChange = CountedBytes("old");
  EXPECT_FALSE(WaitFor([&] { return CountedBytes("old") > atChange; }, std::chrono::seconds(15)))
      << CountedBytes("old") - atChange << " bytes after the change";
  ExpectNoSecretWritten();
}

// The Cloud Storage double with the share's bucket at "gs.test:<port>", the
// bucket a sub-domain that the group's /etc/hosts answers for B and for
// boto3, the reference client.
class AgentGSFolderTest : public CloudFolderAgents {
 protected:
  static constexpr const char* kBucket = "qm-share";

  // With tls the double serves https with a certificate of its own, which
  // no CA signed.
  void StartService(bool tls = false) {
    ASSERT_TRUE(group_.Ready());
    ASSERT_TRUE(group_.UseHosts(GSDouble::Hosts({kBucket})));
    service_ = std::make_unique<GSDouble>(std::vector<std::string>{kBucket}, tls);
    ASSERT_NE(service_->Port(), 0);
    client_ = std::make_unique<ReferenceClient>(
        std::vector<std::string>{"python3", SourceDir() + "/tools/cloud-folder/s3-objects.py"},
        std::vector<std::string>{"--gs", "http://" + Endpoint(), kBucket});
    Configure(std::string("cloud://gs/proj-1/") + kBucket + "/" + prefix_);
  }
  std::string Endpoint() const { return "gs.test:" + std::to_string(service_->Port()); }
  void GiveCredentials(const std::string& proto = "http") {
    ASSERT_EQ(Api(std::string("method=set_cloud_credentials&provider=gs&bucket=") + kBucket +
                  "&project=proj-1&key=GOOG1TESTID&secret=testsecret&endpoint=" + Endpoint() +
                  "&proto=" + proto),
              R"({"error":0})");
  }
  ToolResult Client(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {prefix_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return client_->Run(command);
  }
  Listing ServiceListing() const override { return SortedLines(Client({"list"}).output); }
  std::optional<Listing> ServiceSizes() const override {
    const ToolResult listed = Client({"sizes"});
    return listed.exitCode == 0 ? SortedLines(listed.output) : Listing{"<sizes failed>"};
  }
  // Every route of the double answers status for that long.
  bool FailFor(int status, int seconds) const {
    return service_->Control("/fault", "{\"route\": \"*\", \"status\": " + std::to_string(status) +
                                           ", \"seconds\": " + std::to_string(seconds) + "}");
  }
  // Requests the double served for names below the prefix's folder.
  bool Requested(const std::string& folder) const {
    return service_->Log().find("\"/" + prefix_ + "/" + folder + "/") != std::string::npos;
  }

  std::unique_ptr<GSDouble> service_;
  std::unique_ptr<ReferenceClient> client_;
};

// Both ways through the Cloud Storage bridge: A's tree, with files below, at
// and above the smallest part, goes up whole with its metadata; changes on A
// follow; a tree boto3 writes into the prefix (in parts where it is large)
// and its deletes come down to A; nothing is left under a temporary name or
// in an open upload; after a restart an empty folder of A is kept as a
// marker and not deleted on A; no secret is written in the clear.
TEST_F(AgentGSFolderTest, GSFolderSyncsBothWaysWithFilesOfManyPieces) {
  StartService();
  const std::vector<std::pair<std::string, uint64_t>> files = {
      {"empty", 0},
      {"one", 1},
      {"a/b/c/d/e/deep.txt", 100},
      {"Gr\xC3\xBC\xC3\x9F"
       "e/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB 1.txt",
       12},
      {"parts/below.bin", 5 * kMiB - 1},
      {"parts/at.bin", 5 * kMiB},
      {"parts/above.bin", 5 * kMiB + 1},
      {"large.bin", CloudFullSizes() ? 100 * kMiB : 20 * kMiB},
  };
  uint32_t seed = 6000;
  for (const auto& [name, size] : files) WriteSeededFile(a_.folder + "/" + name, size, seed++);
  for (int i = 0; i < 40; ++i) {
    WriteSeededFile(a_.folder + "/many/f" + std::to_string(i), 10000, 6100 + i);
  }
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  GiveCredentials();
  EXPECT_EQ(WaitEqual(std::chrono::seconds(300)), "") << Logs();
  for (const char* name : {"one", "parts/above.bin", "large.bin"}) {
    const std::string meta = Client({"head", name}).output;
    for (const char* key : {"\"mode\"", "\"mtime\"", "\"vqzhash\""}) {
      EXPECT_NE(meta.find(key), std::string::npos) << name << ": " << meta;
    }
  }

  // Changes on A: the middle of the large file, a delete, renames.
  OverwriteSeeded(a_.folder + "/large.bin", files.back().second / 2, kMiB, 6200);
  ASSERT_EQ(unlink((a_.folder + "/one").c_str()), 0);
  ASSERT_EQ(rename((a_.folder + "/parts/at.bin").c_str(), (a_.folder + "/parts/moved.bin").c_str()),
            0);
  ASSERT_EQ(rename((a_.folder + "/a/b").c_str(), (a_.folder + "/a/bee").c_str()), 0);
  EXPECT_EQ(WaitEqual(), "") << Logs();

  // boto3 writes into the prefix (the large one in parts) and deletes.
  const TempFolder seeded;
  WriteSeededFile(seeded / "seven.bin", 7 * kMiB + 3, 6300);
  WriteSeededFile(seeded / "three.txt", 17, 6301);
  ASSERT_EQ(Client({"put", seeded / "seven.bin", "from-cloud/seven.bin"}).exitCode, 0);
  ASSERT_EQ(Client({"put", seeded / "three.txt", "from-cloud/two/three.txt"}).exitCode, 0);
  ASSERT_EQ(Client({"rm", "many/f7"}).exitCode, 0);
  const std::string seven = FileSha1(seeded / "seven.bin");
  const std::string three = FileSha1(seeded / "three.txt");
  EXPECT_TRUE(WaitFor(
      [&] {
        return FileSha1(a_.folder + "/from-cloud/seven.bin") == seven &&
               FileSha1(a_.folder + "/from-cloud/two/three.txt") == three &&
               access((a_.folder + "/many/f7").c_str(), F_OK) != 0;
      },
      kChangeDeadline))
      << Logs();
  EXPECT_EQ(WaitEqual(), "") << Logs();

  const ToolResult listed = Client({"list"});
  EXPECT_EQ(listed.output.find(".!sync"), std::string::npos) << listed.output;
  EXPECT_EQ(Client({"uploads"}).output, "");

  // Started again with its credentials in place, B keeps folders as
  // markers: an empty folder made on A stands in the prefix and stays on A.
  EXPECT_EQ(group_.Stop(b_), 0) << b_.Log();
  StartB();
  ASSERT_TRUE(group_.WaitForLog(b_, "Found peer ")) << b_.Log();
  ASSERT_EQ(mkdir((a_.folder + "/empty folder").c_str(), 0755), 0);
  EXPECT_TRUE(
      WaitFor([&] { return CloudListing().count("dir ./empty folder/") == 1; }, kChangeDeadline))
      << Lines(CloudListing()) << Logs();
  const int scans = a_.Scans();
  EXPECT_TRUE(WaitFor([&] { return a_.Scans() >= scans + 2; }, std::chrono::seconds(120)));
  EXPECT_EQ(access((a_.folder + "/empty folder").c_str(), F_OK), 0);
  ExpectNotWritten({"testsecret", "GOOG1TESTID", "Signature="});
}

// The service failing for a while, every request answered with an error
// status for a while in the middle of a batch's uploads, loses nothing: the
// requests are retried, the batch ends equal, and the folder's error clears.
TEST_F(AgentGSFolderTest, GSServiceFailingForAWhileLosesNothing) {
  StartService();
  for (int i = 0; i < 10; ++i) {
    WriteSeededFile(a_.folder + "/first/f" + std::to_string(i), 5000, 6400 + i);
  }
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  GiveCredentials();
  EXPECT_EQ(WaitEqual(std::chrono::seconds(180)), "") << Logs();

  struct Case {
    int status;
    const char* why;
  };
  const Case cases[] = {{503, "unavailable"}, {429, "throttled"}};
  size_t expected = 10;
  uint32_t seed = 6500;
  for (const Case& failing : cases) {
    SCOPED_TRACE(failing.why);
    const std::string batch = "batch-" + std::to_string(failing.status);
    for (int i = 0; i < 30; ++i) {
      WriteSeededFile(a_.folder + "/" + batch + "/f" + std::to_string(i), 20000, seed++);
    }
    WriteSeededFile(a_.folder + "/" + batch + "/pieces.bin", 6 * kMiB + 1, seed++);
    expected += 31;
    ASSERT_TRUE(WaitFor([&] { return Requested(batch); }, kChangeDeadline)) << Logs();
    ASSERT_TRUE(FailFor(failing.status, static_cast<int>(kServiceFailure.count())));
    EXPECT_EQ(WaitEqual(std::chrono::seconds(240)), "") << Logs();
    EXPECT_EQ(LocalFiles(a_.folder).size(), expected) << Logs();
    EXPECT_TRUE(group_.WaitForLog(b_, "code = " + std::to_string(failing.status)))
        << "B met no failure";
    EXPECT_TRUE(WaitFor([&] { return FolderError() == 0; }, std::chrono::seconds(90)))
        << Api("method=get_folders");
  }
  EXPECT_EQ(Client({"uploads"}).output, "");
  ExpectNotWritten({"testsecret", "GOOG1TESTID", "Signature="});
}

// A delete and a rename on A reach B while the service refuses every copy
// (403, as a policy that denies CopyObject answers): B cannot archive the
// old objects, so the folder shows that for each and the objects stay, none
// deleted; once copies are taken again the retries archive them, the old
// keys go and the folder's warning clears. Nothing is lost meanwhile.
TEST_F(AgentGSFolderTest, GSRefusedArchiveCopyIsShownAndKeepsTheObject) {
  StartService();
  // B tries failed disk work again every 15 s rather than every 300.
  Configure(std::string("cloud://gs/proj-1/") + kBucket + "/" + prefix_, "",
            R"(, "sync_fix_fs_errors_interval": 15)");
  uint32_t seed = 6700;
  for (const char* name : {"keep.txt", "gone.txt", "old.txt"}) {
    WriteSeededFile(a_.folder + "/" + name, 4000, seed++);
  }
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  GiveCredentials();
  ASSERT_EQ(WaitEqual(std::chrono::seconds(180)), "") << Logs();
  const std::string gone = FileSha1(a_.folder + "/gone.txt");
  const std::string old = FileSha1(a_.folder + "/old.txt");
  const auto refuseCopies = [&](int count) {
    return service_->Control("/fault", "{\"route\": \"PUT copy\", \"status\": 403, \"count\": " +
                                           std::to_string(count) + "}");
  };
  ASSERT_TRUE(refuseCopies(1000000));
  ASSERT_EQ(unlink((a_.folder + "/gone.txt").c_str()), 0);
  ASSERT_EQ(rename((a_.folder + "/old.txt").c_str(), (a_.folder + "/new.txt").c_str()), 0);

  // The folder's warnings of get_folders, one description a line.
  const auto warnings = [&] {
    const ToolResult parsed = RunTool({"python3", "-c",
                                       "import json,sys\nfor f in json.loads(sys.argv[1]):\n"
                                       "  for w in f.get('warnings', []): print(json.dumps(w))",
                                       Api("method=get_folders")});
    return parsed.output;
  };
  // Type 24: a file that could not be moved to the archive.
  const auto shown = [&](const std::string& name) {
    for (const std::string& warning : SortedLines(warnings())) {
      if (warning.find("\"warning_type\": 24}") != std::string::npos &&
          warning.find("\"path\": \"" + name + "\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(
      WaitFor([&] { return shown("gone.txt") && shown("old.txt"); }, std::chrono::seconds(180)))
      << warnings() << Logs();
  // The new name went up; the old objects stand, whole, and no delete of
  // them was sent.
  EXPECT_TRUE(WaitFor(
      [&] {
        return Client({"head", "new.txt"}).exitCode == 0;
      },
      kChangeDeadline))
      << Logs();
  const std::string listed = Lines(CloudListing());
  for (const std::string& held : {gone + " .* ./gone.txt", old + " .* ./old.txt"}) {
    EXPECT_TRUE(std::regex_search(listed, std::regex(held))) << held << " not in\n" << listed;
  }
  for (const std::string& line : SortedLines(service_->Log())) {
    if (line.find("\"DELETE object\"") == std::string::npos) continue;
    EXPECT_EQ(line.find("/gone.txt"), std::string::npos) << line;
    EXPECT_EQ(line.find("/old.txt"), std::string::npos) << line;
  }

  ASSERT_TRUE(refuseCopies(0));
  const auto present = [&](const std::string& name) {
    return Client({"head", name}).exitCode == 0;
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        return !present("gone.txt") && !present("old.txt") && present(".sync/Archive/gone.txt") &&
               present(".sync/Archive/old.txt");
      },
      std::chrono::seconds(180)))
      << Logs();
  EXPECT_EQ(WaitEqual(), "") << Logs();
  EXPECT_TRUE(
      WaitFor([&] { return !shown("gone.txt") && !shown("old.txt"); }, std::chrono::seconds(90)))
      << warnings();
  ExpectNotWritten({"testsecret", "GOOG1TESTID", "Signature="});
}

// Over https to a service whose certificate no CA that B trusts signed (B
// trusts a test CA of its own): the handshake fails at once rather than after
// minutes of retries, the folder reports it, the service serves no request,
// and nothing on A is touched.
TEST_F(AgentGSFolderTest, GSFolderOverAnUntrustedCertificateTouchesNothing) {
  StartService(true);
  const TrustedTestCa ca(group_.Work() / "ca", "/CN=QM cloud folder test CA");
  b_.launcher = ca.Trusting({});
  for (int i = 0; i < 5; ++i) WriteSeededFile(a_.folder + "/f" + std::to_string(i), 3000, 6600 + i);
  const Listing before = LocalFiles(a_.folder);
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  StartB();
  ASSERT_TRUE(group_.WaitForLog(b_, "Found peer ")) << Logs();
  GiveCredentials("https");
  EXPECT_TRUE(group_.WaitForLog(b_, "certificate verify failed", std::chrono::seconds(120)))
      << b_.Log();
  // Started again with the credentials of sync.dat, the folder's first
  // check meets the certificate: its error is the handshake's, not the
  // missing credentials' (while an error stands, a later cause does not
  // replace its description).
  EXPECT_EQ(group_.Stop(b_), 0) << b_.Log();
  StartB();
  EXPECT_TRUE(group_.WaitForLog(b_, "certificate verify failed", std::chrono::seconds(120)))
      << b_.Log();
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string folders = Api("method=get_folders");
        return FolderError() > 0 && folders.find("Invalid credentials") == std::string::npos &&
               folders.find("VERIFY") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << Api("method=get_folders");
  // Two of A's rescans later nothing has reached the service.
  const int scans = a_.Scans();
  EXPECT_TRUE(WaitFor([&] { return a_.Scans() >= scans + 2; }, std::chrono::seconds(120)));
  EXPECT_GT(FolderError(), 0) << Api("method=get_folders");
  EXPECT_EQ(service_->Log(), "");
  EXPECT_EQ(LocalFiles(a_.folder), before);
  ExpectNotWritten({"testsecret", "GOOG1TESTID", "Signature="});
}

// The same road over Azure Blob (azurite, the service's own client library
// as the reference): credentials through the API, the tree up whole (files
// of many pieces too), a tree the reference client puts in the prefix down
// to A, and a restart that reads the credentials from sync.dat, none of the
// key's text in it.
TEST(AgentAzureBlobFolderTest, AzureBlobFolderSyncsBothWays) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  Azurite service;
  ASSERT_NE(service.Port(), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(service.Port()) + "/" + CloudEndpoints::kEmulatorAccount;
  ReferenceClient blobClient(
      {"node", SourceDir() + "/tools/azure-blob-client.js"},
      {url, CloudEndpoints::kEmulatorAccount, CloudEndpoints::kEmulatorAccountKey});
  auto client = [&](const std::vector<std::string>& arguments) {
    return blobClient.Run(arguments);
  };
  ASSERT_EQ(client({"create", "qm-share"}).exitCode, 0);
  b.folder =
      std::string("cloud://azure/") + CloudEndpoints::kEmulatorAccount + "/qm-share/team/docs";
  group.WriteConfig(a, {kCloudSecret, {"127.0.0.1:" + std::to_string(b.port)}, "", ""});
  group.WriteConfig(b, {kCloudSecret,
                        {"127.0.0.1:" + std::to_string(a.port)},
                        R"(, "client_api_enabled": true)",
                        ""});
  const std::string api = "http://127.0.0.1:" + std::to_string(b.port + 200) + "/api";
  b.extraArguments = {"--apiport", std::to_string(b.port + 200)};
  for (int i = 0; i < 40; ++i) WriteSeededFile(a.folder + "/many/f" + std::to_string(i), 9000, i);
  WriteSeededFile(a.folder + "/a/b/c/d/e/deep.txt", 100, 100);
  WriteSeededFile(a.folder +
                      "/Gr\xC3\xBC\xC3\x9F"
                      "e/\xE3\x83\x95\xE3\x82\xA1 1.txt",
                  12, 101);
  WriteSeededFile(a.folder + "/empty", 0, 102);
  // Files of many pieces: one below the smallest part, one in parts.
  WriteSeededFile(a.folder + "/pieces/hundred.bin", 100 * 1024, 103);
  WriteSeededFile(a.folder + "/pieces/six.bin", 6 * kMiB + 5, 104);
  ASSERT_TRUE(group.Start(a)) << a.Output();
  ASSERT_TRUE(group.Start(b)) << b.Output();
  ASSERT_TRUE(WaitFor(
      [&] {
        return !RunTool({"curl", "-s", "--max-time", "30", api + "?method=get_os"}).output.empty();
      },
      std::chrono::seconds(60)));
  const ToolResult given = RunTool({"curl",
                                    "-s",
                                    "--max-time",
                                    "30",
                                    "-G",
                                    api,
                                    "--data-urlencode",
                                    "method=set_cloud_credentials",
                                    "--data-urlencode",
                                    "provider=azure",
                                    "--data-urlencode",
                                    std::string("account=") + CloudEndpoints::kEmulatorAccount,
                                    "--data-urlencode",
                                    "container=qm-share",
                                    "--data-urlencode",
                                    std::string("key=") + CloudEndpoints::kEmulatorAccountKey,
                                    "--data-urlencode",
                                    "endpoint=127.0.0.1:" + std::to_string(service.Port()),
                                    "--data-urlencode",
                                    "proto=http"});
  ASSERT_EQ(given.output, R"({"error":0})");
  auto cloudSums = [&] {
    const TempFolder copy;
    const ToolResult got = client({"get-tree", "qm-share", "team/docs", copy.Path()});
    return got.exitCode == 0 ? AgentGroup::FileSums(copy.Path()) : "get-tree: " + got.output;
  };
  // Names and sizes first, from the listing alone: the sums download every
  // blob. Each check lists the container: once a second.
  auto cloudEqual = [&] {
    const ToolResult sizes = client({"sizes", "qm-share", "team/docs"});
    return sizes.exitCode == 0 &&
           Sizes(OutsideSyncFolder(SortedLines(sizes.output))) == LocalFileSizes(a.folder) &&
           cloudSums() == AgentGroup::FileSums(a.folder);
  };
  auto logs = [&] { return "--- a ---\n" + a.Log() + "\n--- b ---\n" + b.Log(); };
  EXPECT_TRUE(WaitFor(cloudEqual, std::chrono::seconds(240), std::chrono::seconds(1)))
      << cloudSums() << "--- A ---\n"
      << AgentGroup::FileSums(a.folder) << logs();

  const TempFolder seeded;
  WriteSeededFile(seeded / "put/one.bin", 20000, 200);
  WriteSeededFile(seeded / "put/two/three.txt", 17, 201);
  WriteSeededFile(seeded / "put/two/seven.bin", 7 * kMiB + 1, 202);
  ASSERT_EQ(client({"put-tree", "qm-share", "team/docs/from-cloud", seeded / "put"}).exitCode, 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        return AgentGroup::FileSums(a.folder + "/from-cloud") ==
               AgentGroup::FileSums(seeded / "put");
      },
      kChangeDeadline))
      << logs();
  EXPECT_TRUE(WaitFor(cloudEqual, kChangeDeadline, std::chrono::seconds(1)))
      << cloudSums() << "--- A ---\n"
      << AgentGroup::FileSums(a.folder);

  EXPECT_EQ(group.Stop(b), 0) << b.Log();
  ASSERT_TRUE(group.Start(b)) << b.Output();
  ASSERT_TRUE(group.WaitForLog(b, "Found peer ")) << b.Log();
  const int scans = b.Scans();
  EXPECT_TRUE(WaitFor([&] { return b.Scans() >= scans + 2; }, std::chrono::seconds(120)));
  EXPECT_EQ(cloudSums(), AgentGroup::FileSums(a.folder));
  for (const std::string& file : {b.storage + "/sync.dat", b.LogPath(1), b.LogPath(2)}) {
    EXPECT_EQ(ReadFileText(file).find(CloudEndpoints::kEmulatorAccountKey), std::string::npos)
        << file;
  }
}

// Starts A and B, B on the share's folder "docs" with the account's key
// given through its API; extraB is added to B's top-level settings.
void StartAzureFilesPair(AgentGroup& group, AgentGroup::Member& a, AgentGroup::Member& b,
                         const AfDouble& service, const std::string& extraB = "") {
  b.folder = "cloud://af/acct/s/docs";
  group.WriteConfig(a, {kCloudSecret, {"127.0.0.1:" + std::to_string(b.port)}, "", ""});
  group.WriteConfig(b, {kCloudSecret,
                        {"127.0.0.1:" + std::to_string(a.port)},
                        R"(, "client_api_enabled": true)" + extraB,
                        ""});
  const std::string api = "http://127.0.0.1:" + std::to_string(b.port + 200) + "/api";
  b.extraArguments = {"--apiport", std::to_string(b.port + 200)};
  ASSERT_TRUE(group.Start(a)) << a.Output();
  ASSERT_TRUE(group.Start(b)) << b.Output();
  ASSERT_TRUE(WaitFor(
      [&] {
        return !RunTool({"curl", "-s", "--max-time", "30", api + "?method=get_os"}).output.empty();
      },
      std::chrono::seconds(60)));
  const ToolResult given = RunTool({"curl",
                                    "-s",
                                    "--max-time",
                                    "30",
                                    "-G",
                                    api,
                                    "--data-urlencode",
                                    "method=set_cloud_credentials",
                                    "--data-urlencode",
                                    "provider=af",
                                    "--data-urlencode",
                                    "account=acct",
                                    "--data-urlencode",
                                    "container=s",
                                    "--data-urlencode",
                                    std::string("key=") + CloudEndpoints::kEmulatorAccountKey,
                                    "--data-urlencode",
                                    "endpoint=127.0.0.1:" + std::to_string(service.Port()),
                                    "--data-urlencode",
                                    "proto=http"});
  ASSERT_EQ(given.output, R"({"error":0})");
}

// Over Azure Files (our test service, the service's own client library as
// the reference): a folder of files up whole, a file the reference client
// writes into the share down to A, a batch that goes up while the service
// answers 503 to everything for a while ending equal with nothing lost, and the
// same after a restart.
TEST(AgentAzureFilesFolderTest, AzureFilesFolderSyncsBothWays) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  AfDouble service;
  ASSERT_NE(service.Port(), 0);
  service.Control("share", R"({"name": "s"})");
  const std::string url = "http://127.0.0.1:" + std::to_string(service.Port()) + "/acct";
  ReferenceClient sdkClient({"node", SourceDir() + "/tools/azure-files-double/sdk-client.mjs"},
                            {url, "acct", CloudEndpoints::kEmulatorAccountKey});
  auto client = [&](const std::vector<std::string>& arguments) { return sdkClient.Run(arguments); };
  for (int i = 0; i < 15; ++i) WriteSeededFile(a.folder + "/f" + std::to_string(i), 9000, i);
  WriteSeededFile(a.folder + "/empty", 0, 100);
  StartAzureFilesPair(group, a, b, service);
  ASSERT_FALSE(HasFatalFailure());
  auto cloudSums = [&] {
    const TempFolder copy;
    const ToolResult got = client({"get-tree", "s", "docs", copy.Path()});
    return got.exitCode == 0 ? AgentGroup::FileSums(copy.Path()) : "get-tree: " + got.output;
  };
  // Each check downloads every file: once a second.
  auto cloudEqual = [&] { return cloudSums() == AgentGroup::FileSums(a.folder); };
  auto logs = [&] { return "--- a ---\n" + a.Log() + "\n--- b ---\n" + b.Log(); };
  EXPECT_TRUE(WaitFor(cloudEqual, std::chrono::seconds(240), std::chrono::seconds(1)))
      << cloudSums() << "--- A ---\n"
      << AgentGroup::FileSums(a.folder) << logs();

  const TempFolder seeded;
  WriteSeededFile(seeded / "cloud.txt", 20000, 200);
  ASSERT_EQ(client({"write", "s", "docs/cloud.txt", seeded / "cloud.txt"}).exitCode, 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        return RunTool({"sha1sum", a.folder + "/cloud.txt"}).output.substr(0, 40) ==
               RunTool({"sha1sum", seeded / "cloud.txt"}).output.substr(0, 40);
      },
      kChangeDeadline))
      << logs();

  // The service fails everything for a while once B sends the batch (in the
  // share's folder itself, which the reference client reads one level deep).
  for (int i = 0; i < 20; ++i) {
    WriteSeededFile(a.folder + "/failing-" + std::to_string(i), 20000, 300 + i);
  }
  const std::string batch = AgentGroup::FileSums(a.folder);
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& request : service.Requests()) {
          if (request.find("failing") != std::string::npos) return true;
        }
        return false;
      },
      kChangeDeadline))
      << logs();
  service.Control("fail", R"({"method": "", "contains": "", "status": 503, "seconds": )" +
                              std::to_string(kServiceFailure.count()) + "}");
  EXPECT_TRUE(WaitFor(cloudEqual, std::chrono::seconds(240), std::chrono::seconds(1)))
      << cloudSums() << "--- A ---\n"
      << AgentGroup::FileSums(a.folder) << logs();
  EXPECT_EQ(AgentGroup::FileSums(a.folder), batch);
  EXPECT_TRUE(group.WaitForLog(b, "code = 503")) << "B met no failure";

  EXPECT_EQ(group.Stop(b), 0) << b.Log();
  ASSERT_TRUE(group.Start(b)) << b.Output();
  ASSERT_TRUE(group.WaitForLog(b, "Found peer ")) << b.Log();
  const int scans = b.Scans();
  EXPECT_TRUE(WaitFor([&] { return b.Scans() >= scans + 2; }, std::chrono::seconds(120)));
  EXPECT_EQ(cloudSums(), AgentGroup::FileSums(a.folder));
  for (const std::string& file : {b.storage + "/sync.dat", b.LogPath(1), b.LogPath(2)}) {
    EXPECT_EQ(ReadFileText(file).find(CloudEndpoints::kEmulatorAccountKey), std::string::npos)
        << file;
  }
}

// A file whose range writes the service refuses: B's direct download
// creates it (the service's create puts the file's size in zeros there)
// and then fails. What B leaves must not be taken for a local change on
// its next scans, or the zeros would go to A over A's own file. Once the
// refusal is lifted the file arrives whole, and A's copy never changed.
TEST(AgentAzureFilesFolderTest, ARefusedWriteNeverReachesThePeerAsAChange) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  AfDouble service;
  ASSERT_NE(service.Port(), 0);
  service.Share("s");
  service.Fail("PUT", "refused?comp=range", 1, 500, 1000000);
  // Its properties too once the job has created it (the three looks before
  // the create find nothing): what the job could record of the file it left
  // is then nothing, as in an outage of the whole service. The delete passes.
  service.Fail("HEAD", "docs%2Frefused", 4, 500, 1000000);
  WriteSeededFile(a.folder + "/keep", 9000, 1);
  WriteSeededFile(a.folder + "/refused", 20000, 2);
  const std::string refused = ReadFileText(a.folder + "/refused");
  StartAzureFilesPair(group, a, b, service);
  ASSERT_FALSE(HasFatalFailure());
  auto logs = [&] { return "--- a ---\n" + a.Log() + "\n--- b ---\n" + b.Log(); };
  auto refusals = [&] {
    const std::vector<std::string> requests = service.Requests();
    return std::ranges::count_if(requests, [](const std::string& request) {
      return request.find("refused?comp=range") != std::string::npos;
    });
  };
  ASSERT_TRUE(
      WaitFor([&] { return service.FileText("docs/keep") == ReadFileText(a.folder + "/keep"); },
              kChangeDeadline))
      << logs();
  // An attempt refused, and two scans of B after it: each had its chance
  // to take the file left behind for a change.
  ASSERT_TRUE(
      WaitFor([&] { return refusals() >= CloudConnectionDetail::kRefusedTries; }, kChangeDeadline))
      << logs();
  const int scans = b.Scans();
  ASSERT_TRUE(WaitFor([&] { return b.Scans() >= scans + 2; }, kChangeDeadline)) << logs();
  EXPECT_EQ(ReadFileText(a.folder + "/refused"), refused) << logs();

  service.Control("clearfailures");
  EXPECT_TRUE(WaitFor([&] { return service.FileText("docs/refused") == refused; },
                      std::chrono::seconds(240), std::chrono::seconds(1)))
      << logs();
  EXPECT_EQ(ReadFileText(a.folder + "/refused"), refused) << logs();
}

// The outage shapes that left a user's file as zeros: B's direct download
// creates each file (the service's create puts its size in zeros there),
// its range writes and then its delete are refused, so the file stays. Of
// "nothing" the job could not even read the properties afterwards; of
// "zeros" it read them. Whatever B could record, its scans, before and after
// a restart, must never take what it left for a local change (the zeros
// would go to A over A's own file); once the service answers again both
// arrive whole and A's copies never changed.
TEST(AgentAzureFilesFolderTest, AFileLeftByARefusedWriteAndDeleteIsNoChangeBeforeOrAfterARestart) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  AfDouble service;
  ASSERT_NE(service.Port(), 0);
  service.Share("s");
  const std::vector<std::string> shapes = {"nothing", "zeros"};
  std::map<std::string, std::string> written;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const std::string name = "left-" + shapes[i];
    service.Fail("PUT", name + "?comp=range", 1, 500, 1000000);
    service.Fail("DELETE", "docs%2F" + name, 1, 500, 1000000);
    WriteSeededFile(a.folder + "/" + name, 20000, 10 + static_cast<int>(i));
    written[name] = ReadFileText(a.folder + "/" + name);
  }
  // The three looks before the create find nothing; the job's own after its
  // failed write is refused as often as the cloud layer tries it.
  service.Fail("HEAD", "docs%2Fleft-nothing", 4, 500, CloudConnectionDetail::kRefusedTries);
  WriteSeededFile(a.folder + "/keep", 9000, 1);
  StartAzureFilesPair(group, a, b, service);
  ASSERT_FALSE(HasFatalFailure());
  auto logs = [&] { return "--- a ---\n" + a.Log() + "\n--- b ---\n" + b.Log(); };
  auto unchanged = [&] {
    for (const auto& [name, bytes] : written) {
      if (ReadFileText(a.folder + "/" + name) != bytes) return name + " changed on A";
    }
    return std::string();
  };
  ASSERT_TRUE(
      WaitFor([&] { return service.FileText("docs/keep") == ReadFileText(a.folder + "/keep"); },
              kChangeDeadline))
      << logs();
  // Each file left as the store's zeros, then two scans of B with their
  // chance to take them for changes.
  ASSERT_TRUE(WaitFor(
      [&] {
        return std::ranges::all_of(shapes, [&](const std::string& shape) {
          return service.FileText("docs/left-" + shape) == std::string(20000, '\0');
        });
      },
      kChangeDeadline))
      << logs();
  int scans = b.Scans();
  ASSERT_TRUE(WaitFor([&] { return b.Scans() >= scans + 2; }, kChangeDeadline)) << logs();
  EXPECT_EQ(unchanged(), "") << logs();

  EXPECT_EQ(group.Stop(b), 0) << b.Log();
  ASSERT_TRUE(group.Start(b)) << b.Output();
  ASSERT_TRUE(group.WaitForLog(b, "Found peer ")) << b.Log();
  scans = b.Scans();
  ASSERT_TRUE(WaitFor([&] { return b.Scans() >= scans + 2; }, kChangeDeadline)) << logs();
  EXPECT_EQ(unchanged(), "") << logs();

  service.Control("clearfailures");
  for (const auto& entry : written) {
    const std::string& name = entry.first;
    const std::string& bytes = entry.second;
    EXPECT_TRUE(WaitFor([&] { return service.FileText("docs/" + name) == bytes; },
                        std::chrono::seconds(240), std::chrono::seconds(1)))
        << name << logs();
  }
  EXPECT_EQ(unchanged(), "") << logs();
}

// The mark on what a failed download left covers that file only: a user
// who then writes the path on the store (its deletes still refused, so the
// leftover could not go) has written a change, which B takes and sends to A,
// before B restarts or after. Taken for the leftover, the user's file would
// be hidden, then archived by B's next attempt under A's version.
TEST(AgentAzureFilesFolderTest, AUsersWriteOverALeftoverIsSentBeforeOrAfterARestart) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after B restarts" : "before a restart");
    AgentGroup group(QM_AGENT_PROGRAM);
    ASSERT_TRUE(group.Ready());
    AgentGroup::Member& a = group.Add("a");
    AgentGroup::Member& b = group.Add("b");
    AfDouble service;
    ASSERT_NE(service.Port(), 0);
    service.Share("s");
    service.Fail("PUT", "left?comp=range", 1, 500, 1000000);
    service.Fail("DELETE", "docs%2Fleft", 1, 500, 1000000);
    WriteSeededFile(a.folder + "/left", 20000, 21);
    const std::string original = ReadFileText(a.folder + "/left");
    WriteSeededFile(a.folder + "/keep", 9000, 1);
    StartAzureFilesPair(group, a, b, service);
    ASSERT_FALSE(HasFatalFailure());
    auto logs = [&] { return "--- a ---\n" + a.Log() + "\n--- b ---\n" + b.Log(); };
    ASSERT_TRUE(
        WaitFor([&] { return service.FileText("docs/keep") == ReadFileText(a.folder + "/keep"); },
                kChangeDeadline))
        << logs();
    ASSERT_TRUE(WaitFor([&] { return service.FileText("docs/left") == std::string(20000, '\0'); },
                        kChangeDeadline))
        << logs();
    ASSERT_TRUE(group.WaitForLog(b, "docs/left\" is what a failed download left there")) << logs();
    if (restarted) {
      EXPECT_EQ(group.Stop(b), 0) << b.Log();
      ASSERT_TRUE(group.Start(b)) << b.Output();
      ASSERT_TRUE(group.WaitForLog(b, "Found peer ")) << b.Log();
    }
    // The user's write goes through; the store still refuses deletes.
    service.Control("clearfailures");
    service.Fail("DELETE", "docs%2Fleft", 1, 500, 1000000);
    const std::string users = "the user's own text, written on the store over the zeros\n";
    const std::string source = a.folder + "/../users-left";
    ASSERT_TRUE(WriteFileText(source, users));
    std::string output;
    ASSERT_TRUE(service.RunSdk({"write", "s", "docs/left", source}, output)) << output;
    ASSERT_EQ(service.FileText("docs/left"), users);
    EXPECT_TRUE(WaitFor([&] { return ReadFileText(a.folder + "/left") == users; },
                        std::chrono::seconds(240), std::chrono::seconds(1)))
        << logs();
    EXPECT_EQ(service.FileText("docs/left"), users) << logs();
    EXPECT_TRUE(ReadFileText(a.folder + "/left") != original) << "A kept its own version";
  }
}

// A leftover is nobody's version: when A deletes the file whose download
// left it, B removes it from the store as soon as the store lets it, rather
// than keeping it as a local version that no scan would ever send.
TEST(AgentAzureFilesFolderTest, ALeftoverWhoseFileAPeerDeletesGoesFromTheStore) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  AfDouble service;
  ASSERT_NE(service.Port(), 0);
  service.Share("s");
  service.Fail("PUT", "left?comp=range", 1, 500, 1000000);
  service.Fail("DELETE", "docs%2Fleft", 1, 500, 1000000);
  // The job's own look after its failed write refused too: it records
  // nothing of the file it left.
  service.Fail("HEAD", "docs%2Fleft", 4, 500, CloudConnectionDetail::kRefusedTries);
  WriteSeededFile(a.folder + "/left", 20000, 22);
  WriteSeededFile(a.folder + "/keep", 9000, 1);
  StartAzureFilesPair(group, a, b, service);
  ASSERT_FALSE(HasFatalFailure());
  auto logs = [&] { return "--- a ---\n" + a.Log() + "\n--- b ---\n" + b.Log(); };
  ASSERT_TRUE(WaitFor([&] { return service.FileText("docs/left") == std::string(20000, '\0'); },
                      kChangeDeadline))
      << logs();
  ASSERT_TRUE(group.WaitForLog(b, "docs/left\" is what a failed download left there")) << logs();
  ASSERT_TRUE(std::filesystem::remove(a.folder + "/left"));
  ASSERT_TRUE(group.WaitForLog(b, "Local file \"left\" is older than remote")) << logs();
  service.Control("clearfailures");
  EXPECT_TRUE(WaitFor([&] { return service.FileText("docs/left") == "<none>"; },
                      std::chrono::seconds(240), std::chrono::seconds(1)))
      << logs();
  EXPECT_FALSE(std::filesystem::exists(a.folder + "/left")) << logs();
}

// B is killed while its direct download writes a file on the store: the
// create has put the file's size in zeros there, its range write is held by
// the service, and B's entries are saved only once an hour, so the restart
// finds nothing of the attempt but what the attempt stored before its write.
// Taken for a local change, the zeros would go to A over A's own file. Every
// range write is held and then refused and so is every delete, so that the
// leftover stands through B's scans after the restart. Once the service
// answers again B writes A's file whole, and A's copy never changed.
TEST(AgentAzureFilesFolderTest, AKillDuringADownloadsWriteLeavesNoChangeForThePeer) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  AfDouble service;
  ASSERT_NE(service.Port(), 0);
  service.Share("s");
  service.Fail("PUT", "held?comp=range", 1, 500, 1000000);
  service.Fail("DELETE", "docs%2Fheld", 1, 500, 1000000);
  service.Control("gate", R"({"method":"PUT","contains":["held?comp=range"],"count":1000000,)"
                          R"("ms":170000})");
  WriteSeededFile(a.folder + "/keep", 9000, 1);
  StartAzureFilesPair(group, a, b, service,
                      R"(, "db_save_interval": 3600, "reset_file_error_interval": 10)");
  ASSERT_FALSE(HasFatalFailure());
  auto logs = [&] { return "--- a ---\n" + a.Log() + "\n--- b ---\n" + b.Log(); };
  ASSERT_TRUE(
      WaitFor([&] { return service.FileText("docs/keep") == ReadFileText(a.folder + "/keep"); },
              kChangeDeadline))
      << logs();
  WriteSeededFile(a.folder + "/held", 20000, 31);
  const std::string held = ReadFileText(a.folder + "/held");
  auto unchanged = [&] { return ReadFileText(a.folder + "/held") == held; };
  auto heldWrites = [&] {
    const std::string gates = service.Control("gates");
    const std::string key = "\"arrived\": ";
    const size_t at = gates.find(key);
    return at == std::string::npos ? 0 : atoi(gates.c_str() + at + key.size());
  };
  ASSERT_TRUE(WaitFor([&] { return heldWrites() >= 1 || !unchanged(); }, kChangeDeadline))
      << service.Control("gates") << logs();
  ASSERT_TRUE(unchanged()) << "A's file is now " << RunTool({"sha1sum", a.folder + "/held"}).output
                           << logs();
  ASSERT_EQ(service.FileText("docs/held"), std::string(20000, '\0'));
  ASSERT_TRUE(group.Kill(b));
  ASSERT_TRUE(group.Start(b)) << b.Output();
  ASSERT_TRUE(group.WaitForLog(b, "Found peer ")) << b.Log();
  const int scans = b.Scans();
  // Taken for a change, the leftover reaches A a little after B's scans.
  ASSERT_TRUE(WaitFor([&] { return b.Scans() >= scans + 2; }, kChangeDeadline)) << logs();
  EXPECT_TRUE(group.WaitForLog(b, "docs/held\" is what a failed download left there")) << logs();
  // What the restart read back of the attempt is whole: no stored record
  // of it is refused as broken.
  for (const std::string broken : {"assert failed", "failed to construct entry"}) {
    EXPECT_EQ(b.Log().find(broken), std::string::npos) << broken;
  }
  ASSERT_TRUE(unchanged()) << "A's file is now " << RunTool({"sha1sum", a.folder + "/held"}).output
                           << logs();

  service.Control("clearfailures");
  service.Control("opengates");
  EXPECT_TRUE(WaitFor([&] { return service.FileText("docs/held") == held; },
                      std::chrono::seconds(240), std::chrono::seconds(1)))
      << logs();
  EXPECT_TRUE(unchanged()) << logs();
}

// Over OneDrive (our Graph test service, its store and request log as the
// reference): B gets its credentials without a token through the API and
// takes the token from the service's https route named in its
// "od_login_server", trusting the test CA; A's tree goes up (whole PUTs and
// upload sessions at, below and above the smallest part), a tree put into
// the store comes down to A, changes on either side reach the other, a
// rename on A is a move in the drive (a PATCH and no upload), a restart of B
// uploads nothing, and B's log and sync.dat hold no secret, no token and no
// capability query of an upload or download URL. Downloads on a drive that
// renames are written under a temporary name and moved into place.
TEST(AgentOneDriveFolderTest, OneDriveFolderSyncsBothWays) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  GraphDouble graph;
  ASSERT_NE(graph.HttpPort(), 0);
  const std::string prefix = "team/docs";
  b.folder = "cloud://od/t1/Finance/Documents/" + prefix;
  group.WriteConfig(a, {kCloudSecret, {"127.0.0.1:" + std::to_string(b.port)}, "", ""});
  group.WriteConfig(b, {kCloudSecret,
                        {"127.0.0.1:" + std::to_string(a.port)},
                        R"(, "client_api_enabled": true)",
                        ""});
  ASSERT_EQ(RunTool({"mkdir", "-p", b.storage}).exitCode, 0);
  ASSERT_TRUE(
      WriteFileText(b.storage + "/debug.txt",
                    R"({"log_mask":"FFFFFFFF","od_login_server":")" + graph.LoginServer() + "\"}"));
  // The masks come from debug.txt too: with the group's mask variable set,
  // the agent would read the file's "od_login_server" only at its first
  // watch of the file, after its first token requests.
  b.launcher = TrustedTestCa::WithCaBundle(graph.CaPath(), {"env", "-u", "QUORVEX_SYNC_DEBUG_LOG"});
  const std::string api = "http://127.0.0.1:" + std::to_string(b.port + 200) + "/api";
  b.extraArguments = {"--apiport", std::to_string(b.port + 200)};

  const std::vector<std::pair<std::string, uint64_t>> files = {
      {"empty", 0},
      {"one", 1},
      {"parts/below.bin", 5 * kMiB - 1},
      {"parts/at.bin", 5 * kMiB},
      {"parts/above.bin", 5 * kMiB + 1},
      {"a/b/c/d/e/deep.txt", 100},
      {"Gr\xC3\xBC\xC3\x9F"
       "e/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB 1.txt",
       12},
  };
  uint32_t seed = 5000;
  for (const auto& [name, size] : files) WriteSeededFile(a.folder + "/" + name, size, seed++);
  const int smallCount = CloudFullSizes() ? 2000 : 200;
  for (int i = 0; i < smallCount; ++i) {
    WriteSeededFile(a.folder + "/many/f" + std::to_string(i), 10000, 6000 + i);
  }
  ASSERT_EQ(RunTool({"mkdir", "-p", a.folder + "/empty folder"}).exitCode, 0);

  ASSERT_TRUE(group.Start(a)) << a.Output();
  ASSERT_TRUE(group.Start(b)) << b.Output();
  ASSERT_TRUE(WaitFor(
      [&] {
        return !RunTool({"curl", "-s", "--max-time", "30", api + "?method=get_os"}).output.empty();
      },
      std::chrono::seconds(60)))
      << b.Output();
  const ToolResult given =
      RunTool({"curl",
               "-s",
               "--max-time",
               "30",
               "-G",
               api,
               "--data-urlencode",
               "method=set_cloud_credentials",
               "--data-urlencode",
               "provider=od",
               "--data-urlencode",
               "tenantId=t1",
               "--data-urlencode",
               "clientId=c",
               "--data-urlencode",
               "clientSecret=s3cret",
               "--data-urlencode",
               "rootName=Finance",
               "--data-urlencode",
               "driveName=Documents",
               "--data-urlencode",
               "endpoint=127.0.0.1:" + std::to_string(graph.HttpPort()) + "/v1.0",
               "--data-urlencode",
               "proto=http"});
  ASSERT_EQ(given.output, R"({"error":0})");
  auto logs = [&] { return "--- a ---\n" + a.Log() + "\n--- b ---\n" + b.Log(); };
  std::string difference;
  auto equal = [&] {
    const Listing local = LocalFiles(a.folder);
    const Listing cloud = Files(GraphFiles(graph.ControlPort(), prefix));
    if (local == cloud) return true;
    difference = "A:\n" + Lines(local) + "--- cloud ---\n" + Lines(cloud);
    return false;
  };
  // Names and sizes first, then the sums of both trees; each check starts
  // the reference: once a second.
  auto sizedEqual = [&] {
    const Listing local = LocalFileSizes(a.folder);
    const Listing cloud = Sizes(GraphFileSizes(graph.ControlPort(), prefix));
    if (local == cloud) return equal();
    difference = "A:\n" + Lines(local) + "--- cloud ---\n" + Lines(cloud);
    return false;
  };
  EXPECT_TRUE(WaitFor(sizedEqual, std::chrono::seconds(300), std::chrono::seconds(1)))
      << difference << logs();
  EXPECT_NE(GraphFiles(graph.ControlPort(), prefix).count("dir ./empty folder/"), 0u);
  EXPECT_FALSE(graph.Requests("/oauth2/v2.0/token").empty());
  EXPECT_FALSE(graph.Requests("createUploadSession").empty());
  EXPECT_TRUE(group.WaitForLog(b, "OD_CREDS[t1/Finance/Documents]: new token issued"));

  // Put into the drive by the reference, down to A.
  const TempFolder seeded;
  WriteSeededFile(seeded / "one.bin", 30000, 7000);
  WriteSeededFile(seeded / "three.txt", 17, 7001);
  WriteSeededFile(seeded / "seven.bin", 7 * kMiB + 3, 7002);
  graph.Put(prefix + "/from-cloud/one.bin", ReadFileText(seeded / "one.bin"));
  graph.Put(prefix + "/from-cloud/two/three.txt", ReadFileText(seeded / "three.txt"));
  graph.Put(prefix + "/from-cloud/two/seven.bin", ReadFileText(seeded / "seven.bin"));
  const std::string one = FileSha1(seeded / "one.bin");
  const std::string three = FileSha1(seeded / "three.txt");
  const std::string seven = FileSha1(seeded / "seven.bin");
  EXPECT_TRUE(WaitFor(
      [&] {
        return FileSha1(a.folder + "/from-cloud/one.bin") == one &&
               FileSha1(a.folder + "/from-cloud/two/three.txt") == three &&
               FileSha1(a.folder + "/from-cloud/two/seven.bin") == seven;
      },
      kChangeDeadline))
      << logs();
  EXPECT_TRUE(WaitFor(sizedEqual, kChangeDeadline, std::chrono::seconds(1)))
      << difference << logs();
  EXPECT_TRUE(group.WaitForLog(a, "up_diff:0 down_diff:0", std::chrono::seconds(90))) << logs();
  EXPECT_TRUE(group.WaitForLog(b, "up_diff:0 down_diff:0", std::chrono::seconds(90))) << logs();

  // Changes on A.
  WriteSeededFile(a.folder + "/new.txt", 4000, 7100);
  OverwriteSeeded(a.folder + "/parts/above.bin", 2 * kMiB, kMiB, 7101);
  ASSERT_EQ(unlink((a.folder + "/one").c_str()), 0);
  WriteSeededFile(a.folder + "/made/inside.txt", 99, 7102);
  ASSERT_EQ(RunTool({"rm", "-rf", a.folder + "/many"}).exitCode, 0);
  EXPECT_TRUE(WaitFor(sizedEqual, kChangeDeadline, std::chrono::seconds(1)))
      << difference << logs();

  // A rename on A is a move in the drive: no byte of the files goes up.
  graph.ClearLog();
  ASSERT_EQ(
      rename((a.folder + "/parts/below.bin").c_str(), (a.folder + "/parts/renamed.bin").c_str()),
      0);
  ASSERT_EQ(rename((a.folder + "/a/b").c_str(), (a.folder + "/a/bee").c_str()), 0);
  EXPECT_TRUE(WaitFor(sizedEqual, kChangeDeadline, std::chrono::seconds(1)))
      << difference << logs();
  // B's own records under ".sync" are no file data.
  auto uploads = [&] {
    std::vector<std::string> sent;
    for (const std::string& request : graph.Requests(prefix)) {
      if (request.find("/.sync/") != std::string::npos) continue;
      if ((request.rfind("PUT ", 0) == 0 && request.find("/content") != std::string::npos) ||
          request.find("createUploadSession") != std::string::npos) {
        sent.push_back(request);
      }
    }
    return sent;
  };
  std::vector<std::string> patches;
  for (const std::string& request : graph.Requests(prefix)) {
    if (request.rfind("PATCH ", 0) == 0) patches.push_back(request);
  }
  EXPECT_FALSE(patches.empty());
  EXPECT_EQ(uploads(), std::vector<std::string>{});
  EXPECT_TRUE(graph.Requests("/up/").empty());

  // Changes in the drive through Graph itself.
  for (const char* gone : {"/new.txt", "/from-cloud/two"}) EXPECT_TRUE(graph.Delete(prefix + gone));
  WriteSeededFile(seeded / "cloud-new.txt", 700, 7200);
  graph.Put(prefix + "/cloud-new.txt", ReadFileText(seeded / "cloud-new.txt"));
  EXPECT_TRUE(WaitFor(
      [&] {
        return access((a.folder + "/new.txt").c_str(), F_OK) != 0 &&
               access((a.folder + "/from-cloud/two/three.txt").c_str(), F_OK) != 0 &&
               FileSha1(a.folder + "/cloud-new.txt") == FileSha1(seeded / "cloud-new.txt");
      },
      kChangeDeadline))
      << logs();
  EXPECT_TRUE(WaitFor(sizedEqual, kChangeDeadline, std::chrono::seconds(1)))
      << difference << logs();
  EXPECT_NE(AgentGroup::ArchiveSums(a.folder).find(FileSha1(seeded / "three.txt")),
            std::string::npos);

  // A restart reads the credentials from sync.dat and uploads nothing.
  EXPECT_EQ(group.Stop(b), 0) << b.Log();
  graph.ClearLog();
  ASSERT_TRUE(group.Start(b)) << b.Output();
  ASSERT_TRUE(group.WaitForLog(b, "Found peer ")) << b.Log();
  const int scans = b.Scans();
  EXPECT_TRUE(WaitFor([&] { return b.Scans() >= scans + 2; }, std::chrono::seconds(120)))
      << b.Log();
  EXPECT_EQ(uploads(), std::vector<std::string>{});
  EXPECT_TRUE(graph.Requests("/up/").empty());
  EXPECT_TRUE(equal()) << difference;

  // Neither the client secret, a token the service issued (its tokens start
  // "tok-") nor a pre-authenticated URL's capability query.
  for (const std::string& file : {b.storage + "/sync.dat", b.LogPath(1), b.LogPath(2)}) {
    const std::string text = ReadFileText(file);
    EXPECT_FALSE(text.empty()) << file;
    for (const char* secret : {"s3cret", "tok-", "tempauth"}) {
      const size_t at = text.find(secret);
      EXPECT_EQ(at, std::string::npos)
          << secret << " in " << file << ": "
          << text.substr(at == std::string::npos || at < 300 ? 0 : at - 300, 600);
    }
  }
}

}  // namespace
