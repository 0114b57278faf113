/*
 * Writes a feed's texts as a bencoded list of strings and reads them back, skipping elements that
 * are not strings and appending to the texts already held.
 */
#include "core/PatternFeed.h"

#include "util/BencEntity.h"
#include "util/BencodedList.h"

void PatternList::Feed::Deserialize(const BencodedDict& dict) {
  const BencEntity* list = dict.Find("patterns");
  if (list == nullptr || !list->IsList()) return;
  for (const BencEntity& text : list->GetVectorUnchecked()) {
    if (text.IsString()) patterns_.push_back(text.GetString());
  }
}

void PatternList::Feed::Serialize(BencEntity& dict) const {
  BencEntity* list = dict.AsDict().InsertList("patterns");
  for (const std::string& text : patterns_) list->AsList().AppendString(text.data(), text.size());
}

// Leaves the flag as it came, because one flag is passed through every feed of a rebuild.
std::vector<std::string> PatternList::Feed::GetPatterns(bool&) {
  return patterns_;
}
