/*
 * Runs whole TLS-PSK handshakes through PSKEncryptHandler and checks how each end comes out: ready
 * or failed, with which key, token version, error and log line. Handshake() joins two ends in one
 * process; the server is given no key and has to find it through a registered SyncDiscovery.
 * RunAgainstSClient and RunAgainstSServer put the openssl tools at the far end of a loopback TCP
 * link, so another implementation judges the wire format, and the Traced helpers pick fields out
 * of its trace. The token tests set the shared CoreClock by hand, because token validity and
 * renegotiation follow it.
 */
#include "net/PSKEncryptHandler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "net/DirectPSKBioHandler.h"
#include "net/EncryptHandlerReturnPipe.h"
#include "net/SyncDiscovery.h"
#include "support/LogCapture.h"
#include "support/OpenSslServer.h"
#include "support/PskTestEnd.h"
#include "support/RegisteredDiscovery.h"
#include "support/RunProgram.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

// Each call generates a new secret, so two keys from here belong to different shares. Two ends of
// one share need one key object, or two made from the same secret.
std::shared_ptr<FolderKey> NewKey(bool olderKex) {
  auto key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
  key->SetAllowLegacyPsk(olderKex);
  return key;
}

class PSKEncryptHandlerTest : public ::testing::Test {
 protected:
  struct Link {
    std::unique_ptr<PskTestEnd> client;
    std::unique_ptr<PskTestEnd> server;
  };
  // A client of the key and an accepting server after their handshake.
  Link Handshake(std::shared_ptr<FolderKey> clientKey, bool direct) {
    auto clientHandler = std::make_unique<PSKEncryptHandler>(context_, clientKey, PeerID());
    clientHandler->SetServerMode(false);
    // The server gets neither key nor peer: it must learn the share from the client's hello.
    auto serverHandler = std::make_unique<PSKEncryptHandler>(context_);
    serverHandler->SetServerMode(true);
    Link link{std::make_unique<PskTestEnd>(std::move(clientHandler), direct),
              std::make_unique<PskTestEnd>(std::move(serverHandler), direct)};
    // An arrival of no bytes makes the client produce its hello. Without it both ends would wait
    // for the other to speak first.
    link.client->Arrive(nullptr, 0);
    ExchangeHandlerBytes(*link.client, *link.server);
    return link;
  }

  std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
  // Both ends log into this one capture and it keeps lines across the cases of a test, so a
  // looping test clears it first; otherwise a line from an earlier case could satisfy Contains.
  LogCapture capture_{0x80000000u | 0x1000u};
};

TEST_F(PSKEncryptHandlerTest, OlderExchangeFindsTheShareByItsHashAndCarriesBytesBothWays) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "memory");
    const auto key = NewKey(true);
    const auto discovery = CreateDiscoveryForKey(key);
    // A second registered share, so that the server has to choose by the hash; with one
    // registered, taking whichever key is there would pass too.
    const auto other = CreateDiscoveryForKey(NewKey(true));
    Link link = Handshake(key, direct);
    PskTestEnd& client = *link.client;
    PskTestEnd& server = *link.server;
    ASSERT_TRUE(client.Ready());
    ASSERT_TRUE(server.Ready());
    EXPECT_EQ(server.Handler().GetKey(), key);
    EXPECT_FALSE(server.Handler().InTokenMode());

    // A TLS record carries at most 16,384 bytes of plaintext, so 100,000 bytes need at least seven
    // records and the receiver must join them in order.
    const std::string big(100000, 'x');
    EXPECT_TRUE(client.Handler().Encrypt(big.data(), big.size(), &client));
    // Written before the client's bytes are delivered, so both directions are under way at once.
    EXPECT_TRUE(server.Handler().Encrypt("pong", 4, &server));
    ExchangeHandlerBytes(client, server);
    EXPECT_EQ(server.TakeReceived(), big);
    EXPECT_EQ(client.TakeReceived(), "pong");
    EXPECT_EQ(client.Failures() + server.Failures(), 0);
  }
}

