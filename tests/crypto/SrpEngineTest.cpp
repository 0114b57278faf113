#include "crypto/SrpEngine.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/Sha1.h"
#include "crypto/SrpGroup.h"
#include "crypto/SrpRandom.h"
#include "support/LogCapture.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct SessionFree {
  void operator()(SrpSession* session) const { SrpEngine::FreeSession(session); }
};
using Session = std::unique_ptr<SrpSession, SessionFree>;

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// The content of an output buffer, which is released (wiped: it may be K).
Bytes Take(SrpBuffer* buffer) {
  SrpSecretBufferPtr holder(buffer);
  if (buffer == nullptr) return {};
  return Bytes(buffer->data, buffer->data + buffer->length);
}

Bytes Sha1Of(const std::vector<Bytes>& parts) {
  Sha1 hash;
  for (const Bytes& part : parts) hash.Update(part.data(), part.size());
  Bytes digest(Sha1::kDigestSize);
  EXPECT_TRUE(hash.Final(digest.data(), digest.size()));
  return digest;
}

Bytes Concat(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

struct Group {
  Bytes modulus;
  Bytes generator;
};

Group BuiltinGroup(int index) {
  const SrpGroup* group = SrpEngine::GetBuiltinGroup(index);
  return {Bytes(group->modulus.data, group->modulus.data + group->modulus.length),
          Bytes(group->generator.data, group->generator.data + group->generator.length)};
}

// A session through SetAuthPassword; none when a step fails.
Session Start(const SrpMethod* method, const Group& group, const Bytes& user, const Bytes& password,
              const Bytes& salt) {
  Session session(SrpEngine::NewSession(method));
  if (session == nullptr || SrpEngine::SetUsername(session.get(), user.data(), user.size()) != 0 ||
      SrpEngine::SetParams(session.get(), group.modulus.data(), group.modulus.size(),
                           group.generator.data(), group.generator.size(), salt.data(),
                           salt.size()) != 0 ||
      SrpEngine::SetAuthPassword(session.get(), password.data(), password.size()) != 0) {
    return nullptr;
  }
  return session;
}

std::optional<Bytes> GenPub(SrpSession* session) {
  SrpBuffer* value = nullptr;
  if (SrpEngine::GenPub(session, &value) != 0) {
    Take(value);
    return std::nullopt;
  }
  return Take(value);
}

std::optional<Bytes> ComputeKey(SrpSession* session, const Bytes& peerPublic) {
  SrpBuffer* key = nullptr;
  if (SrpEngine::ComputeKey(session, &key, peerPublic.data(), peerPublic.size()) != 0) {
    Take(key);
    return std::nullopt;
  }
  return Take(key);
}

std::optional<Bytes> Respond(SrpSession* session) {
  SrpBuffer* proof = nullptr;
  if (SrpEngine::Respond(session, &proof) != 0) {
    Take(proof);
    return std::nullopt;
  }
  return Take(proof);
}

bool Verify(SrpSession* session, const Bytes& proof) {
  return SrpEngine::Verify(session, proof.data(), proof.size()) == 0;
}

class SrpEngineTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { SrpEngine::Initialize(); }

  void SetUp() override {
    salt_.resize(16);
    ASSERT_TRUE(SrpEngine::RandomBytes(salt_.data(), salt_.size()));
  }

  Session Client(const Bytes& password) {
    return Start(SrpEngine::Srp6aClientMethod(), group_, user_, password, salt_);
  }
  Session Server(const Bytes& password) {
    return Start(SrpEngine::Srp6aServerMethod(), group_, user_, password, salt_);
  }
  size_t ModulusLength() const { return group_.modulus.size(); }

  // One handshake in this thread, up to the server's check of M1.
  struct Exchange {
    Session client;
    Session server;
    Bytes A;
    Bytes B;
    Bytes clientKey;
    Bytes serverKey;
    Bytes M1;
  };
  Exchange RunUntilClientProof(const Bytes& serverPassword) {
    Exchange exchange;
    exchange.server = Server(serverPassword);
    exchange.client = Client(password_);
    EXPECT_NE(exchange.server, nullptr);
    EXPECT_NE(exchange.client, nullptr);
    if (exchange.server == nullptr || exchange.client == nullptr) return exchange;
    exchange.B = GenPub(exchange.server.get()).value_or(Bytes());
    exchange.A = GenPub(exchange.client.get()).value_or(Bytes());
    exchange.clientKey = ComputeKey(exchange.client.get(), exchange.B).value_or(Bytes());
    exchange.M1 = Respond(exchange.client.get()).value_or(Bytes());
    exchange.serverKey = ComputeKey(exchange.server.get(), exchange.A).value_or(Bytes());
    return exchange;
  }

  Group group_ = BuiltinGroup(SrpEngine::kAgentGroupIndex);
  Bytes user_ = Text("peer-4f1c9a");
  Bytes password_ = Text("t4Kw!9-correct horse");
  Bytes salt_;
};

