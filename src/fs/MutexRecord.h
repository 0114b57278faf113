#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/ErrorInfo.h"
#include "util/ByteVector.h"

class BencodedDict;
class BencStreamWriter;
class FSBridgeImplBase;
class MutexRecordLock;

// One mutex file of a folder: the identifier bytes the agent writes into the
// file and later expects to read back, and whether it has written it. A
// folder has a "jmutex" record (file "ID", shared by every agent on the same
// storage, with the cluster version in its last 8 bytes) and a "pmutex"
// record (file "ID<suffix>", this agent's own, the jmutex identifier without
// those 8 bytes). The folder's SyncMutexFile owns both.
//
// Threads: file operations run from the core thread and from worker jobs;
// they go through a MutexRecordLock, which holds the operation lock for the
// whole operation and copies the identifier state in and out under the data
// lock, so Serialize never waits for the disk. Lock order: operation, then
// data.
class MutexRecord {
 public:
  static constexpr size_t kMaxIdLength = 64;
  // The bytes of a cluster version at the end of an identifier.
  static constexpr size_t kClusterVersionLength = 8;
  // The most a check reads of a mutex file.
  static constexpr uint32_t kReadLength = 4096;

  // The identifier and the written/overwrite flags: what a MutexRecordLock
  // works on and gives back.
  struct State {
    std::array<uint8_t, kMaxIdLength> id{};
    int64_t cver = 0;
    bool hasCver = false;
    uint8_t idLength = 0;
    // This agent has written the file.
    bool wr = false;
    // The file may be written without checking what is there first.
    bool ovr = false;

    ByteVector Id() const { return ByteVector(id.data(), idLength); }
    // Stores bytes as the identifier; false, with nothing changed, when
    // they are longer than kMaxIdLength.
    bool SetId(const uint8_t* bytes, size_t length);
    // A new cluster version: with hasCver, cver and the identifier's last 8
    // bytes take it (little-endian); without, nothing changes.
    void SetClusterVersion(int64_t version);
    // Whether file operations may use the identifier: it is not empty (an
    // empty one would match any file), and a record with a cluster version
    // has more than the 8 bytes that the version takes.
    bool IsUsable() const;
  };

  // The jmutex record of a folder: path is the preferences folder's "ID".
  // The identifier is the share id (when it is at most 64 bytes), then the
  // instance value when it is not 0 and 8 bytes of room are left (else
  // nothing more), then the cluster version when set and 8 bytes of room are
  // left. A longer share id is left out: the instance value and the version
  // alone.
  static std::unique_ptr<MutexRecord> CreateJmutex(const std::string& path,
                                                   const ByteVector& shareId, uint64_t instance,
                                                   std::optional<int64_t> clusterVersion, bool ovr,
                                                   bool unbuffered);
  // The pmutex record of jmutex: the path with suffix appended, the jmutex
  // identifier without its last 8 bytes and without a cluster version, then
  // the saved dictionary applied when given. A jmutex identifier of 8 bytes
  // or fewer leaves an empty identifier, which file operations refuse.
  static std::unique_ptr<MutexRecord> DerivePmutex(const MutexRecord& jmutex,
                                                   const std::string& suffix,
                                                   const BencodedDict* saved);
  // A jmutex record whose state comes from its saved form alone.
  static std::unique_ptr<MutexRecord> LoadJmutex(const std::string& path, const BencodedDict& saved,
                                                 bool unbuffered);

  MutexRecord(std::string path, bool unbuffered, bool derived)
      : unbuffered_(unbuffered), derived_(derived), path_(std::move(path)) {}
  MutexRecord(const MutexRecord&) = delete;
  MutexRecord& operator=(const MutexRecord&) = delete;

  // Reads the saved form: "wr" and "ovr" (false when absent), "id" when
  // present and not empty (one longer than 64 bytes leaves the identifier
  // empty, so the record is refused), "cver" when present.
  void LoadFromDict(const BencodedDict& dict);
  // The saved form, keys in this order: "wr", "ovr", "id" (not for a pmutex
  // record), "cver" (only with a cluster version). Takes the data lock only.
  void Serialize(BencStreamWriter& writer) const;

  // The file operations; each returns a clear ErrorInfo on success. The
  // identifier state they use and change is the lock's copy. A record whose
  // identifier is not usable (State::IsUsable) is refused: every operation
  // fails with SE_SYNC_ID_CORRUPTED and touches nothing.
  //
  // Writes the identifier as the file's whole content.
  ErrorInfo WriteFile(const FSBridgeImplBase& bridge, MutexRecordLock& lock) const;
  // The file must begin with the identifier. A file whose cluster version is
  // older than the record's (same identifier otherwise) is rewritten; a
  // newer one fails with SE_CLUSTER_VERSION_IS_OLD. With recreate, a missing
  // file is written anew.
  ErrorInfo ReadAndVerify(const FSBridgeImplBase& bridge, MutexRecordLock& lock,
                          bool recreate) const;
  // Writes the file unless it is there and already ours: an existing file is
  // read first (unless ovr), and one that fails the check fails with
  // SE_FS_INVALID_FOLDER_OWNERSHIP and stays untouched.
  ErrorInfo EnsureFile(const FSBridgeImplBase& bridge, MutexRecordLock& lock) const;
  // ReadAndVerify once written, else EnsureFile.
  ErrorInfo CheckFile(const FSBridgeImplBase& bridge, MutexRecordLock& lock, bool recreate) const;
  // Deletes the file this agent wrote. With a cluster version the file is
  // read first: one that another agent took over stays (success), one with a
  // newer version stays and SE_CLUSTER_VERSION_IS_OLD is returned.
  ErrorInfo RemoveFile(const FSBridgeImplBase& bridge, MutexRecordLock& lock) const;

  // A copy of the state, under the data lock.
  State GetState() const;
  const std::string& GetPath() const { return path_; }
  bool IsUnbuffered() const { return unbuffered_; }
  bool IsDerived() const { return derived_; }

 private:
  friend class MutexRecordLock;

  ErrorInfo DoWriteFile(const FSBridgeImplBase& bridge, State& state) const;
  ErrorInfo DoReadAndVerify(const FSBridgeImplBase& bridge, State& state, bool recreate) const;
  ErrorInfo DoEnsureFile(const FSBridgeImplBase& bridge, State& state) const;
  // The refusal of an identifier that is not usable.
  ErrorInfo Refuse(const State& state) const;

  mutable std::mutex dataMutex_;
  std::mutex operationMutex_;
  State state_;
  const bool unbuffered_;
  const bool derived_;
  const std::string path_;
};

// The only way to run a file operation on a record: holds the record's
// operation lock for its life and works on a copy of the record's state,
// written back (changed or not) when it ends. One thread.
class MutexRecordLock {
 public:
  explicit MutexRecordLock(MutexRecord& record);
  ~MutexRecordLock();
  MutexRecordLock(const MutexRecordLock&) = delete;
  MutexRecordLock& operator=(const MutexRecordLock&) = delete;

  MutexRecord::State& State() { return state_; }
  const MutexRecord& Record() const { return record_; }

 private:
  MutexRecord& record_;
  std::unique_lock<std::mutex> operation_;
  MutexRecord::State state_;
};