TEST_F(PSKEncryptHandlerTest, PolicyAndUnknownSharesFailTheHandshake) {
  struct Case {
    const char* name;
    bool clientOlderKex;
    bool serverOlderKex;
    bool registered;
    SYNC_ERROR clientError;
    const char* line;
  };
  // The last two rows give the client the same error code: a server refusing by policy looks to
  // the client like one that does not know the share. Only the log line tells the two apart.
  const Case cases[] = {
      {"client policy", false, true, true, SE_ENC_NEGOTIATION_ERROR,
       "older KEX disabled by policy"},
      {"server policy", true, false, true, SE_ENC_UNKNOWN_SHARE_ERROR,
       "older KEX disabled by policy"},
      {"unknown share", true, true, false, SE_ENC_UNKNOWN_SHARE_ERROR, "unknown shareID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    // Two key objects from one secret name the same share but carry separate policy flags, so one
    // end can refuse the older exchange while the other allows it.
    const Secrets::String secret = SyncSecret::GenerateNew();
    const auto clientKey = FolderKey::FromSecretString(secret, 2);
    clientKey->SetAllowLegacyPsk(c.clientOlderKex);
    const auto serverKey = FolderKey::FromSecretString(secret, 2);
    serverKey->SetAllowLegacyPsk(c.serverOlderKex);
    // Declared outside the condition so that the discovery lives through the handshake; it stays
    // null in the unknown share case.
    std::shared_ptr<SyncDiscovery> discovery;
    if (c.registered) discovery = CreateDiscoveryForKey(serverKey);
    Link link = Handshake(clientKey, true);
    PskTestEnd& client = *link.client;
    PskTestEnd& server = *link.server;
    EXPECT_FALSE(client.Ready());
    EXPECT_FALSE(server.Ready());
    EXPECT_EQ(client.ErrorCode(), c.clientError);
    // The "]: " that ends the log prefix ties the match to the start of the message.
    EXPECT_TRUE(capture_.Contains(std::string("]: ") + c.line));
  }
}

// High digit first, two digits a byte: 0x5b becomes "5b". Both openssl's -psk and Python's
// bytes.fromhex take this form.
std::string Hex(const unsigned char* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

// Hands what the socket holds to the end, waiting up to 200 ms: 1 when bytes
// came, 0 when none did, -1 when the socket has ended.
int ArriveFromSocket(int connection, PskTestEnd& end) {
  pollfd readable = {connection, POLLIN, 0};
  // A poll error also counts as nothing yet; the callers loop again until their own deadline.
  if (poll(&readable, 1, 200) != 1) return 0;
  // TCP keeps no record boundaries, so one read may hold part of a TLS record or several, and the
  // end must accept either.
  char bytes[16384];
  const ssize_t count = read(connection, bytes, sizeof bytes);
  if (count <= 0) return -1;
  end.Arrive(bytes, static_cast<size_t>(count));
  return 1;
}

// The agent accepts on loopback TCP, `openssl s_client -psk` connects, sends
// "ping" and prints what comes back; the handler is the direct one of a pipe.
struct OpenSslClientRun {
  // The defaults also stand when the run gives up before a handshake, and they look like a
  // refusal. The ADD_FAILURE calls keep a test that expects a refusal from passing on a broken
  // setup.
  bool ready = false;
  std::string received;
  std::string clientOutput;
  SYNC_ERROR error = SE_NO_ERROR;
};

OpenSslClientRun RunAgainstSClient(const std::shared_ptr<RunContext>& context,
                                   const std::string& identity, const std::string& keyHex) {
  OpenSslClientRun run;
  TempFolder folder;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. Listening before
  // s_client starts means its connect cannot come too early.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "no listener";
    close(listener);
    return run;
  }
  const std::string port = std::to_string(ntohs(address.sin_port));
  // The pipe ends right after "ping"; -ign_eof keeps s_client connected past that, so it is still
  // there to print the answer. Key and identity pass through the shell unquoted and so must hold
  // no character special to it, as hexadecimal, Base32 and dashes do not.
  RunningProgram client(
      {"sh", "-c",
       "printf ping | openssl s_client -connect 127.0.0.1:" + port + " -tls1_2 -ign_eof -psk " +
           keyHex + " -psk_identity " + identity + " -cipher DHE-PSK-AES128-GCM-SHA256"},
      folder.Path(), folder / "client.out");
  pollfd waiting = {listener, POLLIN, 0};
  // The poll bounds the wait to 30 s, where a bare accept would block for good if s_client never
  // started.
  const int connection = poll(&waiting, 1, 30000) == 1 ? accept(listener, nullptr, nullptr) : -1;
  close(listener);
  if (connection < 0) {
    ADD_FAILURE() << "s_client did not connect";
    return run;
  }
  auto handler = std::make_unique<PSKEncryptHandler>(context);
  handler->SetServerMode(true);
  PskTestEnd server(std::move(handler), true);
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.Failures() == 0 && std::chrono::steady_clock::now() < deadline) {
    const int arrival = ArriveFromSocket(connection, server);
    if (arrival < 0) break;
    // This end writes only in answer to an arrival, so after a quiet 200 ms there is nothing to
    // send.
    if (arrival == 0) continue;
    run.received += server.TakeReceived();
    // The text is gathered over several arrivals, so a "ping" that comes in pieces still matches,
    // and the flag keeps the answer to one.
    if (run.received == "ping" && !answered) {
      server.Handler().Encrypt("pong\n", 5, &server);
      answered = true;
    }
    // Reached after a failing arrival too, so whatever the end queued for the client still goes
    // out before the loop condition stops the run. The "pong" also leaves here, ahead of the break
    // on answered.
    const std::string out = server.TakeOutput();
    if (!out.empty() && write(connection, out.data(), out.size()) != ssize_t(out.size())) break;
    if (answered) break;
  }
  run.ready = server.Ready();
  run.error = server.ErrorCode();
  // The client ends when the link closes.
  close(connection);
  // The output file is complete only once the process has ended, so it is read after this wait.
  EXPECT_TRUE(WaitFor([&] { return !client.IsRunning(); }));
  run.clientOutput = ReadFileText(folder / "client.out");
  return run;
}

