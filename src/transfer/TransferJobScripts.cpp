#include "transfer/TransferJobScripts.h"

#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

constexpr const char* kCommandKeys[TransferJobScripts::kKindCount] = {
    "master_command", "pre_move_command", "command", "complete_command"};
// This agent's entry of a command dictionary.
constexpr const char* kOwnSystem = "linux";

std::string TextOf(const BencodedDict& dict, const char* key) {
  const BencEntity* value = dict.Find(key);
  return value != nullptr && value->IsString() ? value->GetString() : std::string();
}

}  // namespace

TransferJobScripts::TransferJobScripts() {
  for (BencEntity& command : commands_) command = BencEntity(BENC_DICT);
}

size_t TransferJobScripts::Index(int32_t kind) {
  return static_cast<size_t>(kind >= 0 && kind < kKindCount ? kind : int32_t{kComplete});
}

void TransferJobScripts::SetCommand(int32_t kind, const BencEntity& command) {
  BencEntity copy = command;
  copy.MakeOwned();
  commands_[Index(kind)] = std::move(copy);
}

ScriptParams TransferJobScripts::MakeScriptParams(int32_t kind, bool& found) const {
  const BencEntity& command = GetCommand(kind);
  const BencEntity* entry = command.IsDict() ? command.AsDict().Find(kOwnSystem) : nullptr;
  found = entry != nullptr && entry->IsDict();
  if (!found) return ScriptParams();
  const BencodedDict& dict = entry->AsDict();
  return ScriptParams{TextOf(dict, "script"), TextOf(dict, "shell"), TextOf(dict, "ext")};
}

BencEntity TransferJobScripts::GetScriptTexts(const BencEntity& command) {
  BencEntity texts(BENC_DICT);
  if (!command.IsDict()) return texts;
  for (const char* system : {"win", "osx", "linux"}) {
    const BencEntity* entry = command.AsDict().Find(system);
    if (entry == nullptr || !entry->IsDict()) continue;
    const std::string script = TextOf(entry->AsDict(), "script");
    if (!script.empty()) texts.AsDict().InsertString(system, script);
  }
  return texts;
}

void TransferJobScripts::Serialize(BencStreamWriter& writer) const {
  for (int32_t kind = 0; kind < kKindCount; ++kind) {
    writer.AddString(kCommandKeys[kind]).AddEntity(commands_[static_cast<size_t>(kind)]);
  }
  // Only the two windows the console sets are kept.
  const Window& post = windows_[kCommand];
  const Window& preMove = windows_[kPreMove];
  writer.AddString("script_execution_window_start").AddInt64(post.start);
  writer.AddString("script_execution_window_duration").AddInt64(post.duration);
  writer.AddString("pre_move_script_execution_window_start").AddInt64(preMove.start);
  writer.AddString("pre_move_script_execution_window_duration").AddInt64(preMove.duration);
  if (environment_.empty()) return;
  writer.AddString("env_vars").AddToken("l");
  for (const auto& [name, value] : environment_) {
    writer.AddToken("d");
    writer.AddString("name").AddString(name.c_str());
    writer.AddString("value").AddString(value.c_str());
    writer.AddToken("e");
  }
  writer.AddToken("e");
}

void TransferJobScripts::Load(const BencodedDict& record, bool& damaged) {
  damaged = false;
  const BencEntity* master = record.Find(kCommandKeys[kMaster]);
  if (master != nullptr && master->IsDict()) SetCommand(kMaster, *master);
  for (int32_t kind : {kPreMove, kCommand, kComplete}) {
    const BencEntity* command = record.Find(kCommandKeys[kind]);
    if (command != nullptr) SetCommand(kind, *command);
  }
  environment_.clear();
  if (const BencEntity* variables = record.Find("env_vars")) {
    if (!variables->IsList()) {
      damaged = true;
    } else {
      const BencodedList& list = variables->AsList();
      for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencodedDict* pair = list.GetDict(i);
        if (pair == nullptr) {
          damaged = true;
          continue;
        }
        environment_.emplace_back(TextOf(*pair, "name"), TextOf(*pair, "value"));
      }
    }
  }
  windows_[kCommand] = Window{record.GetInt("script_execution_window_start", -1),
                              record.GetInt("script_execution_window_duration", -1)};
  windows_[kPreMove] = Window{record.GetInt("pre_move_script_execution_window_start", -1),
                              record.GetInt("pre_move_script_execution_window_duration", -1)};
}
