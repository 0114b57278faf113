#include "crypto/HTTPSEncryptHandler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/SyncError.h"
#include "crypto/CryptoFactory.h"
#include "support/EncryptHandlerTestEnd.h"
#include "support/LogCapture.h"
#include "support/OpenSslServer.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"

namespace {

// One end of a connection, noting what had come up when the handshake
// ended.
class TestEnd : public EncryptHandlerTestEnd {
 public:
  explicit TestEnd(std::unique_ptr<HTTPSEncryptHandler> handler)
      : EncryptHandlerTestEnd(std::move(handler)) {}

  HTTPSEncryptHandler& Handler() { return static_cast<HTTPSEncryptHandler&>(BaseHandler()); }
  const std::string& ReceivedAtHandshake() const { return receivedAtHandshake_; }

 private:
  void OnReady() override { receivedAtHandshake_ = Received(); }

  std::string receivedAtHandshake_;
};

// Carries one round of bytes each way; false when nothing moved.
bool Step(TestEnd& client, TestEnd& server) {
  const std::string up = client.TakeOutput();
  const std::string down = server.TakeOutput();
  if (!up.empty()) server.Arrive(up);
  if (!down.empty()) client.Arrive(down);
  return !up.empty() || !down.empty();
}

void Pump(TestEnd& client, TestEnd& server) {
  for (int round = 0; round < 100; ++round) {
    if (!Step(client, server)) return;
  }
  ADD_FAILURE() << "the connection never went quiet";
}

std::string Pattern(size_t length) {
  std::string text(length, '\0');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(i * 7 + i / 251);
  return text;
}

// Sends all of bytes on a socket; false when the peer is gone (which a test
// of a refused handshake expects, so it raises no SIGPIPE).
bool SendAll(int connection, const std::string& bytes) {
  return bytes.empty() || send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(bytes.size());
}

// A CA, a server certificate it issued for localhost, and a CA that issued
// nothing; the standard CA locations point at one of the two CAs.
class HTTPSEncryptHandlerTest : public ::testing::Test {
 protected:
  HTTPSEncryptHandlerTest() : tool_(folder_.Path()) {
    tool_.MakeKey("ca");
    tool_.MakeSelfSigned("ca", "/CN=Test CA", "ca");
    tool_.MakeKey("other");
    tool_.MakeSelfSigned("other", "/CN=Other CA", "other");
    tool_.MakeIssued("server", "/CN=localhost", "ca", false, "localhost");
    Trust("ca.crt");
  }
  ~HTTPSEncryptHandlerTest() override { SetTrustedCaLocations({}); }

  void Trust(const std::string& name) {
    trustedPath_ = tool_.Path(name);
    trusted_[0] = {trustedPath_.c_str(), false};
    SetTrustedCaLocations(trusted_);
  }

  std::unique_ptr<HTTPSEncryptHandler> ConfiguredServer() {
    return HTTPSEncryptHandler::CreateServer(tool_.Path("server.crt"), tool_.Path("server.key"));
  }

