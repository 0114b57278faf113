#include "util/BuildIdentity.h"

#include "util/ParseUtil.h"
#include "util/Version.h"

const std::string& BuildRevisionText() {
  static const std::string text = "a0b108d8087f652fa82912dcaa90796e877d7fea";
  return text;
}

const std::string& BuildVersionText() {
  static const std::string text = [] {
    const std::string release = Version::Current().ToString(3);
    return release + "." + std::to_string(static_cast<uint32_t>(ParseVersionString(release)));
  }();
  return text;
}
