#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/RunningProgram.h"

// What a user reads of the members' folders (REST v3 runs, get_folders,
// get_folder_peers), read every interval by tools/answers-watch.py beside
// the bytes on each member's disk, until the watch goes.
class AnswersWatch {
 public:
  // One reading of one member: the tool's "key=value" words.
  struct Sample {
    double t = 0;  // monotonic seconds, as steady_clock gives them here
    std::string who;
    std::map<std::string, std::string> fields;
    // The field as a number; fallback when it was not read.
    int64_t Int(const std::string& key, int64_t fallback = -1) const;
    std::string Text(const std::string& key) const;
    // The line as the tool wrote it, for messages.
    std::string line;
  };
  struct Watched {
    const AgentGroup::Member* member;
    std::string token;
  };

  AnswersWatch(const std::string& work, const std::vector<Watched>& members,
               double intervalSeconds = 0.1);
  ~AnswersWatch();
  AnswersWatch(const AnswersWatch&) = delete;
  AnswersWatch& operator=(const AnswersWatch&) = delete;

  bool Started() const { return program_ != nullptr && program_->Started(); }
  // Every sample so far, in order.
  std::vector<Sample> Samples() const;
  // The seconds on the clock the samples use.
  static double Now();

 private:
  std::string path_;
  std::unique_ptr<RunningProgram> program_;
};
