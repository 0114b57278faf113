#include <gtest/gtest.h>

#include <string>

#include "api/desktop/SyncApi.h"
#include "util/BencEntity.h"

namespace {

TEST(SyncApiJobsTest, ScriptsHaveOneEntryPerSystemWithItsShell) {
  EXPECT_EQ(SyncApi::MakeCommandScripts("echo \"a\" > b").ToJson(),
            R"({"linux":{"ext":"sh","script":"echo \"a\" > b","shell":"/bin/sh"},)"
            R"("osx":{"ext":"sh","script":"echo \"a\" > b","shell":"/bin/sh"},)"
            R"("win":{"ext":"cmd","script":"echo \"a\" > b","shell":"cmd.exe /q /c"}})");
}

}  // namespace
