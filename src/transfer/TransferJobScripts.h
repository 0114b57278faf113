#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ExecuteScriptJob.h"
#include "util/BencEntity.h"

class BencStreamWriter;
class BencodedDict;
class ScriptLauncher;

// The scripts a transfer job holds: four command dictionaries keyed by
// operating system ("win", "osx", "linux", each {"script", "shell", "ext"}),
// a time window per kind, the environment handed to every script and the
// launcher that runs them. Core thread.
class TransferJobScripts {
 public:
  // The kinds, in the index order of the commands and windows.
  enum Kind : int32_t {
    kMaster = 0,       // pre-indexing, "master_command"
    kPreMove = 1,      // "pre_move_command"
    kCommand = 2,      // post-download, "command"
    kComplete = 3,     // "complete_command"
  };
  static constexpr int32_t kKindCount = 4;

  // A window of seconds after local midnight; unset while either is -1.
  struct Window {
    int64_t start = -1;
    int64_t duration = -1;
    bool IsSet() const { return start != -1 && duration != -1; }
  };
  using Environment = ExecuteScriptJob::Environment;

  TransferJobScripts();

  // Each kind's command dictionary; an empty dictionary when never set.
  const BencEntity& GetCommand(int32_t kind) const { return commands_[Index(kind)]; }
  void SetCommand(int32_t kind, const BencEntity& command);
  const Window& GetWindow(int32_t kind) const { return windows_[Index(kind)]; }
  void SetWindow(int32_t kind, const Window& window) { windows_[Index(kind)] = window; }
  const Environment& GetEnvironment() const { return environment_; }
  void SetEnvironment(Environment environment) { environment_ = std::move(environment); }
  const std::shared_ptr<ScriptLauncher>& GetLauncher() const { return launcher_; }
  void SetLauncher(std::shared_ptr<ScriptLauncher> launcher) { launcher_ = std::move(launcher); }

  // The entry of this agent's system ("linux") of the kind's command; three
  // empty texts, with found false, when there is none.
  ScriptParams MakeScriptParams(int32_t kind, bool& found) const;
  // Operating system -> script text, for the entries whose script is set.
  static BencEntity GetScriptTexts(const BencEntity& command);

  // The record keys "master_command" to "env_vars" (the last only when
  // there are variables).
  void Serialize(BencStreamWriter& writer) const;
  // Reads them back; a damaged "env_vars" is left out, with damaged set.
  void Load(const BencodedDict& record, bool& damaged);

 private:
  static size_t Index(int32_t kind);

  std::array<BencEntity, kKindCount> commands_;
  std::array<Window, kKindCount> windows_;
  Environment environment_;
  std::shared_ptr<ScriptLauncher> launcher_;
};
