#include "util/MediaType.h"

#include <gtest/gtest.h>

namespace {

TEST(GetMimeTypeByExtension, LastExtensionWithoutCase) {
  struct Case {
    const char* name;
    const char* mediaType;  // null: none
  };
  const Case cases[] = {
      {"index.HTML", "text/html"},
      {"index.htm", "text/html"},
      {"clip.mp2", "audio/mpeg"},
      {"a.b.JPG", "image/jpeg"},
      {"icon.ico", "image/vnd.microsoft.icon"},
      {"x.3gp", "video/3gpp"},
      {"x.swa", "application/x-director"},
      {"archive.tar.gz", nullptr},
      {"README", nullptr},
      {"name.", nullptr},
      {".js", "text/javascript"},
      {"dir.png/file", nullptr},
  };
  for (const Case& c : cases) {
    const char* mediaType = GetMimeTypeByExtension(c.name);
    if (c.mediaType == nullptr) {
      EXPECT_EQ(mediaType, nullptr) << c.name;
    } else {
      EXPECT_STREQ(mediaType, c.mediaType) << c.name;
    }
  }
}

}  // namespace