TEST_F(PSKEncryptHandlerTest, OpenSslClientConnectsByTheOlderExchange) {
  const auto key = NewKey(true);
  const auto discovery = CreateDiscoveryForKey(key);
  const FolderKey::LegacyPsk legacy = key->GetLegacyPsk();
  const std::string keyHex = Hex(legacy.keyMaterial.data(), legacy.keyMaterial.size());
  {
    SCOPED_TRACE("Base32 identity");
    const OpenSslClientRun run = RunAgainstSClient(context_, legacy.identity, keyHex);
    EXPECT_TRUE(run.ready);
    EXPECT_EQ(run.received, "ping");
    EXPECT_NE(run.clientOutput.find("pong"), std::string::npos) << run.clientOutput;
    // The blanks are those of s_client's own session summary, so the version and suite checked are
    // the ones the tool says it negotiated.
    EXPECT_NE(run.clientOutput.find("Protocol  : TLSv1.2"), std::string::npos);
    EXPECT_NE(run.clientOutput.find("Cipher    : DHE-PSK-AES128-GCM-SHA256"), std::string::npos);
  }
  {
    SCOPED_TRACE("lower case with dashes");
    std::string lenient;
    for (size_t i = 0; i < legacy.identity.size(); ++i) {
      // A dash goes before characters 4, 8, 12 and so on: "ABCDEFGH" becomes "abcd-efgh". The
      // server must still read the same share out of it.
      if (i > 0 && i % 4 == 0) lenient += '-';
      lenient += static_cast<char>(tolower(static_cast<unsigned char>(legacy.identity[i])));
    }
    const OpenSslClientRun run = RunAgainstSClient(context_, lenient, keyHex);
    EXPECT_TRUE(run.ready);
    EXPECT_EQ(run.received, "ping");
  }
  {
    SCOPED_TRACE("policy");
    capture_.Clear();
    // The change is made on the registered key itself, and undone after the run so that the blocks
    // below do not fail by policy.
    key->SetAllowLegacyPsk(false);
    const OpenSslClientRun run = RunAgainstSClient(context_, legacy.identity, keyHex);
    key->SetAllowLegacyPsk(true);
    EXPECT_FALSE(run.ready);
    EXPECT_TRUE(capture_.Contains("]: older KEX disabled by policy"));
  }
  {
    SCOPED_TRACE("another share");
    capture_.Clear();
    // Never registered, so its identity is well formed but leads to no share.
    const auto other = NewKey(true);
    const OpenSslClientRun run =
        RunAgainstSClient(context_, other->GetLegacyPsk().identity, keyHex);
    EXPECT_FALSE(run.ready);
    EXPECT_TRUE(capture_.Contains("]: unknown shareID"));
  }
  {
    SCOPED_TRACE("16-byte identity");
    capture_.Clear();
    // 16 bytes are 128 bits, which take 26 Base32 characters of five bits. An identity of the
    // wrong form is logged with a line of its own, apart from a share nobody registered.
    const OpenSslClientRun run = RunAgainstSClient(context_, "AAAAAAAAAAAAAAAAAAAAAAAAAA", keyHex);
    EXPECT_FALSE(run.ready);
    EXPECT_NE(run.error, SE_NO_ERROR);
    EXPECT_TRUE(capture_.Contains("]: bad shareID"));
  }
}

