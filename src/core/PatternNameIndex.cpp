#include "core/PatternNameIndex.h"

#include <algorithm>

#include "core/WildcardPattern.h"
#include "util/Wildcard.h"

size_t PatternNameIndex::AffixTable::PairFilterBit(unsigned char edge, unsigned char next) {
  return (edge * 67u + next) % kPairFilterBits;
}

void PatternNameIndex::AffixTable::Add(uint32_t position, std::string_view name,
                                       std::string_view affix) {
  const unsigned char key = EdgeByte(affix, 0);
  if (affix.size() == 1) {
    singleFilter_.set(key);
  } else {
    pairFilter_.set(PairFilterBit(key, EdgeByte(affix, 1)));
  }
  entries_.push_back({key, position, name, affix});
}

void PatternNameIndex::AffixTable::Sort() {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

void PatternNameIndex::AffixTable::Clear() {
  singleFilter_.reset();
  pairFilter_.reset();
  entries_.clear();
}

size_t PatternNameIndex::AffixTable::FirstMatch(std::string_view component, size_t limit) const {
  const unsigned char key = EdgeByte(component, 0);
  if (!singleFilter_.test(key) &&
      (component.size() < 2 || !pairFilter_.test(PairFilterBit(key, EdgeByte(component, 1))))) {
    return limit;
  }
  auto entry =
      std::lower_bound(entries_.begin(), entries_.end(), key,
                       [](const Entry& e, unsigned char wanted) { return e.key < wanted; });
  // Entries of one key are in position order: the first that matches is the
  // least of them.
  for (; entry != entries_.end() && entry->key == key && entry->position < limit; ++entry) {
    const std::string_view affix = entry->affix;
    if (affix.size() > component.size()) continue;
    const size_t at = atEnd_ ? component.size() - affix.size() : 0;
    if (component.compare(at, affix.size(), affix) == 0 && WildcardMatch(entry->name, component)) {
      return entry->position;
    }
  }
  return limit;
}

void PatternNameIndex::Clear() {
  literals_.clear();
  literalFilter_.reset();
  prefixes_.Clear();
  suffixes_.Clear();
  others_.clear();
}

size_t PatternNameIndex::LiteralFilterBit(std::string_view name) {
  const auto first = static_cast<unsigned char>(name.front());
  const auto last = static_cast<unsigned char>(name.back());
  return (first * 131u + last * 17u + name.size()) % kLiteralFilterBits;
}

void PatternNameIndex::Build(const Patterns& patterns) {
  Clear();
  // Positions are walked in ascending order, so each table keeps the first
  // position of equal names and sorts stably into position order.
  for (size_t at = 0; at < patterns.size(); ++at) {
    const auto position = static_cast<uint32_t>(at);
    const auto* wildcard = dynamic_cast<const PatternList::WildcardPattern*>(patterns[at].get());
    if (wildcard == nullptr || !wildcard->IsNameOnly()) {
      others_.push_back(position);
      continue;
    }
    const std::string_view name = wildcard->GetComponents()[0];
    const std::string_view affix = wildcard->GetAffixText();
    if (wildcard->IsLiteral()) {
      literals_.emplace(name, position);
      literalFilter_.set(LiteralFilterBit(name));
    } else if (wildcard->IsPrefix()) {
      prefixes_.Add(position, name, affix);
    } else if (wildcard->IsSuffix()) {
      suffixes_.Add(position, name, affix);
    } else {
      others_.push_back(position);
    }
  }
  prefixes_.Sort();
  suffixes_.Sort();
}

size_t PatternNameIndex::FirstMatch(std::string_view component, size_t limit) const {
  if (component.empty()) return limit;
  if (!literals_.empty() && literalFilter_.test(LiteralFilterBit(component))) {
    const auto found = literals_.find(component);
    if (found != literals_.end() && found->second < limit) limit = found->second;
  }
  return suffixes_.FirstMatch(component, prefixes_.FirstMatch(component, limit));
}
