/*
 * Runs a polling tool beside a test and turns the text it writes into samples. The constructor
 * starts the tool with one argument per member, and its readings come back through the answers
 * file. That file is read afresh on each call, so samples can be taken while the tool still runs.
 * The destructor kills the tool.
 */
#include "support/AnswersWatch.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/LocalApiClient.h"
#include "support/RunProgram.h"

int64_t AnswersWatch::Sample::Int(const std::string& key, int64_t fallback) const {
  const auto found = fields.find(key);
  if (found == fields.end() || found->second.empty() || found->second == "-") return fallback;
  char* end = nullptr;
  const long long value = strtoll(found->second.c_str(), &end, 10);
  // Text left over after the digits gives the fallback too: "12" returns 12, while "0.5" stops at
  // the dot and falls back.
  return *end == '\0' ? value : fallback;
}

std::string AnswersWatch::Sample::Text(const std::string& key) const {
  const auto found = fields.find(key);
  return found == fields.end() ? std::string() : found->second;
}

AnswersWatch::AnswersWatch(const std::string& work, const std::vector<Watched>& members,
                           double intervalSeconds)
    : path_(work + "/answers.txt") {
  std::vector<std::string> arguments = {"python3", SourceDir() + "/tools/answers-watch.py", path_,
                                        std::to_string(intervalSeconds)};
  for (const Watched& watched : members) {
    // The member's name ends at the "="; its API address, token and folder follow in that order,
    // split by commas.
    arguments.push_back(watched.member->name +
                        "=http://127.0.0.1:" + std::to_string(LocalApi::ApiPort(*watched.member)) +
                        "," + watched.token + "," + watched.member->folder);
  }
  program_ = std::make_unique<RunningProgram>(arguments, work, work + "/answers-watch.out");
}

AnswersWatch::~AnswersWatch() {
  if (program_ != nullptr) program_->Kill();
}

double AnswersWatch::Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<AnswersWatch::Sample> AnswersWatch::Samples() const {
  std::vector<Sample> samples;
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    Sample sample;
    sample.line = line;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      const size_t equals = word.find('=');
      if (equals == std::string::npos) continue;
      // Splitting at the first "=" lets a value hold others: "a=b=c" stores "b=c" under "a". A
      // repeated key keeps its last value.
      sample.fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    // A line cut short by the tool's end has no time at its end.
    const auto t = sample.fields.find("t");
    if (t == sample.fields.end()) continue;
    sample.t = atof(t->second.c_str());
    sample.who = sample.Text("who");
    samples.push_back(std::move(sample));
  }
  return samples;
}