// Tokens on an injected core clock at 1000: each ends at its id on the
// console's clock, which starts at 0.
class TokenTest : public PSKEncryptHandlerTest {
 protected:
  static constexpr int64_t kNow = 1000;
  TokenTest() { CoreClock::seconds = kNow; }
  ~TokenTest() override { CoreClock::seconds = saved_; }

  static void GiveTokens(FolderKey& key, std::initializer_list<int64_t> ids) {
    FolderKey::TokenSet tokens;
    // The console's clock reads 0 when the core clock reads 1000, so id 5 ends at core time 1005.
    // Every token has the same value, so tokens of one id given to both ends are equal.
    for (const int64_t id : ids) tokens.insert(key.MakeToken(ByteVector("v", 1), kNow, 0, 0, id));
    key.SetTokens(tokens);
  }
  // Both keys of one share, the server's registered.
  struct SharedKeys {
    std::shared_ptr<FolderKey> client;
    std::shared_ptr<FolderKey> server;
    std::shared_ptr<SyncDiscovery> discovery;
  };
  // Only the server's key is registered, as the client's handler is handed its key directly. Two
  // key objects let the ends hold different tokens of one share.
  static SharedKeys MakeSharedKeys(const std::function<void(FolderKey&)>& clientTokens,
                                   const std::function<void(FolderKey&)>& serverTokens) {
    const Secrets::String secret = SyncSecret::GenerateNew();
    SharedKeys keys{FolderKey::FromSecretString(secret, 2), FolderKey::FromSecretString(secret, 2),
                    nullptr};
    clientTokens(*keys.client);
    serverTokens(*keys.server);
    keys.discovery = CreateDiscoveryForKey(keys.server);
    return keys;
  }
  // With the tokens of ids (GiveTokens).
  static SharedKeys KeysWithTokens(std::initializer_list<int64_t> clientIds,
                                   std::initializer_list<int64_t> serverIds) {
    return MakeSharedKeys([&](FolderKey& key) { GiveTokens(key, clientIds); },
                          [&](FolderKey& key) { GiveTokens(key, serverIds); });
  }
  // Both with the tokens valid in [from, to) on the core clock, each of id
  // to.
  static SharedKeys KeysWithWindows(std::initializer_list<std::pair<int64_t, int64_t>> windows) {
    const auto give = [&](FolderKey& key) {
      FolderKey::TokenSet tokens;
      for (const auto& [from, to] : windows) {
        // The first window gets the value "a" and the second "b", the same at both ends since give
        // runs once for each key. The literal has letters for two windows at most. Passing kNow
        // for both clocks makes from and to plain core times.
        tokens.insert(key.MakeToken(ByteVector(&"ab"[tokens.size()], 1), kNow, kNow, from, to));
      }
      key.SetTokens(tokens);
    };
    return MakeSharedKeys(give, give);
  }

  // Initialised before the constructor body sets the clock, so it holds the earlier value that the
  // destructor puts back for the tests that follow.
  int64_t saved_ = CoreClock::seconds.load();
};

TEST_F(TokenTest, BothEndsUseTheLowerLatestTokenTheClientHolds) {
  // The latest tokens are 7 and 5; the lower is 5, which the client holds, so both ends take 5.
  const SharedKeys keys = KeysWithTokens({5, 7}, {3, 5});
  Link link = Handshake(keys.client, true);
  PskTestEnd& client = *link.client;
  PskTestEnd& server = *link.server;
  ASSERT_TRUE(client.Ready());
  ASSERT_TRUE(server.Ready());
  for (PskTestEnd* end : {&client, &server}) {
    EXPECT_TRUE(end->Handler().InTokenMode());
    EXPECT_EQ(end->Handler().GetTokenVersion(), 5u);
    // Token 5 ends at 1005, yet the next check is no earlier than 1018: the delay has a floor of
    // 18 s, and a ceiling of 300 s.
    EXPECT_GE(end->Handler().GetNextRekeyCheck(), kNow + 18);
    EXPECT_LE(end->Handler().GetNextRekeyCheck(), kNow + 300);
  }
  EXPECT_EQ(server.Handler().GetMinRekeyDelay(), 18);
  EXPECT_TRUE(capture_.Contains("]: rekey complete, using token v=5"));
  EXPECT_TRUE(client.Handler().Encrypt("data", 4, &client));
  ExchangeHandlerBytes(client, server);
  EXPECT_EQ(server.TakeReceived(), "data");
}

