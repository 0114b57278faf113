#include "core/CoreWarningErrorsSet.h"

#include <utility>

#include "util/BencEntity.h"
#include "util/BencodedDict.h"

void CoreWarningErrorsSet::WriteExtraInfo(BencodedDict& dict) const {
  BencEntity list(BENC_LIST);
  for (const SYNC_ERROR code : errors_) list.AppendInt64(code);
  dict.Insert("errors", std::move(list));
}
