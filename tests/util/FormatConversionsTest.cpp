#include "util/FormatConversions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FormatConversions, ListsWhatTheFormatterReads) {
  struct Case {
    std::string format;
    const char* tokens;
  };
  const Case cases[] = {
      {"no conversions", ""},
      {"%s and %d", "s,d,"},
      {"%-10.3s|%+05d|%#x|% d|%:3u", "s,d,x,d,u,"},
      {"%Lu in %d files%s", "Lu,d,s,"},
      {"%lZ %Z %t %z", "lZ,Z,t,z,"},
      {"%*d %.*s %*.*f", "*,d,*,s,*,*,f,"},
      // Read nothing.
      {"100%% done", ""},
      {"%q %k %y", ""},
      {"ends with %", ""},
      {"ends with %-0", ""},
      // A star reads its int even when the text ends right after it.
      {"ends with %*", "*,"},
      // Placeholders left in a text are conversions too: "%A" reads an
      // address, and "% U" (a blank flag) a text.
      {"%APPNAME% Upgrade", "A,U,"},
      // A blank after "%" is a flag: "50% done" reads an int.
      {"50% done", "d,"},
      {std::string("%s\0%d", 5), "s,"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatConversions(c.format), c.tokens) << c.format;
}

}  // namespace
