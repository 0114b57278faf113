#pragma once

#include <string>
#include <utility>

// The folder whose work a thread's cloud requests do, for requests whose
// URL names a place beside the folder (the storage probes, taken in the
// parent of a path the service holds as an object): while the scope stands,
// a request the thread starts that keeps failing is named in that folder's
// status too, whichever place it is for. Scopes nest; one thread.
class CloudRequestsFor {
 public:
  // storagePath: the folder's storage path as its transfer holds it.
  explicit CloudRequestsFor(std::string storagePath)
      : previous_(std::exchange(Current(), std::move(storagePath))) {}
  ~CloudRequestsFor() { Current() = std::move(previous_); }
  CloudRequestsFor(const CloudRequestsFor&) = delete;
  CloudRequestsFor& operator=(const CloudRequestsFor&) = delete;

  // The thread's folder; empty outside any scope.
  static std::string& Current() {
    thread_local std::string folder;
    return folder;
  }

 private:
  std::string previous_;
};
