#pragma once

#include <cstdint>
#include <string>

class SyncFilesController;

// The torrent that moves one file of a folder between agents. So far what the
// folder's download errors and the resource monitor ask of it: its state (0
// until it has started), whether it moved data within its inactivity
// time-out, its name and folder, and its removal. The torrent engine is not
// built, so no torrent exists yet. Core thread.
class BaseTorrentFile {
 public:
  static constexpr int32_t kStateSeed = 9;

  virtual ~BaseTorrentFile() = default;

  virtual int32_t GetState() const = 0;
  virtual bool IsActiveWithinTimeout() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual const SyncFilesController* GetFilesController() const = 0;
  // Removes the torrent of the file; reason is recorded as "torrent
  // removed: %s".
  virtual void Remove(const std::string& reason) = 0;
  // A job working for the torrent (its metadata load) is alive, and has
  // ended: the torrent keeps what the job will hand back until then.
  virtual void AddJobRef() {}
  virtual void ReleaseJobRef() {}
};