TEST_F(TokenTest, AClientWithoutTheServersLatestTokenHasNoSharedToken) {
  // The lower of the latest tokens, 7 and 5, is again 5, but this client lacks it. Its newer
  // tokens do not help, and no older common one is there to try.
  const SharedKeys keys = KeysWithTokens({6, 7}, {3, 5});
  Link link = Handshake(keys.client, true);
  EXPECT_FALSE(link.client->Ready());
  EXPECT_FALSE(link.server->Ready());
  EXPECT_TRUE(capture_.Contains("]: no shared token"));
  EXPECT_EQ(link.client->ErrorCode(), SE_ENC_NEGOTIATION_ERROR);
}

TEST_F(TokenTest, AServerWithoutTokensFailsAndTheClientSeesAnUnknownShare) {
  const SharedKeys keys = KeysWithTokens({5, 7}, {});
  // With the older exchange allowed at both ends, policy cannot be the cause of the failure, and
  // the server is shown not to fall back to that exchange when the client offers tokens.
  keys.client->SetAllowLegacyPsk(true);
  keys.server->SetAllowLegacyPsk(true);
  Link link = Handshake(keys.client, false);
  PskTestEnd& client = *link.client;
  EXPECT_FALSE(client.Ready());
  EXPECT_FALSE(link.server->Ready());
  EXPECT_TRUE(capture_.Contains("]: no shared token"));
  EXPECT_EQ(client.ErrorCode(), SE_ENC_UNKNOWN_SHARE_ERROR);
}

// The agent connects as a client of key to `openssl s_server -psk -trace` on
// loopback, with the direct handler of a pipe, sends "ping" and waits for
// the "pong" typed into the server's standard input.
struct OpenSslServerRun {
  bool ready = false;
  // Starts as true so that a run that never connected fails the check for token mode being off.
  bool tokenMode = true;
  std::string received;
  std::string serverOutput;
};

