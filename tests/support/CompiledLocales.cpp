/*
 * Points LOCPATH at the folder, then runs localedef once for each name and fails the test with its
 * output on a nonzero result.
 */
#include "support/CompiledLocales.h"

#include <gtest/gtest.h>

CompiledLocales::CompiledLocales(const std::vector<std::string>& names)
    : path_("LOCPATH", folder_.Path().c_str()) {
  for (const std::string& name : names) {
    const std::string source = name.substr(0, name.find('.'));
    std::string output;
    EXPECT_EQ(
        RunCommand("localedef -i " + source + " -f UTF-8 '" + (folder_ / name) + "' 2>&1", &output),
        0)
        << name << ": " << output;
  }
}
