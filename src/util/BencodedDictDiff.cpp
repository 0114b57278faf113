#include "util/BencodedDict.h"

BencEntity BencodedDict::Diff(const BencodedDict& base, const BencodedDict& update) {
  BencEntity changes(BENC_DICT);
  for (const auto& [key, value] : update.AsEntity().GetMapUnchecked()) {
    const BencEntity* old = base.Find(key);
    if (old != nullptr && old->IsDict() && value.IsDict()) {
      BencEntity nested = Diff(old->AsDict(), value.AsDict());
      if (nested.GetMapUnchecked().size() != 0) changes.AsDict().Insert(key, std::move(nested));
      continue;
    }
    if (old == nullptr || !old->Equals(value)) changes.AsDict().InsertCopy(key, value);
  }
  return changes;
}

void BencodedDict::MergeDiff(BencodedDict& base, const BencodedDict& diff) {
  for (const auto& [key, value] : diff.AsEntity().GetMapUnchecked()) {
    BencEntity* old = base.Find(key);
    if (old != nullptr && old->IsDict() && value.IsDict()) {
      MergeDiff(old->AsDict(), value.AsDict());
    } else {
      base.ReplaceCopy(key, value);
    }
  }
}