bool WriteWhole(int descriptor, const std::string& bytes) {
  // A short write counts as failure. An empty string passes on a live connection, so the caller
  // need not test for having nothing to send.
  return write(descriptor, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

OpenSslServerRun RunAgainstSServer(const std::shared_ptr<RunContext>& context,
                                   const std::shared_ptr<FolderKey>& key) {
  OpenSslServerRun run;
  TempFolder folder;
  const FolderKey::LegacyPsk legacy = key->GetLegacyPsk();
  OpenSslServer server(
      folder.Path(), "psk-server",
      // The suites named: a machine's OpenSSL policy may leave the DHE ones
      // out of its defaults.
      {"-tls1_2", "-nocert", "-psk", Hex(legacy.keyMaterial.data(), legacy.keyMaterial.size()),
       "-psk_identity", legacy.identity, "-cipher",
       "DHE-PSK-AES128-GCM-SHA256:DHE-PSK-AES256-GCM-SHA384", "-trace"});
  const int connection = server.Connect();
  if (connection < 0) return run;
  auto handler = std::make_unique<PSKEncryptHandler>(context, key, PeerID());
  handler->SetServerMode(false);
  PskTestEnd client(std::move(handler), true);
  client.Arrive(nullptr, 0);
  bool sent = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (client.Failures() == 0 && run.received.find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    // Application data waits for the handshake. s_server passes on what is typed into it, so the
    // "pong" is typed at the same moment, and its newline is what ends the loop.
    if (client.Ready() && !sent) {
      client.Handler().Encrypt("ping\n", 5, &client);
      sent = server.Type("pong\n");
    }
    // Sending comes before reading, because the client speaks first: the first pass sends the
    // hello, and a later one sends the "ping" just encrypted.
    if (!WriteWhole(connection, client.TakeOutput())) break;
    if (ArriveFromSocket(connection, client) < 0) break;
    run.received += client.TakeReceived();
  }
  run.ready = client.Ready();
  run.tokenMode = client.Handler().InTokenMode();
  close(connection);
  // Its last lines are written once the client has gone.
  WaitFor([&] { return server.Output().find("ping") != std::string::npos; },
          std::chrono::seconds(10));
  run.serverOutput = server.Output();
  return run;
}

// The part of a -trace output that prints the first ClientHello.
std::string TracedClientHello(const std::string& trace) {
  const size_t begin = trace.find("ClientHello, Length=");
  if (begin == std::string::npos) return "";
  // The server's first sent record follows the hello it received, which marks the hello's end. If
  // there is none, the count is huge and substr stops at the end of the text.
  return trace.substr(begin, trace.find("Sent Record", begin) - begin);
}

// The suite names the hello offers, without the renegotiation signal, which
// is no suite.
std::vector<std::string> TracedCipherSuites(const std::string& hello) {
  std::vector<std::string> suites;
  // In a hello the suites lie directly before the compression methods, which bounds the search.
  // The hello must contain the field, or substr throws, so the caller first asserts that the hello
  // was found.
  const size_t begin = hello.find("cipher_suites");
  const size_t end = hello.find("compression_methods", begin);
  std::istringstream lines(hello.substr(begin, end - begin));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t brace = line.find("} ");
    if (brace == std::string::npos) continue;
    // A line such as "{0x00, 0xAA} TLS_DHE_PSK_WITH_AES_128_GCM_SHA256" gives the name after the
    // brace and blank.
    const std::string name = line.substr(brace + 2);
    if (name != "TLS_EMPTY_RENEGOTIATION_INFO_SCSV") suites.push_back(name);
  }
  return suites;
}

// The bytes of extension type in the hello, in lower-case hexadecimal, from
// the dump lines that follow its header; empty when absent.
std::string TracedExtension(const std::string& hello, int type) {
  const std::string header = "(" + std::to_string(type) + "), length=";
  const size_t at = hello.find(header);
  if (at == std::string::npos) return "";
  std::istringstream lines(hello.substr(hello.find('\n', at) + 1));
  std::string line;
  std::string bytes;
  // "000f - cc 5b ...-50 24 ...   .[.#": pairs of digits, each followed by
  // a blank or a dash, until the blank before the text column.
  while (std::getline(lines, line)) {
    // In "000f - cc 5b" the separator is at 4, so the pairs start at 7 and 10. A line without a
    // hexadecimal offset before the separator is no dump line, and ends the extension.
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos || dash < 4 || !isxdigit(line[dash - 1])) break;
    for (size_t i = dash + 3; i + 2 <= line.size() && isxdigit(line[i]) && isxdigit(line[i + 1]) &&
                              (i + 2 == line.size() || line[i + 2] == ' ' || line[i + 2] == '-');
         i += 3) {
      bytes += static_cast<char>(tolower(line[i]));
      bytes += static_cast<char>(tolower(line[i + 1]));
    }
  }
  return bytes;
}

TEST_F(TokenTest, OpenSslServerSeesTheShareHashAndATokenVersionOnlyWhenTheClientHoldsOne) {
  for (const bool withTokens : {false, true}) {
    SCOPED_TRACE(withTokens ? "with tokens" : "without tokens");
    const auto key = NewKey(true);
    if (withTokens) GiveTokens(*key, {5, 7});
    const OpenSslServerRun run = RunAgainstSServer(context_, key);
    // The link is up by the older exchange either way: s_server knows no
    // token.
    EXPECT_TRUE(run.ready);
    // Holding tokens does not put the client in token mode; the server has to take part.
    EXPECT_FALSE(run.tokenMode);
    EXPECT_EQ(run.received, "pong\n");
    EXPECT_NE(run.serverOutput.find("ping"), std::string::npos);

    const std::string hello = TracedClientHello(run.serverOutput);
    ASSERT_FALSE(hello.empty()) << run.serverOutput;
    EXPECT_NE(hello.find("client_version=0x303 (TLS 1.2)"), std::string::npos);
    // A client needs this extension to offer TLS 1.3, so its absence shows that 1.2 is the highest
    // version offered.
    EXPECT_EQ(hello.find("supported_versions"), std::string::npos);
    EXPECT_EQ(TracedCipherSuites(hello),
              (std::vector<std::string>{"TLS_DHE_PSK_WITH_AES_128_GCM_SHA256",
                                        "TLS_DHE_PSK_WITH_AES_256_GCM_SHA384"}));
    EXPECT_NE(hello.find("(224), length=40"), std::string::npos);
    const std::string shareHash = TracedExtension(hello, 224);
    // 40 bytes are 80 digits: an 8-byte prefix and a 32-byte SHA-256 of that prefix followed by
    // the share ID. Python recomputes the hash, so the check does not lean on the program's own
    // hashing.
    ASSERT_EQ(shareHash.size(), 80u) << hello;
    std::string verdict;
    ASSERT_TRUE(RunProgram({"python3", "-c",
                            "import hashlib, sys\n"
                            "b = bytes.fromhex(sys.argv[1])\n"
                            "s = bytes.fromhex(sys.argv[2])\n"
                            "print(hashlib.sha256(b[:8] + s).digest() == b[8:])",
                            shareHash, Hex(key->GetShareId().data(), key->GetShareId().size())},
                           verdict));
    EXPECT_EQ(verdict, "True\n");
    if (withTokens) {
      EXPECT_NE(hello.find("(225), length=8"), std::string::npos);
      // The client announces its latest token, 7 of {5, 7}, as eight bytes with the lowest first.
      EXPECT_EQ(TracedExtension(hello, 225), "0700000000000000");
    } else {
      EXPECT_EQ(hello.find("(225)"), std::string::npos);
    }
  }
}

