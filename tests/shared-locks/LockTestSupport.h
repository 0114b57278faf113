#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "shared-locks/SLOpenRecord.h"
#include "shared-locks/SharedLocksHost.h"
#include "shared-locks/SharedLocksServer.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/ByteVector.h"

// The owner key whose short id is n: the peer id's last byte.
inline uint64_t Key(uint8_t n) {
  return static_cast<uint64_t>(n) << 56;
}

// A digest computed with OpenSSL itself, not with the agent's wrappers.
inline ByteVector OpenSslDigest(const std::string& bytes, bool sha1 = false) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, sha1 ? EVP_sha1() : EVP_sha256(), nullptr);
  return ByteVector(out, length);
}

// The fake folder's share id; its "signature" of a message is the message.
inline const ByteVector& FakeShareId() {
  static const ByteVector kShare("fake share", 10);
  return kShare;
}

// The caller of owner: one connection per owner key, from one address.
inline SharedLocksServer::Caller FakeCaller(uint64_t owner,
                                            const std::string& address = "127.0.0.1") {
  return {owner, owner, address, {}, {}};
}

// Asks caller's challenge and answers it with sign's proof over it; true
// when the server granted write access.
inline bool ProveWriter(SharedLocksServer& server, const SharedLocksServer::Caller& caller,
                        const std::function<ByteVector(const ByteVector&)>& sign,
                        const ByteVector& shareId) {
  ByteVector nonce;
  server.OnMessage(caller, BencodedDict::FromJson(R"({"c":"proof_nonce"})").AsDict(),
                   [&](const BencodedDict& reply) { nonce = reply.GetBytes("nonce"); });
  BencEntity prove = BencodedDict::FromJson(R"({"c":"prove"})");
  prove.AsDict().InsertByteVector(
      "proof", sign(SharedLocksServer::WriteProofMessage(shareId, nonce, caller.owner)));
  bool granted = false;
  server.OnMessage(caller, prove.AsDict(),
                   [&](const BencodedDict& reply) { granted = reply.GetInt64("granted", 0) == 1; });
  return granted;
}

// The fake folder's writer proof for owner on its FakeCaller connection.
inline bool ProveFakeWriter(SharedLocksServer& server, uint64_t owner) {
  return ProveWriter(
      server, FakeCaller(owner), [](const ByteVector& message) { return message; }, FakeShareId());
}

inline std::string AsText(const ByteVector& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline BencEntity Parse(const std::string& bytes) {
  return BencodedDict::FromBytes(bytes.data(), bytes.size());
}

// A folder for the lock server: its entries' versions, its writers, and what
// the server told it. The worker and the core thread run their work at once
// unless told to hold it.
class FakeLocksHost : public SharedLocksHost {
 public:
  struct Revoked {
    std::string path;
    uint64_t masks;
    bool byTimeout;
  };

  explicit FakeLocksHost(const HashProvider& provider) : provider_(provider) {}

  const ByteVector& GetLogTag() const override { return tag_; }
  const HashProvider& GetHashProvider() const override { return provider_; }
  const PeerID& GetOwnPeerID() const override { return ownId_; }
  // A read-only peer signs nothing; a writer's proof is the message itself.
  bool VerifyWriteProof(const ByteVector& nonce, uint64_t owner,
                        const ByteVector& proof) const override {
    return readOnly.count(owner) == 0 &&
           proof == SharedLocksServer::WriteProofMessage(FakeShareId(), nonce, owner);
  }
  std::optional<SLFileVersion> FindLocalVersion(const PathVector& path) const override {
    const auto it = versions.find(path.GetText());
    if (it == versions.end()) return std::nullopt;
    return it->second;
  }
  void OnLockOpened(const PathVector& path, const SLOpenRecord& record,
                    const std::shared_ptr<SLResolvedUser>&) override {
    opened.push_back(path.GetText() + " " + std::to_string(record.access));
    if (onOpened) onOpened();
  }
  void OnLockClosed(const PathVector& path) override { closed.push_back(path.GetText()); }
  void OnLockRevoked(const PathVector& path, uint64_t masks, bool byTimeout) override {
    revoked.push_back({path.GetText(), masks, byTimeout});
  }
  void SetAccessRaceError(const PathVector& path, bool set) override {
    if (set) {
      raceErrors.insert(path.GetText());
    } else {
      raceErrors.erase(path.GetText());
    }
  }
  bool RunOnWorker(std::function<void()> work) override {
    if (!poolAlive) return false;
    ++scans;
    if (worker) {
      worker(std::move(work));
    } else {
      work();
    }
    return true;
  }
  CorePoster MakeCorePoster() override {
    return [this](std::function<void()> task) { PostToCore(std::move(task)); };
  }
  // The server's turns run at once unless told to wait for RunTurns.
  CorePoster MakeTurnPoster() override {
    return [this](std::function<void()> task) {
      if (holdTurns) {
        turnQueue.push_back(std::move(task));
      } else {
        task();
      }
    };
  }
  // Runs the turns posted so far (not those they post); how many ran.
  size_t RunTurns() {
    std::vector<std::function<void()>> tasks;
    tasks.swap(turnQueue);
    for (const std::function<void()>& task : tasks) task();
    return tasks.size();
  }
  void PostToCore(std::function<void()> task) {
    if (holdCore) {
      std::lock_guard<std::mutex> guard(coreMutex_);
      coreQueue.push_back(std::move(task));
    } else {
      task();
    }
  }
  std::string FindPeerName(uint64_t owner) const override {
    return owner == Key(2) ? "peer two" : std::string();
  }
  PeerID FindPeerID(uint64_t) const override { return PeerID(); }
  std::string GetDeviceName() const override { return "this agent"; }

  void RunCoreQueue() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> guard(coreMutex_);
      tasks.swap(coreQueue);
    }
    for (auto& task : tasks) task();
  }

  std::map<std::string, SLFileVersion> versions;
  std::set<uint64_t> readOnly;
  std::vector<std::string> opened;
  std::vector<std::string> closed;
  std::vector<Revoked> revoked;
  std::set<std::string> raceErrors;
  std::function<void()> onOpened;
  // Set: the worker's work goes here instead of running at once.
  std::function<void(std::function<void()>)> worker;
  bool poolAlive = true;
  bool holdCore = false;
  bool holdTurns = false;
  std::vector<std::function<void()>> turnQueue;
  int scans = 0;
  std::vector<std::function<void()>> coreQueue;

 private:
  std::mutex coreMutex_;
  const HashProvider& provider_;
  ByteVector tag_ = ByteVector("TEST", 4);
  PeerID ownId_;
};
