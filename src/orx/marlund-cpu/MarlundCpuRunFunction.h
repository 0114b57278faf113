#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "orx/marlund-cpu/MarlundCpuRequest.h"
#include "util/ByteVector.h"

class ExecuteScriptJob;
class IScriptControl;

namespace MarlundCpu {

// What a script job tells its request.
class ScriptSignalListener {
 public:
  virtual void OnScriptFinished(int32_t result) = 0;
  virtual void OnScriptControl(IScriptControl* control) = 0;
  virtual void OnScriptOutput(const ByteVector& chunk, uint64_t length, bool isError) = 0;

 protected:
  ~ScriptSignalListener() = default;
};

class NullSignalHandler final : public ScriptSignalListener {
 public:
  void OnScriptFinished(int32_t) override {}
  void OnScriptControl(IScriptControl*) override {}
  void OnScriptOutput(const ByteVector&, uint64_t, bool) override {}
};

// Shared by a request and the handlers of its script's signals: once the
// request has gone, every notification goes to the null handler.
class SignalConnector {
 public:
  explicit SignalConnector(ScriptSignalListener* listener) : listener_(listener) {}
  // Runs fn with the listener under the connector's lock.
  template <class Fn>
  void With(Fn&& fn) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    fn(*listener_);
  }
  void Disconnect() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    listener_ = &nullHandler_;
  }

 private:
  std::recursive_mutex mutex_;
  ScriptSignalListener* listener_;
  NullSignalHandler nullHandler_;
};

// "runfunction": runs a console script with named values as its
// environment and answers with what it printed.
class RunFunction final : public AbstractRequest, public ScriptSignalListener {
 public:
  // Each stream is kept up to this size; what comes beyond it is counted
  // and dropped, and the reply is an error that says how much.
  static constexpr size_t kMaxOutput = size_t{16} << 20;
  // All functions running at once hold at most this of their output
  // together (32 runs of kMaxOutput a stream would be a GiB).
  static constexpr uint64_t kMaxAgentOutput = uint64_t{64} << 20;

  RunFunction(const BencodedDict& message, std::weak_ptr<ITaskCallback> callback);
  ~RunFunction() override;

  bool Execute(ActiveList& active) override;
  void Cancel(bool stopping) override;

  void OnScriptFinished(int32_t result) override;
  void OnScriptControl(IScriptControl* control) override;
  void OnScriptOutput(const ByteVector& chunk, uint64_t length, bool isError) override;

  void ConnectScriptSignals(ExecuteScriptJob& job);

 private:
  ByteVector errorOutput_;
  ByteVector output_;
  uint64_t droppedBytes_ = 0;
  // Of droppedBytes_, those dropped for the agent's bound.
  uint64_t agentDroppedBytes_ = 0;
  // What this run holds of the agent's kMaxAgentOutput.
  uint64_t heldBytes_ = 0;
  void ReleaseOutput();
  std::mutex controlMutex_;
  IScriptControl* control_ = nullptr;
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<SignalConnector> connector_;
};

}  // namespace MarlundCpu
