/*
 * Runs the console's TLS client handler against a real `openssl s_server`. ConsoleTlsEnd joins the
 * two: what the handler writes goes out on a socket, and what PumpUntil reads there goes back in
 * through Arrive. ConsoleTlsTest makes the certificates and starts the servers, and its tests
 * cover certificate checks, logging, offered suites and the order of plaintext around handshakes.
 * The last test needs no server, as its session fails before anything is sent.
 */
#include "net/FingerprintCheckTLSEncryptHandler.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/SyncError.h"
#include "logging/LogCategory.h"
#include "net/BaseTLSConnectionCtx.h"
#include "support/EncryptHandlerTestEnd.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "support/OpenSslServer.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"

namespace {

// The console side of a link, over a loopback TCP connection.
class ConsoleTlsEnd : public EncryptHandlerTestEnd {
 public:
  // Takes over the descriptor and closes it in the destructor; a negative one stands for no
  // connection, and then every write fails.
  ConsoleTlsEnd(std::unique_ptr<BaseTLSEncryptHandler> handler, int connection)
      : EncryptHandlerTestEnd(std::move(handler)), connection_(connection) {}
  ~ConsoleTlsEnd() override {
    if (connection_ >= 0) close(connection_);
  }

  // A partial send counts as a failure, since the rest is not retried. MSG_NOSIGNAL turns a write
  // to a closed connection into an error; without it SIGPIPE would end the whole test process.
  bool WriteDown(const void* data, size_t length) override {
    return connection_ >= 0 &&
           send(connection_, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
  }

  // Reads from the server until done holds, the link fails or closes, or a
  // deadline passes; done's answer.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before any read, so one that already holds consumes nothing from the
    // socket.
    while (!done() && Failures() == 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd readable = {connection_, POLLIN, 0};
      // A timeout only goes round the loop again. This matters for conditions on the server's
      // output, which can come true without a byte arriving here: they are looked at again at
      // least every 100 ms or so.
      if (poll(&readable, 1, 100) != 1) continue;
      char bytes[16384];
      const ssize_t count = read(connection_, bytes, sizeof(bytes));
      if (count <= 0) break;
      ++reads_;
      Arrive(bytes, static_cast<size_t>(count));
    }
    return done();
  }
  // The empty Arrive makes the handler take its first step. In TLS the client speaks first, so
  // without it both ends would wait for each other.
  bool Handshake() {
    Arrive(nullptr, 0);
    return PumpUntil([this] { return Ready(); });
  }

  // The cast holds only for ends made by Open. An end built around another handler, as in the last
  // test, must use BaseHandler instead.
  FingerprintCheckTLSEncryptHandler& Handler() {
    return static_cast<FingerprintCheckTLSEncryptHandler&>(BaseHandler());
  }
  // Counts successful socket reads, not TLS records; one read may bring several records or part of
  // one.
  int Reads() const { return reads_; }

