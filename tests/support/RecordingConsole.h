#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class DiskIO;
class ManagedClient;
class MCActionsHandler;
class RunContext;

// A console client that never connects, with an action handler whose replies
// are recorded as JSON text (keys in byte order) instead of being sent.
// Replies may come from any thread.
class RecordingConsole {
 public:
  RecordingConsole();
  // The handler's disk I/O service and action drive are the test's.
  RecordingConsole(std::shared_ptr<DiskIO> diskIO, int64_t actionDriveId);
  ~RecordingConsole();
  RecordingConsole(const RecordingConsole&) = delete;
  RecordingConsole& operator=(const RecordingConsole&) = delete;

  const std::shared_ptr<ManagedClient>& Client() const { return client_; }
  const std::shared_ptr<MCActionsHandler>& Handler() const { return handler_; }
  // Drops the handler, as the client does when it goes.
  void DropHandler() { handler_.reset(); }

  std::vector<std::string> Replies() const;
  void Clear();

 private:
  const std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::vector<std::string> replies_;
  std::shared_ptr<RunContext> context_;
  std::shared_ptr<ManagedClient> client_;
  std::shared_ptr<MCActionsHandler> handler_;
};
