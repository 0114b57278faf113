#include "util/posix/MachineId.h"

#include <gtest/gtest.h>

#include "support/TempFolder.h"

namespace {

TEST(MachineId, IsTheWholeSystemdFileWhenThereIsOne) {
  const std::string systemd = ReadFileText("/etc/machine-id");
  if (!systemd.empty()) {
    EXPECT_EQ(ReadMachineId(), systemd);
  } else {
    EXPECT_EQ(ReadMachineId(), ReadFileText("/var/lib/dbus/machine-id"));
  }
}

// Files that hold no id (missing, a folder, empty, too big, or what systemd
// writes before the first boot is done) are passed over.
TEST(MachineId, TheFirstFileHoldingAnIdWins) {
  TempFolder folder;
  const std::string empty = folder.Write("empty", "");
  const std::string first = folder.Write("first", "0123abcd\n");
  const std::string second = folder.Write("second", "ffff\n");
  const std::string missing = folder / "missing";
  const std::string big = folder.Write("big", std::string(100, 'b'));
  const std::string booting = folder.Write("booting", "uninitialized\n");
  const std::string bare = folder.Write("bare", "uninitialized");

  EXPECT_EQ(ReadFirstMachineId({missing.c_str(), folder.Path().c_str(), empty.c_str(),
                                booting.c_str(), bare.c_str(), first.c_str(), second.c_str()},
                               64),
            "0123abcd\n");
  EXPECT_EQ(ReadFirstMachineId({big.c_str(), second.c_str()}, 64), "ffff\n");
  EXPECT_EQ(ReadFirstMachineId({missing.c_str(), empty.c_str(), booting.c_str()}, 64), "");
}

}  // namespace