  TempFolder folder_;
  TestCertificates tool_;
  std::string trustedPath_;
  TrustedCaLocation trusted_[1] = {};
  LogCapture capture_;
};

TEST_F(HTTPSEncryptHandlerTest, VerifiedHandshakeCarriesDataBothWays) {
  TestEnd client(HTTPSEncryptHandler::CreateClient("localhost", false));
  TestEnd server(ConfiguredServer());
  EXPECT_STREQ(client.Handler().Name(), "HTTPS");
  EXPECT_TRUE(server.Handler().ReadyForOutput());
  EXPECT_EQ(server.Handler().CreateDirect(&server), nullptr);

  client.Arrive(nullptr, 0);
  while (!client.Ready() && Step(client, server)) {
  }
  ASSERT_TRUE(client.Ready());
  ASSERT_FALSE(server.Ready());
  // Sent before the server has read the client's last handshake message, so
  // the two arrive together and the data comes up with the handshake.
  ASSERT_TRUE(client.Handler().Encrypt("GET / HTTP/1.1\r\n\r\n", 18, &client));
  Pump(client, server);
  ASSERT_TRUE(server.Ready());
  EXPECT_EQ(server.ReceivedAtHandshake(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(server.TakeReceived(), "GET / HTTP/1.1\r\n\r\n");

  // More than one staging buffer's worth in one block each way.
  const std::string large = Pattern(HTTPSEncryptHandler::kBufferSize * 2 + 12345);
  ASSERT_TRUE(server.Handler().Encrypt(large.data(), large.size(), &server));
  ASSERT_TRUE(client.Handler().Encrypt(large.data(), 1000, &client));
  Pump(client, server);
  EXPECT_EQ(client.TakeReceived(), large);
  EXPECT_EQ(server.TakeReceived(), large.substr(0, 1000));

  // A finished handshake takes no more bytes.
  ByteVector input("abc", 3);
  EXPECT_TRUE(server.Handler().Process(input, &server, false));
  EXPECT_EQ(input.size(), 3u);
  EXPECT_EQ(client.Failures() + server.Failures(), 0);
  EXPECT_EQ(client.Handler().GetError().code, SE_NO_ERROR);
}

TEST_F(HTTPSEncryptHandlerTest, VerificationDecidesTheHandshake) {
  struct Case {
    const char* name;
    bool defaultCertificate;
    const char* trusted;
    const char* host;
    bool skipVerification;
    bool completes;
  };
  const Case cases[] = {
      {"trusted chain", false, "ca.crt", "localhost", false, true},
      {"another host", false, "ca.crt", "otherhost.example", false, false},
      {"untrusted CA", false, "other.crt", "localhost", false, false},
      {"self-signed default", true, "ca.crt", "localhost", false, false},
      {"verification off", true, "ca.crt", "localhost", true, true},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    capture_.Clear();
    Trust(testCase.trusted);
    TestEnd client(HTTPSEncryptHandler::CreateClient(testCase.host, testCase.skipVerification));
    TestEnd server(testCase.defaultCertificate ? HTTPSEncryptHandler::CreateServer("", "")
                                               : ConfiguredServer());
    client.Arrive(nullptr, 0);
    Pump(client, server);
    EXPECT_EQ(capture_.Contains("HTTPS: peer verification switched off for connection [" +
                                std::string(testCase.host) + "]"),
              testCase.skipVerification);
    if (testCase.completes) {
      EXPECT_TRUE(client.Ready());
      EXPECT_TRUE(server.Ready());
      ASSERT_TRUE(server.Handler().Encrypt("pong", 4, &server));
      Pump(client, server);
      EXPECT_EQ(client.TakeReceived(), "pong");
      continue;
    }
    EXPECT_FALSE(client.Ready());
    EXPECT_EQ(client.Failures(), 1);
    EXPECT_EQ(client.ErrorCode(), SE_ENC_PEER_VERIFY_ERROR);
    EXPECT_TRUE(capture_.Contains("HTTPS: connection [" + std::string(testCase.host) +
                                  "] has been aborted - code: "));
    EXPECT_TRUE(capture_.Contains("reason: \"certificate verify failed\""));
    // The server hears of it through the client's alert.
    EXPECT_EQ(server.Failures(), 1);
    EXPECT_TRUE(capture_.Contains("HTTPS: connection [server] has been aborted"));
    // Nothing is left on the thread's error queue for the next connection.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// Connections share the server's context while its files stay as they are,
// and take the new certificate once they change, without a restart; the
// trusted CA certificates load once for them all.
TEST_F(HTTPSEncryptHandlerTest, ConnectionsShareTheContextUntilItsFilesChange) {
  const auto handshake = [&] {
    TestEnd client(HTTPSEncryptHandler::CreateClient("localhost", false));
    TestEnd server(ConfiguredServer());
    client.Arrive(nullptr, 0);
    Pump(client, server);
    return client.Ready() && server.Ready();
  };
  capture_.Clear();
  for (int connection = 0; connection < 3; ++connection) EXPECT_TRUE(handshake()) << connection;
  // Once for the server's context, once for the client's.
  EXPECT_EQ(capture_.CountContaining("OpenSSL: Loaded X509 trusted CA from"), 2u);
  // Issued by a CA the client does not trust: refused from then on.
  tool_.MakeIssued("server", "/CN=localhost", "other", false, "localhost");
  EXPECT_FALSE(handshake());
  // And trusted again once the client's CA file names that CA.
  Trust("other.crt");
  EXPECT_TRUE(handshake());
}

// A client given its own CA location verifies against that alone, whatever
// the standard locations hold.
TEST_F(HTTPSEncryptHandlerTest, AGivenCaLocationReplacesTheStandardOnes) {
  struct Case {
    const char* standard;
    const char* given;
    bool completes;
  };
  const Case cases[] = {
      {"other.crt", "ca.crt", true},
      {"ca.crt", "other.crt", false},
      {"ca.crt", "missing.crt", false},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.given);
    Trust(testCase.standard);
    TestEnd client(
        HTTPSEncryptHandler::CreateClient("localhost", false, tool_.Path(testCase.given)));
    TestEnd server(ConfiguredServer());
    client.Arrive(nullptr, 0);
    Pump(client, server);
    EXPECT_EQ(client.Ready(), testCase.completes);
    if (!testCase.completes) {
      EXPECT_EQ(client.ErrorCode(), SE_ENC_PEER_VERIFY_ERROR);
    }
    ERR_clear_error();
  }
}

TEST_F(HTTPSEncryptHandlerTest, ExpiredCertificateIsAPeerVerifyErrorOnBothSides) {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  // Valid from five days ago until yesterday.
  ASSERT_TRUE(GenerateSelfSignedCertificate(2048, 77, -1, &certificate, &key));
  BIO* out = BIO_new_file(tool_.Path("expired.crt").c_str(), "w");
  PEM_write_bio_X509(out, certificate);
  BIO_free(out);
  out = BIO_new_file(tool_.Path("expired.key").c_str(), "w");
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(out);
  X509_free(certificate);
  EVP_PKEY_free(key);
  Trust("expired.crt");

  // The default subject's common name is the host the client asks for.
  TestEnd client(HTTPSEncryptHandler::CreateClient("Quorvex Marlund Agent", false));
  TestEnd server(
      HTTPSEncryptHandler::CreateServer(tool_.Path("expired.crt"), tool_.Path("expired.key")));
  client.Arrive(nullptr, 0);
  Pump(client, server);
  EXPECT_EQ(client.ErrorCode(), SE_ENC_PEER_VERIFY_ERROR);
  EXPECT_EQ(server.ErrorCode(), SE_ENC_PEER_VERIFY_ERROR);
  EXPECT_TRUE(capture_.Contains("reason: \"sslv3 alert certificate expired\""));
}

TEST_F(HTTPSEncryptHandlerTest, UnusableServerFilesStopTheHandshake) {
  tool_.OpenSsl(
      {"pkey", "-in", "server.key", "-aes256", "-passout", "pass:secret", "-out", "encrypted.key"});
  const std::string certificate = tool_.Path("server.crt");
  const std::string key = tool_.Path("server.key");
  struct Case {
    std::string certificateFile;
    std::string keyFile;
    std::string firstLine;
  };
  const Case cases[] = {
      {certificate, "", "HTTPS: ssl_certificate or ssl_private_key not set"},
      {"", key, "HTTPS: ssl_certificate or ssl_private_key not set"},
      {tool_.Path("missing.crt"), key, "HTTPS: failed to load certificate from file"},
      {key, key, "HTTPS: failed to load certificate from file"},
      // A key that is not the certificate's.
      {certificate, tool_.Path("other.key"), "HTTPS: failed to load private key from file"},
      // Nobody is asked for a passphrase.
      {certificate, tool_.Path("encrypted.key"), "HTTPS: failed to load private key from file"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.certificateFile + " " + testCase.keyFile);
    capture_.Clear();
    // The files are read once for every connection while they stay as
    // they are, and said once to be unusable.
    for (int connection = 0; connection < 2; ++connection) {
      TestEnd server(HTTPSEncryptHandler::CreateServer(testCase.certificateFile, testCase.keyFile));
      ByteVector input;
      EXPECT_FALSE(server.Handler().Process(input, &server, false));
      EXPECT_TRUE(server.TakeOutput().empty());
    }
    std::vector<std::string> lines = capture_.Lines();
    // The trusted CA certificates' line of the context comes first.
    if (!lines.empty() && lines[0].rfind("OpenSSL: Loaded X509 trusted CA", 0) == 0) {
      lines.erase(lines.begin());
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{testCase.firstLine, "HTTPS: failed to load certificate"}));
  }
}

TEST_F(HTTPSEncryptHandlerTest, PlainHttpRequestFailsTheServerOnce) {
  TestEnd server(ConfiguredServer());
  server.Arrive(std::string("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_FALSE(server.Ready());
  EXPECT_EQ(server.Failures(), 1);
  EXPECT_EQ(server.ErrorCode(), SE_ENC_UNKNOWN_ERROR);
  EXPECT_EQ(server.Handler().GetError().ToString(), "SE_ENC_UNKNOWN_ERROR EncryptHandler error: ");
  EXPECT_TRUE(capture_.Contains("HTTPS: connection [server] has been aborted - code: "));
  EXPECT_EQ(ERR_peek_error(), 0u);

  // A failed handler leaves later bytes alone.
  ByteVector input("more", 4);
  EXPECT_FALSE(server.Handler().Process(input, &server, false));
  EXPECT_EQ(input.size(), 4u);
  EXPECT_EQ(server.Failures(), 1);
}

// Our client side against a real `openssl s_server` on loopback that serves
// the certificate issued for localhost and answers a request with its status
// page.
class OpenSslServerTest : public HTTPSEncryptHandlerTest {
 protected:
  OpenSslServerTest()
      : server_(folder_.Path(), "server",
                {"-cert", tool_.Path("server.crt"), "-key", tool_.Path("server.key"), "-www"}) {}

  // Connects the client to the server and asks for "/" once the handshake is
  // done; carries bytes until the page has come whole, the server closes,
  // the client fails or a deadline passes. Returns the reply.
  std::string Fetch(TestEnd& client) {
    const int connection = server_.Connect();
    if (connection < 0) return "";
    const auto send = [&] { SendAll(connection, client.TakeOutput()); };
    client.Arrive(nullptr, 0);
    send();
    std::string reply;
    bool requested = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (client.Failures() == 0 && reply.find("</HTML>") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      if (client.Ready() && !requested) {
        EXPECT_TRUE(client.Handler().Encrypt("GET / HTTP/1.0\r\n\r\n", 18, &client));
        send();
        requested = true;
      }
      pollfd readable = {connection, POLLIN, 0};
      if (poll(&readable, 1, 1000) != 1) continue;
      char bytes[16384];
      const ssize_t count = read(connection, bytes, sizeof(bytes));
      if (count <= 0) break;
      client.Arrive(bytes, static_cast<size_t>(count));
      reply += client.TakeReceived();
      send();
    }
    close(connection);
    return reply;
  }

  OpenSslServer server_;
};

TEST_F(OpenSslServerTest, TheClientVerifiesTheServersCertificate) {
  {
    SCOPED_TRACE("trusted");
    TestEnd client(HTTPSEncryptHandler::CreateClient("localhost", false));
    const std::string reply = Fetch(client);
    EXPECT_TRUE(client.Ready());
    // The server's close_notify after its reply ends the stream as a close
    // does; it may come in the same read as the reply's end.
    if (client.Failures() != 0) {
      EXPECT_EQ(client.Failures(), 1);
      EXPECT_EQ(client.Handler().GetError().code, SE_CONNECTION_EOF);
    }
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 ok\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("</HTML>"), std::string::npos) << reply;
  }
  {
    SCOPED_TRACE("untrusted");
    Trust("other.crt");
    capture_.Clear();
    TestEnd client(HTTPSEncryptHandler::CreateClient("localhost", false));
    EXPECT_EQ(Fetch(client), "");
    EXPECT_FALSE(client.Ready());
    EXPECT_EQ(client.Failures(), 1);
    EXPECT_EQ(client.ErrorCode(), SE_ENC_PEER_VERIFY_ERROR);
    EXPECT_TRUE(capture_.Contains("HTTPS: connection [localhost] has been aborted - code: "));
    EXPECT_TRUE(capture_.Contains("reason: \"certificate verify failed\""));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// The certificate's serial number; 0 when it is negative or does not fit 64
// bits, which no certificate of ours may have.
int64_t SerialNumberOf(const X509* certificate) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  int64_t value = 0;
  if (ASN1_STRING_type(serial) != V_ASN1_INTEGER || ASN1_INTEGER_get_int64(&value, serial) != 1) {
    return 0;
  }
  return value;
}

// Four random bytes read as a signed number are negative half of the time; a
// negative or zero serial number makes strict clients refuse the certificate.
TEST(GenerateSelfSignedCertificateTest, DefaultSerialNumbersArePositive) {
  constexpr int kCertificates = 200;
  int64_t highest = 0;
  for (int i = 0; i < kCertificates; ++i) {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    // A small key: only the serial number is looked at.
    ASSERT_TRUE(
        GenerateSelfSignedCertificate(512, NewCertificateSerialNumber(), 1, &certificate, &key));
    const int64_t serial = SerialNumberOf(certificate);
    EXPECT_GT(serial, 0) << i;
    EXPECT_LE(serial, INT32_MAX) << i;
    highest = std::max(highest, serial);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  // All 31 bits stay random: with 200 draws, none reaching 2^30 has odds of
  // 2^-200.
  EXPECT_GE(highest, int64_t{1} << 30);
}

TEST(GenerateSelfSignedCertificateTest, NeedsPlacesForBothOutputsAndAKeySize) {
  LogCapture capture;
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  EXPECT_FALSE(GenerateSelfSignedCertificate(2048, 1, 365, nullptr, &key));
  EXPECT_FALSE(GenerateSelfSignedCertificate(2048, 1, 365, &certificate, nullptr));
  EXPECT_TRUE(capture.Contains("assert failed"));
  EXPECT_FALSE(GenerateSelfSignedCertificate(0, 1, 365, &certificate, &key));
  EXPECT_EQ(certificate, nullptr);
  EXPECT_EQ(key, nullptr);
}

// When the process started: the default certificate is made after it.
const time_t kProgramStart = time(nullptr);

// A time printed by `openssl x509` ("Mar  1 12:00:00 2025 GMT"); -1 when the
// text is not one.
time_t ParseOpenSslTime(const std::string& text) {
  tm fields = {};
  const char* end = strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &fields);
  return end != nullptr && *end == '\0' ? timegm(&fields) : -1;
}

// Serves one connection of a real TLS client (`openssl s_client`, `curl`) on
// loopback through a server handler, then closes it.
class OpenSslClientTest : public ::testing::Test {
 protected:
  OpenSslClientTest() : tool_(folder_.Path()) {}

  // Runs the shell command with PORT replaced by the listening port and
  // serves its connection: answer is given the plaintext received so far and
  // returns the reply once the request is whole ("" until then). Returns the
  // command's output; received holds the request that was answered, or ""
  // when none was.
  std::string ServeClient(std::unique_ptr<HTTPSEncryptHandler> handler, std::string command,
                          const std::function<std::string(const std::string&)>& answer,
                          std::string* received) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    const std::string output = tool_.Path("client.out");
    command.replace(command.find("PORT"), 4, port);
    std::thread client([&] { RunProgramToFile({"sh", "-c", command + " 2>&1"}, output); });
    pollfd waiting = {listener, POLLIN, 0};
    const int connection =
        poll(&waiting, 1, 60000) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    EXPECT_GE(connection, 0);
    TestEnd server(std::move(handler));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string request;
    bool answered = false;
    while (connection >= 0 && !answered && std::chrono::steady_clock::now() < deadline) {
      pollfd readable = {connection, POLLIN, 0};
      if (poll(&readable, 1, 1000) != 1) continue;
      char bytes[16384];
      const ssize_t count = read(connection, bytes, sizeof(bytes));
      if (count <= 0) break;
      server.Arrive(bytes, static_cast<size_t>(count));
      if (server.Ready()) {
        request += server.TakeReceived();
        const std::string reply = answer(request);
        if (!reply.empty()) {
          server.Handler().Encrypt(reply.data(), reply.size(), &server);
          answered = true;
        }
      }
      if (!SendAll(connection, server.TakeOutput())) break;
    }
    if (connection >= 0) close(connection);
    close(listener);
    client.join();
    *received = answered ? request : "";
    return ReadFileText(output);
  }

  // `openssl s_client` with the options sends "ping" and gets "pong".
  std::string Serve(std::unique_ptr<HTTPSEncryptHandler> handler, const std::string& options,
                    std::string* received) {
    return ServeClient(
        std::move(handler),
        "printf 'ping\\n' | openssl s_client -connect 127.0.0.1:PORT -servername localhost "
        "-showcerts -ign_eof " +
            options,
        [](const std::string& request) { return request == "ping\n" ? "pong\n" : ""; }, received);
  }

  // The first certificate that the client printed.
  static std::string FirstCertificate(const std::string& output) {
    const size_t begin = output.find("-----BEGIN CERTIFICATE-----");
    const std::string end = "-----END CERTIFICATE-----";
    const size_t stop = output.find(end, begin);
    if (begin == std::string::npos || stop == std::string::npos) return "";
    return output.substr(begin, stop + end.size() - begin) + "\n";
  }

  TempFolder folder_;
  TestCertificates tool_;
};

TEST_F(OpenSslClientTest, DefaultCertificateIsMadeOnceAndKeptForTheProcess) {
  std::string received;
  const std::string first = Serve(HTTPSEncryptHandler::CreateServer("", ""), "", &received);
  EXPECT_EQ(received, "ping\n");
  EXPECT_NE(first.find("pong"), std::string::npos) << first;
  const std::string second = Serve(HTTPSEncryptHandler::CreateServer("", ""), "", &received);
  const std::string pem = FirstCertificate(first);
  ASSERT_FALSE(pem.empty()) << first;
  EXPECT_EQ(FirstCertificate(second), pem);

  folder_.Write("default.crt", pem);
  const std::string text = tool_.OpenSsl({"x509", "-in", "default.crt", "-noout", "-text"});
  for (const char* expected : {
           "Version: 3 (0x2)",
           "Signature Algorithm: sha256WithRSAEncryption",
           "Issuer: C = US, ST = CA, L = Sacramento, O = Varomilent, OU = Quorvex Marlund Agent, "
           "CN = Quorvex Marlund Agent",
           "Subject: C = US, ST = CA, L = Sacramento, O = Varomilent, OU = Quorvex Marlund Agent, "
           "CN = Quorvex Marlund Agent",
           "Public-Key: (2048 bit)",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // Valid from 5 days before it was made (in this process, before now) for
  // 370 days.
  const time_t now = time(nullptr);
  const std::string startDate =
      tool_.OpenSsl({"x509", "-in", "default.crt", "-noout", "-startdate"});
  const std::string endDate = tool_.OpenSsl({"x509", "-in", "default.crt", "-noout", "-enddate"});
  ASSERT_EQ(startDate.rfind("notBefore=", 0), 0u) << startDate;
  ASSERT_EQ(endDate.rfind("notAfter=", 0), 0u) << endDate;
  const time_t notBefore = ParseOpenSslTime(startDate.substr(10, startDate.size() - 11));
  const time_t notAfter = ParseOpenSslTime(endDate.substr(9, endDate.size() - 10));
  constexpr time_t kFiveDays = 5 * 86400;
  EXPECT_GE(notBefore, kProgramStart - kFiveDays) << startDate;
  EXPECT_LE(notBefore, now - kFiveDays) << startDate;
  EXPECT_EQ(notAfter - notBefore, 370 * 86400) << endDate;

  BIO* file = BIO_new_file(tool_.Path("default.crt").c_str(), "r");
  X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
  BIO_free(file);
  ASSERT_NE(certificate, nullptr);
  EXPECT_GT(SerialNumberOf(certificate), 0);
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate),
                           X509_get0_notAfter(certificate)),
            1);
  EXPECT_EQ(days, 370);
  EXPECT_EQ(seconds, 0);
  X509_free(certificate);
}

TEST_F(OpenSslClientTest, ConfiguredCertificateVerifiesForItsHost) {
  tool_.MakeKey("ca");
  tool_.MakeSelfSigned("ca", "/CN=Test CA", "ca");
  tool_.MakeIssued("server", "/CN=localhost", "ca", false, "localhost");
  std::string received;
  const std::string output =
      Serve(HTTPSEncryptHandler::CreateServer(tool_.Path("server.crt"), tool_.Path("server.key")),
            "-CAfile " + tool_.Path("ca.crt") + " -verify_hostname localhost -verify_return_error",
            &received);
  EXPECT_EQ(received, "ping\n");
  EXPECT_NE(output.find("Verify return code: 0 (ok)"), std::string::npos) << output;
  EXPECT_NE(output.find("pong"), std::string::npos) << output;
}

// curl, which checks nothing of the certificate with -k, fetches a page over
// the default certificate; without -k it refuses the self-signed one.
TEST_F(OpenSslClientTest, CurlFetchesAPageOverTheDefaultCertificate) {
  const auto answer = [](const std::string& request) -> std::string {
    if (request.find("\r\n\r\n") == std::string::npos) return "";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
           "Connection: close\r\n\r\nhello\n";
  };
  std::string received;
  const std::string output = ServeClient(
      HTTPSEncryptHandler::CreateServer("", ""),
      "curl -k -sS --max-time 60 https://localhost:PORT/page; echo \"exit $?\"", answer, &received);
  EXPECT_EQ(output, "hello\nexit 0\n");
  EXPECT_EQ(received.rfind("GET /page HTTP/1.1\r\n", 0), 0u) << received;

  const std::string refused = ServeClient(
      HTTPSEncryptHandler::CreateServer("", ""),
      "curl -sS --max-time 60 https://localhost:PORT/page; echo \"exit $?\"", answer, &received);
  EXPECT_EQ(received, "");
  // 60: the peer's certificate cannot be authenticated.
  EXPECT_NE(refused.find("exit 60\n"), std::string::npos) << refused;
}

}  // namespace
