#include "lang/LocalizedStrings.h"

namespace {
// Size unit labels, the only entries the first layers read.
const char* const kUnitLabels[] = {"B", "EB", "GB", "kB", "MB", "PB", "TB"};
}  // namespace

const char* GetLocalizedString(int id) {
  if (id >= 0 && id < 7) return kUnitLabels[id];
  return "";
}
