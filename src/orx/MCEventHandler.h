#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class BencStreamWriter;
class ManagedClient;
class RunContext;

// The console events uploader. Its cache and uploads are not built: it
// keeps where it would send (an events server or the console link) and
// holds no events. Made by ManagedClient::Init; core thread.
class MCEventHandler {
 public:
  using Sender = std::function<void(const std::string& text, std::function<void()> onConfirm,
                                    std::function<void()> onFailure)>;

  MCEventHandler(std::shared_ptr<RunContext> runContext, std::weak_ptr<ManagedClient> client);

  void Init();
  // Nothing is cached, so nothing is written.
  void Save(BencStreamWriter& writer) const;
  void Resume();
  void Stop();
  void SetEventsServerUrl(const std::string& url) { serverUrl_ = url; }
  void SetEventsSender(Sender sender) { sender_ = std::move(sender); }
  // The number removed.
  uint64_t RemoveAllEvents() { return 0; }
  uint64_t QueueSize() const { return 0; }
  // Seconds the oldest waiting event has waited.
  int64_t OldestEventAge() const { return 0; }
  const std::string& GetEventsServerUrl() const { return serverUrl_; }

 private:
  std::shared_ptr<RunContext> runContext_;
  std::weak_ptr<ManagedClient> client_;
  std::string serverUrl_;
  Sender sender_;
};