// ---- Two agents over a socket pair

// Each message is a list of fields, each sent as a 32-bit big-endian length
// and its bytes.
bool SendFields(int fd, const std::vector<Bytes>& fields) {
  Bytes message;
  for (const Bytes& field : fields) {
    const auto size = static_cast<uint32_t>(field.size());
    const unsigned char length[4] = {
        static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
        static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    message.insert(message.end(), length, length + 4);
    message.insert(message.end(), field.begin(), field.end());
  }
  size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = write(fd, message.data() + sent, message.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool ReadExactly(int fd, unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, data + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::vector<Bytes>> ReceiveFields(int fd, size_t count) {
  std::vector<Bytes> fields;
  for (size_t i = 0; i < count; ++i) {
    unsigned char length[4];
    if (!ReadExactly(fd, length, 4)) return std::nullopt;
    const uint32_t size = uint32_t{length[0]} << 24 | uint32_t{length[1]} << 16 |
                          uint32_t{length[2]} << 8 | length[3];
    if (size > 4096) return std::nullopt;
    Bytes field(size);
    if (!ReadExactly(fd, field.data(), size)) return std::nullopt;
    fields.push_back(std::move(field));
  }
  return fields;
}

// The peer sees the end of the stream when a side stops, whatever step it
// stopped at.
struct ClosedAtEnd {
  ~ClosedAtEnd() { close(fd); }
  int fd;
};

struct SideResult {
  Bytes key;
  bool verified = false;
};

// The server: on the client's user name, B and the salt; on A and M1, M2 (an
// empty proof when M1 is refused). Closes its end when done.
void ServeOne(int fd, const Group& group, const Bytes& password, SideResult& result) {
  const ClosedAtEnd closeAtEnd{fd};
  Bytes salt(16);
  const auto hello = ReceiveFields(fd, 1);
  if (!hello || !SrpEngine::RandomBytes(salt.data(), salt.size())) return;
  Session session = Start(SrpEngine::Srp6aServerMethod(), group, (*hello)[0], password, salt);
  const auto B = session ? GenPub(session.get()) : std::nullopt;
  if (!B || !SendFields(fd, {salt, *B})) return;
  const auto proof = ReceiveFields(fd, 2);
  if (!proof) return;
  result.key = ComputeKey(session.get(), (*proof)[0]).value_or(Bytes());
  result.verified = Verify(session.get(), (*proof)[1]);
  const Bytes M2 = result.verified ? Respond(session.get()).value_or(Bytes()) : Bytes();
  SendFields(fd, {M2});
}

void ConnectOne(int fd, const Group& group, const Bytes& user, const Bytes& password,
                SideResult& result) {
  const ClosedAtEnd closeAtEnd{fd};
  if (!SendFields(fd, {user})) return;
  const auto challenge = ReceiveFields(fd, 2);
  if (!challenge) return;
  Session session = Start(SrpEngine::Srp6aClientMethod(), group, user, password, (*challenge)[0]);
  const auto A = session ? GenPub(session.get()) : std::nullopt;
  if (!A) return;
  result.key = ComputeKey(session.get(), (*challenge)[1]).value_or(Bytes());
  const auto M1 = Respond(session.get());
  if (!M1 || !SendFields(fd, {*A, *M1})) return;
  const auto answer = ReceiveFields(fd, 1);
  result.verified = answer && Verify(session.get(), (*answer)[0]);
}

struct PairResult {
  SideResult client;
  SideResult server;
};

PairResult RunOverSocketPair(const Group& group, const Bytes& user, const Bytes& clientPassword,
                             const Bytes& serverPassword) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  PairResult result;
  std::thread server(ServeOne, fds[0], std::cref(group), std::cref(serverPassword),
                     std::ref(result.server));
  std::thread client(ConnectOne, fds[1], std::cref(group), std::cref(user),
                     std::cref(clientPassword), std::ref(result.client));
  client.join();
  server.join();
  return result;
}

TEST_F(SrpEngineTest, TwoAgentsAgreeOnTheSessionKeyOverASocketPair) {
  LogCapture capture(0xFFFFFFFFu, 0xFFFFFFFFu);
  const PairResult result = RunOverSocketPair(group_, user_, password_, password_);
  EXPECT_TRUE(result.server.verified);
  EXPECT_TRUE(result.client.verified);
  EXPECT_EQ(result.client.key.size(), 40u);
  EXPECT_EQ(result.client.key, result.server.key);
  EXPECT_EQ(capture.Count(), 0u) << "the engine logs nothing";
}

TEST_F(SrpEngineTest, AWrongPasswordFailsTheProofOnBothSides) {
  LogCapture capture(0xFFFFFFFFu, 0xFFFFFFFFu);
  const PairResult result =
      RunOverSocketPair(group_, user_, Text("t4Kw!9-correct horsf"), password_);
  EXPECT_FALSE(result.server.verified);
  EXPECT_FALSE(result.client.verified);
  EXPECT_EQ(result.client.key.size(), 40u);
  EXPECT_NE(result.client.key, result.server.key);
  EXPECT_EQ(capture.Count(), 0u) << "nothing about the failure, nor any secret, is logged";
}

// ---- One thread, step by step

// The proofs and the key as the engine states them.
TEST_F(SrpEngineTest, ProofsAreTheStatedDigests) {
  Exchange exchange = RunUntilClientProof(password_);
  ASSERT_EQ(exchange.serverKey, exchange.clientKey);
  const Bytes& K = exchange.clientKey;
  const Bytes gPadded = [&] {
    Bytes padded(ModulusLength() - group_.generator.size(), 0);
    return Concat(padded, group_.generator);
  }();
  Bytes xored = Sha1Of({group_.modulus});
  const Bytes generatorDigest = Sha1Of({group_.generator});
  for (size_t i = 0; i < xored.size(); ++i) xored[i] ^= generatorDigest[i];
  EXPECT_EQ(exchange.M1, Sha1Of({xored, Sha1Of({user_}), salt_, exchange.A, exchange.B, K}));

  ASSERT_TRUE(Verify(exchange.server.get(), exchange.M1));
  const auto M2 = Respond(exchange.server.get());
  ASSERT_TRUE(M2);
  EXPECT_EQ(*M2, Sha1Of({exchange.A, exchange.M1, K}));
  EXPECT_TRUE(Verify(exchange.client.get(), *M2));
}

// A client with the wrong password is refused by the server, and a server
// without the right verifier cannot make an M2 that the client takes.
TEST_F(SrpEngineTest, WrongPasswordFailsEachSidesVerify) {
  Exchange exchange = RunUntilClientProof(Text("not the password"));
  ASSERT_EQ(exchange.serverKey.size(), 40u);
  EXPECT_NE(exchange.serverKey, exchange.clientKey);
  EXPECT_FALSE(Verify(exchange.server.get(), exchange.M1));
  EXPECT_FALSE(Respond(exchange.server.get())) << "no answer once the proof is refused";
  EXPECT_FALSE(
      Verify(exchange.client.get(), Sha1Of({exchange.A, exchange.M1, exchange.serverKey})));
}

TEST_F(SrpEngineTest, ProofsOfTheWrongLengthFail) {
  for (size_t length : {size_t{0}, size_t{19}, size_t{21}}) {
    SCOPED_TRACE(length);
    Exchange exchange = RunUntilClientProof(password_);
    Bytes M1 = exchange.M1;
    M1.resize(length, 0);
    EXPECT_FALSE(Verify(exchange.server.get(), M1));

    exchange = RunUntilClientProof(password_);
    ASSERT_TRUE(Verify(exchange.server.get(), exchange.M1));
    Bytes M2 = Respond(exchange.server.get()).value_or(Bytes());
    M2.resize(length, 0);
    EXPECT_FALSE(Verify(exchange.client.get(), M2));
  }
}

TEST_F(SrpEngineTest, ServerAcceptsTheAlternativeProof) {
  Exchange exchange = RunUntilClientProof(password_);
  const Bytes& K = exchange.serverKey;
  ASSERT_TRUE(Verify(exchange.server.get(), Sha1Of({exchange.B, K})));
  EXPECT_EQ(Respond(exchange.server.get()), Sha1Of({exchange.A, K}));
}

TEST_F(SrpEngineTest, ClientRefusesBadServerValues) {
  const Bytes N = group_.modulus;
  Bytes nPlusOne = N;
  nPlusOne.back() += 1;  // N is odd: no carry.
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& B)> make;
  };
  const Case cases[] = {
      {"empty (0)", [](const Bytes&) { return Bytes(); }},
      {"0", [&](const Bytes&) { return Bytes(N.size(), 0); }},
      {"N", [&](const Bytes&) { return N; }},
      {"N + 1", [&](const Bytes&) { return nPlusOne; }},
      // A value one byte longer than the modulus, whatever the length of the
      // one sent (one in 256 is a byte shorter than the modulus).
      {"L + 1 bytes", [&](const Bytes& B) { return Concat(Bytes(N.size() + 1 - B.size(), 0), B); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session server = Server(password_);
    Session client = Client(password_);
    const Bytes B = GenPub(server.get()).value_or(Bytes());
    ASSERT_TRUE(GenPub(client.get()));
    EXPECT_FALSE(ComputeKey(client.get(), c.make(B)));
    EXPECT_FALSE(Respond(client.get())) << "no proof after a refused value";
  }
}

TEST_F(SrpEngineTest, ServerRefusesBadClientValues) {
  const Bytes N = group_.modulus;
  Bytes nMinusOne = N;
  nMinusOne.back() -= 1;  // N is odd: no borrow.
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& A)> make;
  };
  const Case cases[] = {
      {"0", [](const Bytes&) { return Bytes{0}; }},
      {"1", [](const Bytes&) { return Bytes{1}; }},
      {"N", [&](const Bytes&) { return N; }},
      {"N - 1", [&](const Bytes&) { return nMinusOne; }},
      {"L + 1 bytes", [&](const Bytes& A) { return Concat(Bytes(N.size() + 1 - A.size(), 0), A); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session server = Server(password_);
    Session client = Client(password_);
    const Bytes B = GenPub(server.get()).value_or(Bytes());
    const Bytes A = GenPub(client.get()).value_or(Bytes());
    EXPECT_FALSE(ComputeKey(server.get(), c.make(A)));
    // Without K, the alternative proof would be H(B): anyone could make it.
    EXPECT_FALSE(Verify(server.get(), Sha1Of({B})));
    EXPECT_FALSE(Respond(server.get()));
  }
}

// About one public value in 200 has a zero first byte with this 512-bit
// group; u must still pad it to L on both sides.
TEST_F(SrpEngineTest, ShortPublicValuesStillAgree) {
  group_ = BuiltinGroup(0);
  const size_t length = ModulusLength();
  for (bool shortClient : {true, false}) {
    SCOPED_TRACE(shortClient ? "short A" : "short B");
    Session client;
    Session server;
    Bytes A;
    Bytes B;
    for (int attempt = 0; attempt < 20000; ++attempt) {
      Session& drawn = shortClient ? client : server;
      drawn = shortClient ? Client(password_) : Server(password_);
      Bytes& value = shortClient ? A : B;
      value = GenPub(drawn.get()).value_or(Bytes());
      ASSERT_FALSE(value.empty());
      if (value.size() < length) break;
    }
    ASSERT_LT((shortClient ? A : B).size(), length);
    if (shortClient) {
      server = Server(password_);
      B = GenPub(server.get()).value_or(Bytes());
    } else {
      client = Client(password_);
      A = GenPub(client.get()).value_or(Bytes());
    }
    const auto clientKey = ComputeKey(client.get(), B);
    const auto serverKey = ComputeKey(server.get(), A);
    ASSERT_TRUE(clientKey && serverKey);
    EXPECT_EQ(*clientKey, *serverKey);
    EXPECT_TRUE(Verify(server.get(), Respond(client.get()).value_or(Bytes())));
    EXPECT_TRUE(Verify(client.get(), Respond(server.get()).value_or(Bytes())));
  }
}

TEST_F(SrpEngineTest, SetParamsRefusesUnusableGroups) {
  const Group small = BuiltinGroup(0);
  // (N - 1) / 2 of the 512-bit group: odd, 511 bits.
  Bytes halved(small.modulus.size());
  unsigned carry = 0;
  for (size_t i = 0; i < halved.size(); ++i) {
    halved[i] = static_cast<unsigned char>((carry << 7) | (small.modulus[i] >> 1));
    carry = small.modulus[i] & 1;
  }
  Bytes even = small.modulus;
  even.back() += 1;
  const Bytes generator = {2};
  for (const Bytes& modulus : {halved, even}) {
    Session session(SrpEngine::NewSession(SrpEngine::Srp6aServerMethod()));
    EXPECT_EQ(SrpEngine::SetParams(session.get(), modulus.data(), modulus.size(), generator.data(),
                                   1, salt_.data(), salt_.size()),
              -1);
  }
  Session session(SrpEngine::NewSession(SrpEngine::Srp6aClientMethod()));
  EXPECT_EQ(SrpEngine::SetParams(session.get(), nullptr, 0, generator.data(), 1, salt_.data(),
                                 salt_.size()),
            -1);
  EXPECT_EQ(SrpEngine::SetParams(session.get(), small.modulus.data(), small.modulus.size(),
                                 generator.data(), 1, nullptr, 0),
            -1);
  ASSERT_EQ(SrpEngine::SetParams(session.get(), small.modulus.data(), small.modulus.size(),
                                 generator.data(), 1, salt_.data(), salt_.size()),
            0);
  EXPECT_EQ(SrpEngine::SetParams(session.get(), small.modulus.data(), small.modulus.size(),
                                 generator.data(), 1, salt_.data(), salt_.size()),
            -1)
      << "the parameters are set once";
}

// Each step needs the one before it; a proof checked before the hashes hold K
// would be one anyone can make.
TEST_F(SrpEngineTest, StepsOutOfOrderFail) {
  Session client = Client(password_);
  Session server = Server(password_);
  const Bytes B = GenPub(server.get()).value_or(Bytes());
  EXPECT_FALSE(ComputeKey(client.get(), B)) << "before GenPub";
  const Bytes A = GenPub(client.get()).value_or(Bytes());
  EXPECT_FALSE(Verify(client.get(), Sha1Of({A}))) << "before Respond";
  EXPECT_FALSE(Respond(server.get())) << "before Verify";
  EXPECT_FALSE(Verify(server.get(), Sha1Of({B}))) << "before ComputeKey";

  Session unkeyed(SrpEngine::NewSession(SrpEngine::Srp6aServerMethod()));
  ASSERT_EQ(SrpEngine::SetParams(unkeyed.get(), group_.modulus.data(), group_.modulus.size(),
                                 group_.generator.data(), group_.generator.size(), salt_.data(),
                                 salt_.size()),
            0);
  EXPECT_FALSE(GenPub(unkeyed.get())) << "before SetAuthPassword";

  Session fresh(SrpEngine::NewSession(SrpEngine::Srp6aClientMethod()));
  EXPECT_EQ(SrpEngine::SetAuthPassword(fresh.get(), password_.data(), password_.size()), -1)
      << "before SetParams";
  EXPECT_EQ(SrpEngine::Respond(fresh.get(), nullptr), -1);
  EXPECT_EQ(SrpEngine::SetUsername(fresh.get(), nullptr, 0), 0);
}

}  // namespace
