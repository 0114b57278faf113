#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class DiskIO;
class ManagedClient;
class MCActionsHandler;
class RunContext;
class RunningMessageThread;
class WorkerPool;

// A console client that never connects, with an action handler whose replies
// are recorded as JSON text (keys in byte order) instead of being sent.
// Replies may come from any thread. With pools, the handler has a disk pool
// with its own drive, a worker pool and a running core thread, so that its
// jobs run as in the agent; requests then go through OnCore.
class RecordingConsole {
 public:
  enum class Pools { kNone, kRunning };

  explicit RecordingConsole(Pools pools = Pools::kNone);
  // The handler's disk I/O service and action drive are the test's own (a
  // step drive, say); no core thread is started.
  RecordingConsole(std::shared_ptr<DiskIO> diskIO, int64_t actionDriveId);
  ~RecordingConsole();
  RecordingConsole(const RecordingConsole&) = delete;
  RecordingConsole& operator=(const RecordingConsole&) = delete;

  const std::shared_ptr<ManagedClient>& Client() const { return client_; }
  const std::shared_ptr<MCActionsHandler>& Handler() const { return handler_; }
  const std::shared_ptr<RunContext>& Context() const { return context_; }
  // Drops the handler, as the client does when it goes.
  void DropHandler() { handler_.reset(); }

  std::vector<std::string> Replies() const;
  // What the client sent of its own (realtime data, say), as JSON text.
  std::vector<std::string> ClientMessages() const;
  void Clear();

  // With pools: runs fn on the core thread and waits for it.
  bool OnCore(std::function<void()> fn);
  // Hands the request (JSON text) to the handler on the core thread (with
  // pools) or here (without: the caller holds the core lock).
  void Send(const std::string& json);
  // Waits, for a minute at most, until count replies were recorded.
  bool WaitForReplies(size_t count) const;
  // Sends the request and returns its one last reply ("" when none came).
  std::string Ask(const std::string& json);

 private:
  const std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::vector<std::string> replies_;
  std::vector<std::string> clientMessages_;
  std::shared_ptr<RunContext> context_;
  std::shared_ptr<WorkerPool> workers_;
  std::shared_ptr<DiskIO> diskIO_;
  std::unique_ptr<RunningMessageThread> core_;
  std::shared_ptr<ManagedClient> client_;
  std::shared_ptr<MCActionsHandler> handler_;
};
