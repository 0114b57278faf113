#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/PeerID.h"
#include "core/SettingsFixture.h"
#include "core/SyncManager.h"
#include "gui/webui/desktop/SyncJSApi.h"
#include "support/TestTransfer.h"
#include "util/BencEntity.h"

// A desktop page's script interface over a core manager made on a fresh
// settings store (terms not yet accepted); the test's folders go at the end.
class SyncJSApiFixture : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    Settings::MarkLoaded();
    UpdateCachedClocks();
    savedPeerId_ = PeerID::GetCurrent();
    manager_ = SyncManager::Create();
    ASSERT_TRUE(manager_->LoadStateFile());
    {
      ScopedCoreLock lock;
      manager_->ApplyState();
    }
    api_ = std::make_shared<SyncJSApi>();
  }
  void TearDown() override {
    api_.reset();
    {
      ScopedCoreLock lock;
      while (!manager_->GetAllTransfers().empty()) {
        BaseTransfer* transfer = manager_->GetAllTransfers().front();
        if (auto* test = dynamic_cast<TestTransfer*>(transfer); test != nullptr) {
          test->removable = true;
        }
        manager_->RemoveTransfer(transfer, false);
      }
    }
    SyncManager::Destroy();
    PeerID::SetCurrent(savedPeerId_);
    SettingsFixture::TearDown();
  }

  BencEntity Call(const std::string& action, const BencEntity& params,
                  SyncApiActionSource source = kSyncApiSourceWebui, uint32_t* status = nullptr) {
    BencEntity reply(BENC_DICT);
    const uint32_t result = api_->CallAction(action, params, reply, source);
    if (status != nullptr) *status = result;
    return reply;
  }
  static BencEntity Params(std::initializer_list<std::pair<const char*, const char*>> items) {
    BencEntity params(BENC_DICT);
    for (const auto& [key, value] : items) params.InsertString(key, value);
    return params;
  }
  // Accepts the terms as a queued call does.
  void Agree() {
    uint32_t status = 0;
    Call("setlicenseagreed", Params({{"value", "1"}}), kSyncApiSourceQueued, &status);
    ASSERT_EQ(status, 200u);
  }

  PeerID savedPeerId_;
  SyncManager* manager_ = nullptr;
  std::shared_ptr<SyncJSApi> api_;
};
