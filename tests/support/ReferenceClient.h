#pragma once

// A reference client (tools/cloud-folder/s3-objects.py,
// tools/azure-blob-client.js, tools/azure-files-double/sdk-client.mjs) kept
// running in its serve mode between requests, for tests that check a
// service every second: the interpreter and the service's library start
// once, not at every check (boto3's import alone is 0.45 s of CPU).
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/RunTool.h"

// Any thread, under mutex_. The server starts on the first request, in the
// environment, working folder and network and mount namespaces of its
// caller; a request from another of them (or after the server ended) starts
// a new one, so each answer is what the one-shot command would have given
// there.
class ReferenceClient {
 public:
  // program starts the client ({"node", script}, with "env" and variables
  // before it where it needs them); "--serve" follows it. Each request's
  // command line is fixed (endpoint, keys) and then its own arguments. A
  // request unanswered after bound fails and the server is killed.
  ReferenceClient(std::vector<std::string> program, std::vector<std::string> fixed,
                  std::chrono::milliseconds bound = std::chrono::seconds(300));
  ~ReferenceClient();
  ReferenceClient(const ReferenceClient&) = delete;
  ReferenceClient& operator=(const ReferenceClient&) = delete;

  // The exit code and standard output of program fixed... arguments...,
  // as RunTool gives them (standard error goes to the test's). Exit code -1
  // and the reason as output when the server could not run or answer.
  ToolResult Run(const std::vector<std::string>& arguments);

 private:
  bool StartLocked(std::string& failure);
  // Ends the server: closing its input ends it, SIGKILL when it lingers.
  void StopLocked();
  // The server ended (reaped when so, or no longer our child).
  bool EndedLocked();
  // Sends request and reads the answer's line, within bound_.
  bool ExchangeLocked(const std::string& request, std::string& answer, std::string& failure);

  const std::vector<std::string> program_;
  const std::vector<std::string> fixed_;
  const std::chrono::milliseconds bound_;
  std::mutex mutex_;
  pid_t pid_ = -1;
  int requests_ = -1;  // the server's standard input
  int answers_ = -1;   // its standard output
  std::string context_;
};
