// The APIv1 methods about the agent as a whole.
#include <signal.h>

#include <chrono>
#include <thread>

#include "api/desktop/SyncApi.h"
#include "core/SyncManager.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencEntity.h"
#include "util/BuildIdentity.h"
#include "util/Version.h"
#include "util/linux/SyncPlatformAPI.h"

namespace SyncApi {
namespace {

std::string ErrorReply(int64_t code) {
  BencEntity reply(BENC_DICT);
  reply.InsertInt64("error", code);
  return reply.ToJson();
}

}  // namespace

int32_t GetOs(const BencEntity*, std::string& reply) {
  BencEntity answer(BENC_DICT);
  answer.InsertString("os", SyncPlatformAPI::GetOSName());
  reply = answer.ToJson();
  return kSuccess;
}

int32_t GetVersion(const BencEntity*, std::string& reply) {
  BencEntity answer(BENC_DICT);
  answer.InsertString("branding", "ORX");
  answer.InsertString("commit", BuildRevisionText());
  answer.InsertString("version", Version::Current().ToString(4));
  reply = answer.ToJson();
  return kSuccess;
}

int32_t GetMaxEventId(const BencEntity*, std::string& reply) {
  reply = "97";
  return kSuccess;
}

int32_t IsSyncing(const BencEntity*, std::string& reply) {
  SyncManager* manager = SyncManager::Instance();
  BencEntity answer(BENC_DICT);
  answer.InsertInt("error", 0);
  answer.InsertBool("value", manager != nullptr && manager->IsSyncing());
  reply = answer.ToJson();
  return kSuccess;
}

int32_t Shutdown(const BencEntity*, std::string& reply) {
  // The quit travels through the core thread, so this reply goes out first.
  RequestQuit(0, "", false);
  reply = ErrorReply(0);
  return kSuccess;
}

int32_t SimulateUnhandledException(const BencEntity*, std::string& reply) {
  std::thread([] {
    LogDebug(LogCategory::kLocalApi, "APIv1: will crash in 1 second");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    raise(SIGSEGV);
  }).detach();
  reply = ErrorReply(0);
  return kSuccess;
}

}  // namespace SyncApi
