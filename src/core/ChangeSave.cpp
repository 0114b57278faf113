#include "core/ChangeSave.h"

#include <cstring>

#include "core/CoreLock.h"
#include "core/SyncManager.h"
#include "crypto/AppSecrets.h"

namespace ChangeSave {
namespace {

std::string NotSavedText(const char* what, int error) {
  return std::string(what) + " cannot be saved: " + (error != 0 ? strerror(error) : "not written");
}

}  // namespace

std::string SaveKept(Keeps keeps) {
  // Saved now, the change would be lost at the next start, its secrets
  // stored under a key that is not: refused as a write that fails.
  if (keeps != kKeepsNothing) {
    if (const std::string unsavable = AppSecrets::Instance().UnsavableReason();
        !unsavable.empty()) {
      return "the settings cannot be saved: " + unsavable;
    }
  }
  ScopedCoreLock lock;
  if ((keeps & kKeepsSettings) != 0) {
    if (int error = 0; !SyncManager::SaveSettings(&error)) {
      return NotSavedText("the settings", error);
    }
  }
  if ((keeps & kKeepsState) != 0) {
    SyncManager* manager = SyncManager::Instance();
    // Before the state is applied a save would write an empty one over it.
    if (manager == nullptr || !SyncManager::IsStarted()) {
      return "the state cannot be saved: the agent is still starting";
    }
    if (int error = 0; !manager->SaveState(&error)) return NotSavedText("the state", error);
  }
  return "";
}

}  // namespace ChangeSave
