#pragma once

// The process of a tools/ program that starts the agent as it always does and
// hosts one stand-in transfer in it, in place of the sync folders that will
// own what the program exercises.

#include <clocale>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "core/CoreLock.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "logging/Log.h"
#include "posix/AgentMain.h"
#include "posix/MainLoop.h"
#include "transfer/BaseTransfer.h"
#include "util/BuildIdentity.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/RunProcess.h"

// First thing in main: the standard descriptors, the run server (started
// while the process is one thread, as the agent's own main does: started
// later it is a fork of every thread of the agent) and the locale the agent
// runs in (numbers always in "C").
inline void PrepareHostedAgentProcess() {
  OpenMissingStandardDescriptors();
  StartRunServer(0, nullptr);
  setlocale(LC_ALL, "");
  setlocale(LC_ALL, "en_US.UTF-8");
  setlocale(LC_NUMERIC, "C");
}

// Starts the agent with args (the program's own options taken out), adds the
// transfer that open makes on the core thread (under the core lock; null when
// it cannot open, which logs failure and ends the agent) and runs the main
// loop. The agent's exit code.
inline int RunHostedAgent(std::vector<char*> args,
                          const std::function<std::unique_ptr<BaseTransfer>()>& open,
                          const char* failure) {
  args.push_back(nullptr);
  const int result = InitAgent(static_cast<int>(args.size() - 1), args.data());
  if (result != -1) {
    SyncManager::Destroy();
    return result;
  }
  bool opened = false;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  if (PostFunctionToMessageThread([&opened, &open, done] {
        {
          ScopedCoreLock lock;
          std::unique_ptr<BaseTransfer> transfer = open();
          opened = transfer != nullptr && SyncManager::Instance()->AddTransfer(transfer.release());
        }
        done->set_value();
      })) {
    ran.wait();
  }
  if (!opened) {
    LogAlways("%s", failure);
    RequestMainLoopQuit();
  }
  return RunMainLoop(BuildRevisionText(), BuildVersionText());
}