// The client's hello record with the data of extension type made delta
// bytes longer (a zero byte added) or shorter, every length around it
// rewritten; false when the record holds no such extension.
bool ResizeHelloExtension(std::string& record, int type, int delta) {
  // Lengths in TLS are big-endian. The casts matter where char is signed, as a byte above 127
  // would otherwise turn negative.
  const auto read16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<uint8_t>(record[at]) << 8 |
                               static_cast<uint8_t>(record[at + 1]));
  };
  const auto add16 = [&](size_t at) {
    // A delta of -1 wraps in the unsigned sum and still comes out right: 40 becomes 39. Storing
    // the low 16 bits drops the rest.
    const size_t value = read16(at) + delta;
    record[at] = static_cast<char>(value >> 8);
    record[at + 1] = static_cast<char>(value);
  };
  // Content type 22 is a handshake record and message type 1 a ClientHello. 44 bytes are the least
  // that let the session id length at 43 be read.
  if (record.size() < 44 || record[0] != 22 || record[5] != 1) return false;
  // 5 for the record header, 4 for the hello's, 2 for the version and 32 for the random make 43.
  size_t at = 43;                              // record and hello headers, version, random
  at += 1 + static_cast<uint8_t>(record[at]);  // session id
  at += 2 + read16(at);                        // cipher suites
  at += 1 + static_cast<uint8_t>(record[at]);  // compression methods
  const size_t extensions = at;
  // Skips the two-byte total of all extensions; each entry is then a type, a length and its data,
  // with four bytes of header.
  for (at += 2; at + 4 <= record.size(); at += 4 + read16(at + 2)) {
    if (static_cast<int>(read16(at)) != type) continue;
    const size_t end = at + 4 + read16(at + 2);
    // The data is cut or grown at its end, so the four length fields rewritten below all lie
    // before the change and keep their offsets.
    if (delta < 0) record.erase(end + delta, -delta);
    if (delta > 0) record.insert(end, delta, '\0');
    add16(at + 2);
    add16(extensions);
    add16(3);
    // The hello's length has three bytes, at 6 to 8; the lower two are at 7.
    add16(7);  // the hello's length, below 64 KiB
    return true;
  }
  return false;
}

TEST_F(PSKEncryptHandlerTest, AShareHashOfAnotherLengthThan40BytesFailsTheHello) {
  const auto key = NewKey(true);
  const auto discovery = CreateDiscoveryForKey(key);
  // The delta of 0 is the control: it shows that the failures come from the length and not from
  // passing the hello through the rewriting.
  for (const int delta : {-1, 0, 1}) {
    SCOPED_TRACE(40 + delta);
    auto clientHandler = std::make_unique<PSKEncryptHandler>(context_, key, PeerID());
    clientHandler->SetServerMode(false);
    auto serverHandler = std::make_unique<PSKEncryptHandler>(context_);
    serverHandler->SetServerMode(true);
    PskTestEnd client(std::move(clientHandler), false);
    PskTestEnd server(std::move(serverHandler), true);
    client.Arrive(nullptr, 0);
    // Taking the hello out of the client's output means that only the rewritten copy reaches the
    // server.
    std::string hello = client.TakeOutput();
    ASSERT_TRUE(ResizeHelloExtension(hello, PSKEncryptHandler::kShareHashExtension, delta));
    server.Arrive(hello);
    if (delta != 0) {
      EXPECT_EQ(server.Failures(), 1);
      EXPECT_EQ(server.ErrorCode(), SE_ENC_TLS_ERROR);
      continue;
    }
    // The record rewritten unchanged: the handshake completes.
    ExchangeHandlerBytes(client, server);
    EXPECT_TRUE(client.Ready());
    EXPECT_TRUE(server.Ready());
    EXPECT_EQ(server.Handler().GetKey(), key);
  }
}

