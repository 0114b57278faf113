#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fs/util/PathVector.h"
#include "shared-locks/SLFileVersion.h"

class ByteVector;
class HashProvider;
class PeerID;
struct SLOpenRecord;
struct SLResolvedUser;

// What a shared locks server needs of its folder. The transfer implements it
// (TransferLocksHost); tests give their own. Called on the core thread; the
// notifications never under the server's lock. The host detaches its server
// (SharedLocksServer::Detach) before it goes.
class SharedLocksHost {
 public:
  virtual ~SharedLocksHost() = default;

  virtual const ByteVector& GetLogTag() const = 0;
  virtual const HashProvider& GetHashProvider() const = 0;
  // This agent's peer id in the folder.
  virtual const PeerID& GetOwnPeerID() const = 0;
  // Whether proof is the signature of the folder's read-write secret over
  // SharedLocksServer::WriteProofMessage of the nonce and owner key: only a
  // peer that proves it may open for writing, delete or take locks. False
  // when this agent cannot check it (a secret without a known public key).
  // Called under the server's lock.
  virtual bool VerifyWriteProof(const ByteVector& nonce, uint64_t ownerKey,
                                const ByteVector& proof) const = 0;
  // The version of the folder's entry at path, nothing when there is none.
  // Called under the server's lock on the core thread.
  virtual std::optional<SLFileVersion> FindLocalVersion(const PathVector& path) const = 0;

  // Notifications, fired after the server released its lock.
  virtual void OnLockOpened(const PathVector& path, const SLOpenRecord& record,
                            const std::shared_ptr<SLResolvedUser>& user) = 0;
  virtual void OnLockClosed(const PathVector& path) = 0;
  virtual void OnLockRevoked(const PathVector& path, uint64_t accessShare, bool byTimeout) = 0;
  // Records (set) or removes the access-race error on path's entry.
  virtual void SetAccessRaceError(const PathVector& path, bool set) = 0;

  // Runs work on the folder's worker pool; false when the pool is gone.
  virtual bool RunOnWorker(std::function<void()> work) = 0;
  // What runs a task on the core thread later, from any thread. The server
  // keeps its own copy, so that a worker may post after the host is gone: it
  // must not refer to the host.
  using CorePoster = std::function<void(std::function<void()>)>;
  virtual CorePoster MakeCorePoster() = 0;
  // What runs the server's next turn of requests on the core thread later.
  virtual CorePoster MakeTurnPoster() { return MakeCorePoster(); }

  // Owner names and ids for the console's lists: the peer with that owner
  // key among the folder's, empty when none.
  virtual std::string FindPeerName(uint64_t ownerKey) const = 0;
  virtual PeerID FindPeerID(uint64_t ownerKey) const = 0;
  virtual std::string GetDeviceName() const = 0;
};