 private:
  int connection_;
  int reads_ = 0;
};

using HostNames = std::vector<std::string>;

// A self-signed EC certificate ("self") and a small CA ("ca") that issued an
// RSA certificate for console.test ("issued"), each served by s_server.
class ConsoleTlsTest : public ::testing::Test {
 protected:
  ConsoleTlsTest() : tool_(folder_.Path()) {
    tool_.OpenSsl({"genpkey", "-quiet", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-out", "self.key"});
    tool_.MakeSelfSigned("self", "/CN=console.test", "self");
    tool_.MakeKey("ca");
    tool_.MakeSelfSigned("ca", "/CN=Test CA", "ca");
    tool_.MakeIssued("issued", "/CN=console.test", "ca", false, "console.test");
  }

  // Extra arguments follow the certificate and key, so Serve("self", {"-tls1_2"}) runs with -cert,
  // self.crt, -key, self.key, -tls1_2.
  std::unique_ptr<OpenSslServer> Serve(const std::string& stem,
                                       std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(),
                     {"-cert", tool_.Path(stem + ".crt"), "-key", tool_.Path(stem + ".key")});
    return std::make_unique<OpenSslServer>(folder_.Path(), stem + "-server", arguments);
  }

  // The fingerprint `openssl x509 -fingerprint -sha256` gives stem.crt.
  std::shared_ptr<ByteVector> FingerprintOf(const std::string& stem) {
    const std::string line =
        tool_.OpenSsl({"x509", "-noout", "-fingerprint", "-sha256", "-in", stem + ".crt"});
    std::string hex;
    // Starts after the '=' because the label before it also contains letters that pass as hex
    // digits. From there the colons are dropped, so "AB:0C" gives "AB0C", two bytes; a SHA-256
    // print must come to 32.
    for (size_t at = line.find('=') + 1; at < line.size(); ++at) {
      if (isxdigit(static_cast<unsigned char>(line[at]))) hex += line[at];
    }
    auto bytes = std::make_shared<ByteVector>(HexBytes(hex));
    EXPECT_EQ(bytes->size(), 32u) << line;
    return bytes;
  }

  static std::unique_ptr<ConsoleTlsEnd> Open(OpenSslServer& server, std::shared_ptr<ByteVector> pin,
                                             HostNames hosts, std::string caPath,
                                             bool skipChecks = false) {
    // An empty list is passed on as null, so a case without host names means "no names given" and
    // not "a list that nothing matches".
    auto names = hosts.empty() ? nullptr : std::make_shared<HostNames>(std::move(hosts));
    return std::make_unique<ConsoleTlsEnd>(
        std::make_unique<FingerprintCheckTLSEncryptHandler>(std::move(pin), std::move(names),
                                                            std::move(caPath), skipChecks),
        server.Connect());
  }

  // Must stay declared before tool_, which is constructed with this folder's path; members are
  // initialized in order of declaration.
  TempFolder folder_;
  TestCertificates tool_;
  LogCapture capture_{LogCategory::kStandard | LogCategory::kTls};
};

TEST_F(ConsoleTlsTest, TheConsoleIsCheckedByItsPinOrItsChainAndHostName) {
  const auto selfServer = Serve("self");
  const auto issuedServer = Serve("issued");
  const auto selfPrint = FingerprintOf("self");
  // A copy, so that flipping one bit leaves selfPrint right for the row that expects a match.
  auto offByOne = std::make_shared<ByteVector>(*selfPrint);
  (*offByOne)[17] ^= 0x01;
  const std::string ca = tool_.Path("ca.crt");
  struct Case {
    const char* name;
    OpenSslServer* server;
    std::shared_ptr<ByteVector> pin;
    HostNames hosts;
    std::string caPath;
    bool skipChecks;
    bool passes;
  };
  // The "host names over a pin" row carries a pin that matches neither certificate, so it passes
  // only if the CA and the name decide and the pin is not consulted. Without pin or names the
  // chain alone decides: the CA-signed certificate passes and the self-signed one fails.
  const Case cases[] = {
      {"pinned self-signed", selfServer.get(), selfPrint, {}, "", false, true},
      {"pin one byte off", selfServer.get(), offByOne, {}, "", false, false},
      {"CA and its host name", issuedServer.get(), nullptr, {"console.test"}, ca, false, true},
      {"CA and another host name", issuedServer.get(), nullptr, {"other.test"}, ca, false, false},
      {"host names over a pin", issuedServer.get(), offByOne, {"console.test"}, ca, false, true},
      {"no pin, self-signed", selfServer.get(), nullptr, {}, ca, false, false},
      {"no pin, CA-signed", issuedServer.get(), nullptr, {}, ca, false, true},
      {"checks skipped on request", selfServer.get(), nullptr, {}, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    auto end = Open(*c.server, c.pin, c.hosts, c.caPath, c.skipChecks);
    EXPECT_EQ(end->Handshake(), c.passes);
    if (!c.passes) {
      // A refusal must reach the pipe exactly once, and the same code must stay readable from the
      // handler afterwards.
      EXPECT_EQ(end->Failures(), 1);
      EXPECT_EQ(end->ErrorCode(), SE_ENC_PEER_VERIFY_ERROR);
      EXPECT_EQ(end->Handler().GetError().code, SE_ENC_PEER_VERIFY_ERROR);
      continue;
    }
    EXPECT_EQ(end->Failures(), 0);
    // The peer's fingerprint is there after every successful handshake, also when the checks were
    // skipped.
    const auto fingerprint = end->Handler().GetPeerFingerprint();
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(*fingerprint, *FingerprintOf(c.server == selfServer.get() ? "self" : "issued"));
  }
}

TEST_F(ConsoleTlsTest, ARejectedPinLogsBothFingerprints) {
  const auto server = Serve("self");
  const auto print = FingerprintOf("self");
  auto offByOne = std::make_shared<ByteVector>(*print);
  (*offByOne)[0] ^= 0x80;
  // Both halves of the test expect this same text, as the server shows the same certificate each
  // time; only the status after it differs, 1 for the right pin and 0 for the wrong one.
  const std::string line = "TLS: checking certificate - fingerprint: " + print->ToString();
  {
    SCOPED_TRACE("right pin");
    auto end = Open(*server, print, {}, "");
    EXPECT_TRUE(end->Handshake());
    // The chain of a self-signed certificate does not verify; the pin decides.
    EXPECT_TRUE(capture_.Contains(line + ", status: 1, chain: 18 ")) << line;
  }
  {
    SCOPED_TRACE("one byte off");
    capture_.Clear();
    auto end = Open(*server, offByOne, {}, "");
    EXPECT_FALSE(end->Handshake());
    EXPECT_EQ(end->ErrorCode(), SE_ENC_PEER_VERIFY_ERROR);
    EXPECT_TRUE(capture_.Contains(line + ", status: 0, chain: 18 "));
    EXPECT_TRUE(
        capture_.Contains("TLS: trusted certificate's fingerprint: " + offByOne->ToString()));
    EXPECT_TRUE(
        capture_.Contains("TLS: connection with a peer has been aborted, direction 0, code: "));
    // A failed session stays failed and says so once.
    ByteVector more("\x16", 1);
    EXPECT_FALSE(end->BaseHandler().Process(more, end.get(), true));
    EXPECT_EQ(end->Failures(), 1);
  }
}

TEST_F(ConsoleTlsTest, TheClientHelloOffersTheSixFixedTls12Suites) {
  // With -trace the server prints each handshake message it receives, which is how the offered
  // suites become visible.
  const auto server = Serve("self", {"-trace"});
  auto end = Open(*server, FingerprintOf("self"), {}, "");
  ASSERT_TRUE(end->Handshake());
  const std::string trace = server->Output();
  const size_t from = trace.find("cipher_suites (len=");
  const size_t to = trace.find("compression_methods", from);
  // Covers both searches: if the suites heading is missing, from is npos, and a search starting
  // there finds nothing either.
  ASSERT_NE(to, std::string::npos) << trace;
  std::vector<std::string> tls12;
  size_t at = from;
  // Each suite is printed as its code in braces and then its name, so the name runs from two
  // characters past the brace to the end of the line. For "} TLS_A" at 0 with the newline at 7,
  // the length is 7 - 0 - 2 = 5. Reaching the compression heading, or finding no more braces, ends
  // the loop.
  while ((at = trace.find("} ", at)) < to) {
    const size_t end = trace.find('\n', at);
    const std::string name = trace.substr(at + 2, end - at - 2);
    at = end;
    // TLS 1.3 suites and the renegotiation marker share the list in the hello but are not among
    // the six fixed ones, so they are left out before comparing. The comparison covers order as
    // well as names.
    const bool tls13 = name.rfind("TLS_AES_", 0) == 0 || name.rfind("TLS_CHACHA20_", 0) == 0;
    if (!tls13 && name != "TLS_EMPTY_RENEGOTIATION_INFO_SCSV") tls12.push_back(name);
  }
  const std::vector<std::string> expected = {
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_RSA_WITH_AES_128_GCM_SHA256",         "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",   "TLS_RSA_WITH_AES_256_GCM_SHA384",
  };
  EXPECT_EQ(tls12, expected);
}

TEST_F(ConsoleTlsTest, PlaintextWrittenEarlyLeavesFirstInOrder) {
  const auto server = Serve("self");
  auto end = Open(*server, FingerprintOf("self"), {}, "");
  FingerprintCheckTLSEncryptHandler& handler = end->Handler();
  EXPECT_EQ(handler.GetError().code, SE_NO_ERROR);
  EXPECT_EQ(handler.GetPeerFingerprint(), nullptr);
  EXPECT_TRUE(capture_.Contains("TLS: can't fetch peer certificate: \""));
  // The session stays a client.
  handler.SetServerMode(true);
  // Before the handshake is done Encrypt answers false, yet the text is kept and not lost. The
  // empty write between the two pieces must add nothing and disturb nothing.
  EXPECT_FALSE(handler.Encrypt("first|", 6, end.get()));
  EXPECT_FALSE(handler.Encrypt(nullptr, 0, end.get()));
  EXPECT_FALSE(handler.Encrypt("second|", 7, end.get()));
  ASSERT_TRUE(end->Handshake());
  EXPECT_TRUE(handler.Encrypt("third|", 6, end.get()));
  // Waiting for the last piece is enough: TLS keeps the order of the stream, so once "third|" is
  // printed the earlier ones must be there too.
  const auto arrived = [&] { return server->Output().find("third|") != std::string::npos; };
  EXPECT_TRUE(end->PumpUntil(arrived)) << server->Output();
  EXPECT_NE(server->Output().find("first|second|third|"), std::string::npos) << server->Output();

  ASSERT_TRUE(server->Type("from the console\n"));
  EXPECT_TRUE(end->PumpUntil([&] { return end->Received() == "from the console\n"; }))
      << end->Received();
  EXPECT_EQ(end->Failures(), 0);
}

TEST_F(ConsoleTlsTest, PlaintextWrittenDuringARenegotiationLeavesAfterItInOrder) {
  // Held to TLS 1.2 because TLS 1.3 has no renegotiation.
  const auto server = Serve("self", {"-tls1_2"});
  auto end = Open(*server, FingerprintOf("self"), {}, "");
  ASSERT_TRUE(end->Handshake());
  FingerprintCheckTLSEncryptHandler& handler = end->Handler();
  EXPECT_TRUE(handler.Encrypt("before|", 7, end.get()));
  ASSERT_TRUE(
      end->PumpUntil([&] { return server->Output().find("before|") != std::string::npos; }));
  // The server asks for a new handshake; once its request is read, the
  // session takes no plaintext until that handshake is over.
  ASSERT_TRUE(server->Type("r\n"));
  // The count changes only inside PumpUntil, so nothing can be read between the typed command and
  // this line; the next read is the first one after the command.
  const int reads = end->Reads();
  ASSERT_TRUE(end->PumpUntil([&] { return end->Reads() > reads; }));
  // Drops earlier lines, so that the WANT_READ looked for below can only come from the writes made
  // during the renegotiation.
  capture_.Clear();
  // Unlike before the first handshake, Encrypt answers true here although the text has to wait.
  EXPECT_TRUE(handler.Encrypt("during|", 7, end.get()));
  EXPECT_TRUE(handler.Encrypt("again|", 6, end.get()));
  EXPECT_TRUE(capture_.Contains("]: encrypt error: \"WANT_READ\""));
  EXPECT_TRUE(end->PumpUntil([&] { return server->Output().find("again|") != std::string::npos; }))
      << server->Output();
  EXPECT_TRUE(handler.Encrypt("after|", 6, end.get()));
  EXPECT_TRUE(end->PumpUntil([&] { return server->Output().find("after|") != std::string::npos; }));
  const std::string output = server->Output();
  const size_t before = output.find("before|");
  // Searched as one string, so the test fails if the two held pieces swap places or anything is
  // printed between them.
  const size_t during = output.find("during|again|");
  EXPECT_NE(during, std::string::npos) << output;
  EXPECT_LT(before, during);
  EXPECT_LT(during, output.find("after|"));
  EXPECT_EQ(end->Failures(), 0);
}

// A session whose library objects cannot be made.
class ConsoleTlsUnusableSession : public BaseTLSConnectionCtx {
 public:
  ConsoleTlsUnusableSession() : BaseTLSConnectionCtx(true) {}
  bool IsEstablished() const override { return false; }
  // This is the failure under test. The other overrides give empty or negative answers, so no
  // success can come from the session itself.
  bool Init() override { return false; }
  void Encrypt(const void*, size_t, EncryptHandlerReturnPipe*) override {}
  bool Decrypt(const void*, size_t*, EncryptHandlerReturnPipe*) override { return false; }
  bool Process(ByteVector&, EncryptHandlerReturnPipe*) override { return false; }
  size_t Shutdown(EncryptHandlerReturnPipe*) override { return 0; }
  std::shared_ptr<X509SyncCertificate> GetPeerCertificate() const override { return nullptr; }
};

// Derives straight from the base handler to hand it the unusable session, so the failure is seen
// in the code that the TLS handlers share.
class ConsoleTlsHandlerWithoutSession : public BaseTLSEncryptHandler {
 public:
  ConsoleTlsHandlerWithoutSession()
      : BaseTLSEncryptHandler(std::make_shared<ConsoleTlsUnusableSession>()) {}
};

TEST(ConsoleTlsInitTest, AFailedInitFailsTheLinkWithATlsError) {
  ConsoleTlsEnd end(std::make_unique<ConsoleTlsHandlerWithoutSession>(), -1);
  // Writing before the first step is refused. The link's error is expected after the empty Arrive,
  // and the count of one covers both calls.
  EXPECT_FALSE(end.BaseHandler().Encrypt("x", 1, &end));
  end.Arrive(nullptr, 0);
  EXPECT_FALSE(end.Ready());
  EXPECT_EQ(end.Failures(), 1);
  EXPECT_EQ(end.ErrorCode(), SE_ENC_TLS_ERROR);
}

}  // namespace
