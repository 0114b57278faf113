#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// The holder of an opportunistic lock, told when another writer breaks it
// (then it closes its handle to the file). A stub lock is never broken, so
// nothing calls it on this platform.
class OppLockListener {
 public:
  virtual void OnOppLockBroken(const std::string& path) = 0;

 protected:
  ~OppLockListener() = default;
};

// An opportunistic lock on one file, asked for before a file is read for
// indexing, upload or a torrent's storage. Callers' contract: an error other
// than 0 means the lock was not obtained (log it, retry later or skip the
// file); RequiresHandleLocking makes them call SyncHandle::EnableLocking
// before sharing the handle; a break reaches the listener. No shared state:
// any thread.
class OppLock {
 public:
  explicit OppLock(std::string path) : path_(std::move(path)) {}
  virtual ~OppLock() = default;
  OppLock(const OppLock&) = delete;
  OppLock& operator=(const OppLock&) = delete;

  // On this platform every lock is a StubOppLock of path: always obtained,
  // never broken. The storage kind, the switch and the listener are taken
  // for storages that lock for real.
  static std::shared_ptr<OppLock> Create(int32_t bridgeKind, const std::string& path, bool enabled,
                                         OppLockListener* listener);

  virtual void Release() {}
  virtual bool IsBroken() const { return false; }
  virtual bool RequiresHandleLocking() const { return false; }

  const std::string& GetPath() const { return path_; }
  // 0 when the lock is held, else why it was refused.
  uint32_t GetError() const { return error_; }

 protected:
  std::string path_;
  uint32_t error_ = 0;
};

// The lock of storages that cannot lock: held from its creation, never broken.
class StubOppLock final : public OppLock {
 public:
  using OppLock::OppLock;
};