TEST_F(TokenTest, ANewerTokenMakesTheServerRenegotiateWithWritesWaitingInOrder) {
  // The first token alone at first, the second from 1010 on.
  const SharedKeys keys = KeysWithWindows({{kNow, 1050}, {1010, 1100}});
  Link link = Handshake(keys.client, true);
  PskTestEnd& client = *link.client;
  PskTestEnd& server = *link.server;
  ASSERT_TRUE(server.Ready());
  EXPECT_EQ(server.Handler().GetTokenVersion(), 1050u);
  // The second token begins in 10 s: the check waits the shortest delay.
  EXPECT_EQ(server.Handler().GetNextRekeyCheck(), kNow + 18);

  // Past the check due at 1018 and inside both windows, so the old token still works while the
  // newer one has begun.
  CoreClock::seconds = 1020;
  // The client never renegotiates, whatever its token's state.
  EXPECT_TRUE(client.Handler().Encrypt("c", 1, &client));
  ExchangeHandlerBytes(client, server);
  EXPECT_EQ(server.TakeReceived(), "c");
  EXPECT_FALSE(capture_.Contains("]: rekey request"));
  EXPECT_EQ(client.Handler().GetTokenVersion(), 1050u);

  // The server asks for a new handshake and its write still leaves.
  EXPECT_TRUE(server.Handler().Encrypt("first,", 6, &server));
  EXPECT_TRUE(capture_.Contains("]: rekey request"));
  // Carried by hand, one step each way: the request reaches the client and its new hello the
  // server, which leaves the server in the middle of the handshake.
  client.Arrive(server.TakeOutput());
  server.Arrive(client.TakeOutput());
  // Until the client's answer comes, writes wait in the backlog.
  EXPECT_FALSE(server.Handler().Encrypt("second,", 7, &server));
  EXPECT_FALSE(server.Handler().Encrypt("third,", 6, &server));
  EXPECT_FALSE(server.Handler().ReadyForOutput());
  ExchangeHandlerBytes(client, server);
  EXPECT_TRUE(server.Handler().ReadyForOutput());
  EXPECT_TRUE(server.Handler().Encrypt("fourth", 6, &server));
  ExchangeHandlerBytes(client, server);
  // The order shows that the backlog went out ahead of the write made after the handshake.
  EXPECT_EQ(client.TakeReceived(), "first,second,third,fourth");
  EXPECT_EQ(client.Failures() + server.Failures(), 0);
  for (PskTestEnd* end : {&client, &server}) {
    EXPECT_EQ(end->Handler().GetTokenVersion(), 1100u);
    EXPECT_GE(end->Handler().GetNextRekeyCheck(), 1020 + 18);
    EXPECT_LE(end->Handler().GetNextRekeyCheck(), 1020 + 300);
  }
  EXPECT_TRUE(capture_.Contains("]: rekey complete, using token v=1100"));
}

TEST_F(TokenTest, AnExpiredTokenFailsTheNextWriteAtEitherEnd) {
  for (const bool atServer : {false, true}) {
    SCOPED_TRACE(atServer ? "server" : "client");
    // The round before left the clock past the token's end, and new keys must start from kNow
    // again.
    CoreClock::seconds = kNow;
    const SharedKeys keys = KeysWithWindows({{kNow, 1050}});
    Link link = Handshake(keys.client, true);
    PskTestEnd& writer = atServer ? *link.server : *link.client;
    ASSERT_TRUE(writer.Ready());
    EXPECT_TRUE(writer.Handler().Encrypt("in time", 7, &writer));
    // The token is looked at again when the next check is due.
    CoreClock::seconds = std::max<int64_t>(1050, writer.Handler().GetNextRekeyCheck());
    // Unlike a write held in the backlog, this false comes with a reported failure.
    EXPECT_FALSE(writer.Handler().Encrypt("late", 4, &writer));
    EXPECT_EQ(writer.Failures(), 1);
    EXPECT_EQ(writer.ErrorCode(), SE_ENC_TLS_ERROR);
    EXPECT_EQ(writer.Error().message, "key expired");
    EXPECT_EQ(writer.Error().component, "TLS-PSK");
  }
}

}  // namespace
