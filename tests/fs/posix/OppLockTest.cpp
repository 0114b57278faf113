#include "fs/posix/OppLock.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class NeverCalled final : public OppLockListener {
 public:
  void OnOppLockBroken(const std::string&) override { ADD_FAILURE() << "a stub lock broke"; }
};

TEST(OppLockTest, EveryLockIsAHeldStubWhateverTheStorageOrSwitch) {
  NeverCalled listener;
  for (int32_t kind : {0, 1, 6, 8}) {
    for (bool enabled : {false, true}) {
      std::string path = "/data/file";
      const std::shared_ptr<OppLock> lock =
          OppLock::Create(kind, path, enabled, enabled ? &listener : nullptr);
      path[1] = 'X';
      ASSERT_NE(lock, nullptr);
      EXPECT_NE(dynamic_cast<StubOppLock*>(lock.get()), nullptr);
      EXPECT_EQ(lock->GetPath(), "/data/file") << "a copy of the path";
      EXPECT_EQ(lock->GetError(), 0u);
      EXPECT_FALSE(lock->IsBroken());
      EXPECT_FALSE(lock->RequiresHandleLocking());
      lock->Release();
      EXPECT_FALSE(lock->IsBroken());
    }
  }
}

}  // namespace
