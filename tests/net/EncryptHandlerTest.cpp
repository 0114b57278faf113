/*
 * Checks three static decisions of EncryptHandler: the handler Create makes for a link, the one
 * GuessFromFirstBytes picks for an accepted link, and the bytes IsPlainPeerMessage takes for a
 * peer message. Each test walks a table of cases, with SCOPED_TRACE naming the row that fails. No
 * handshake is run; the handlers are only asked for their name, side and key.
 */
#include "net/EncryptHandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"

namespace {

constexpr const char* kCiphersWithoutSrp = "DHE-PSK-AES128-GCM-SHA256;DHE-PSK-AES256-GCM-SHA384";

// The last byte is set to 7, so even PeerStartingWith(0) is no all-zero id: the "zero peer" rows
// test a zero first byte.
PeerID PeerStartingWith(uint8_t first) {
  uint8_t bytes[20] = {first};
  bytes[19] = 7;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// Each call makes a fresh context, so a cipher list set for one case cannot reach the next; null
// leaves the default list in place.
std::shared_ptr<RunContext> ContextWithCiphers(const char* ciphers) {
  auto context = std::make_shared<RunContext>();
  if (ciphers != nullptr) {
    EXPECT_TRUE(context->settings->SetValueFromText(TransferSettings::kTunnelCiphers, ciphers));
  }
  return context;
}

TEST(EncryptHandlerTest, CreatePicksTheHandlerByTransportPeerPolicyAndCiphers) {
  struct Case {
    const char* name;
    TRANSPORT transport;
    uint8_t peerFirstByte;
    bool olderKex;
    const char* ciphers;  // null: the default, which holds "SYNC-SRP"
    const char* handler;
  };
  // The in-process row sets peer id, exchange and ciphers all against SRP and still gets it. Over
  // the other transports SRP needs all three: a first byte below 0x20 (31 passes, 32 does not),
  // the older exchange allowed, and "SYNC-SRP" in exactly that case.
  const Case cases[] = {
      {"in-process, whatever else", TRANSPORT::INPROC, 0x20, false, kCiphersWithoutSrp, "SRP"},
      {"peer id from 0x20", TRANSPORT::TCP, 0x20, true, nullptr, "TLS-PSK"},
      {"zero peer, older exchange, SYNC-SRP", TRANSPORT::TCP, 0, true, nullptr, "SRP"},
      {"peer id byte 31 is still an older agent", TRANSPORT::uTP2, 31, true, nullptr, "SRP"},
      {"zero peer, older exchange refused", TRANSPORT::TCP, 0, false, nullptr, "TLS-PSK"},
      {"zero peer, no SYNC-SRP", TRANSPORT::TCP, 0, true, kCiphersWithoutSrp, "TLS-PSK"},
      {"zero peer, lower-case sync-srp", TRANSPORT::TCP, 0, true, "sync-srp", "TLS-PSK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
    key->SetAllowLegacyPsk(c.olderKex);
    for (const bool server : {false, true}) {
      const std::unique_ptr<EncryptHandler> handler =
          EncryptHandler::Create(ContextWithCiphers(c.ciphers), key,
                                 PeerStartingWith(c.peerFirstByte), c.transport, true, server);
      ASSERT_NE(handler, nullptr);
      EXPECT_STREQ(handler->Name(), c.handler);
      EXPECT_EQ(handler->IsServer(), server);
      EXPECT_EQ(handler->GetKey(), key);
    }
  }
}

TEST(EncryptHandlerTest, TheFirstBytesOfAnAcceptedLinkChooseItsServerHandler) {
  struct Case {
    std::string bytes;
    const char* ciphers;
    const char* handler;  // null: none yet
  };
  // Four bytes never decide, even in the "TEMR" row, where the cipher list has no SRP to offer.
  // The explicit lengths, such as 14, keep the bytes after an embedded zero, where a plain C
  // string would end.
  const Case cases[] = {
      {"", nullptr, nullptr},
      {"KOLV", nullptr, nullptr},
      {"TEMR", kCiphersWithoutSrp, nullptr},
      {"KOLVA", nullptr, "SRP"},
      {std::string("TEMRI\0d5:share", 14), nullptr, "SRP"},
      {"KOLVA", kCiphersWithoutSrp, "TLS-PSK"},
      {"temri", nullptr, "TLS-PSK"},
      {std::string("\x16\x03\x01\x02\x00\x01", 6), nullptr, "TLS-PSK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Starts as true so that the undecided rows pass only if the call itself sets it to false.
    bool decided = true;
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
    const std::unique_ptr<EncryptHandler> handler = EncryptHandler::GuessFromFirstBytes(
        ContextWithCiphers(c.ciphers), c.bytes.empty() ? nullptr : bytes, c.bytes.size(), &decided);
    EXPECT_EQ(decided, c.handler != nullptr);
    if (c.handler == nullptr) {
      EXPECT_EQ(handler, nullptr);
      continue;
    }
    ASSERT_NE(handler, nullptr);
    EXPECT_STREQ(handler->Name(), c.handler);
    EXPECT_TRUE(handler->IsServer());
    EXPECT_EQ(handler->GetKey(), nullptr);
  }
}

TEST(EncryptHandlerTest, APlainPeerMessageIsADictionaryWithTheKeyM) {
  struct Case {
    std::string bytes;
    bool plain;
  };
  // The key may follow others and bytes may trail the dictionary, as in the second row. A list
  // holding "m", a bare string and a key cut off before its value are all refused.
  const Case cases[] = {
      {"d1:mi1ee", true},  {"d1:ai0e1:m4:pinge and more bytes", true},
      {"d1:ni1ee", false}, {"l1:me", false},
      {"1:m", false},      {"\x9c\x01\xff", false},
      {"d1:m", false},     {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(EncryptHandler::IsPlainPeerMessage(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                 c.bytes.size()),
              c.plain);
  }
}

}  // namespace
