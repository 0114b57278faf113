#include "fs/jobs/BaseEntryMessage.h"

#include <cstdio>

#include "fs/SyncFilesController.h"

namespace {

// The first component of every message's own lock path; no entry of a
// folder is ever named so.
constexpr const char kMessagesFolder[] = "messages_BFS@x!&js@J";

}  // namespace

BaseEntryMessage::BaseEntryMessage(SyncFilesController& controller) : BaseEntryJob(controller) {
  SetOwnLockPath();
}

BaseEntryMessage::BaseEntryMessage(SyncFilesController& controller, SyncFileEntry* entry)
    : BaseEntryJob(controller, entry) {
  SetOwnLockPath();
}

void BaseEntryMessage::SetOwnLockPath() {
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(this));
  SetTargetPath(MakeReservedPath(GetController().GetSeparator(), address));
}

PathVector BaseEntryMessage::MakeReservedPath(char separator, std::string_view name) {
  PathVector path(separator);
  path.Append(kMessagesFolder);
  path.Append(name);
  return path;
}

int32_t BaseEntryMessage::GetNextStep(SyncFilesController& controller) {
  Process(controller);
  return SKIP;
}
