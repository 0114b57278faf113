// Dotted-path lookup, the change merge and the query-string reader of
// BencodedDict.

#include <utility>

#include "logging/Log.h"
#include "util/BencodedDict.h"
#include "util/UrlUtil.h"

namespace {

bool IsSkippedKey(const std::string& key, std::span<const std::string_view> skippedKeys) {
  for (const std::string_view skipped : skippedKeys) {
    if (key == skipped) return true;
  }
  return false;
}

// The report's keys arrive in order, so each entry goes at its end.
void AddToReport(BencMap& report, const std::string& key, BencEntity&& value) {
  report.Append(std::string(key)).second = std::move(value);
}

void MergeMaps(BencMap& base, BencMap& update, std::span<const std::string_view> skippedKeys,
               BencMap& report);

// base and update sit under key in their dictionaries. A changed value is
// reported by a reference that MergeMaps points at it once base is merged.
void MergeValue(const std::string& key, BencEntity& base, BencEntity& update, BencMap& report) {
  if (base.GetKind() != update.GetKind()) ASSERT_FAILED();
  if (update.IsDict() && base.IsDict()) {
    BencEntity changes(BENC_DICT);
    MergeMaps(base.GetMapUnchecked(), update.GetMapUnchecked(), {}, changes.GetMapUnchecked());
    if (!changes.GetMapUnchecked().empty()) AddToReport(report, key, std::move(changes));
    return;
  }
  if (update.Equals(base)) return;
  base = std::move(update);
  AddToReport(report, key, BencEntity(BENC_REF));
}

// One ordered pass over both maps. Keys are matched the way the dictionary
// matches them (as C strings), so a key can never be added beside an entry
// the dictionary already holds under it. New members go to the end of base
// (their values moved, not copied) and are merged into place once, at the
// end, so that a large update costs no shift per member.
void MergeMaps(BencMap& base, BencMap& update, std::span<const std::string_view> skippedKeys,
               BencMap& report) {
  const BencKeyLess less;
  const size_t baseMembers = base.size();
  size_t baseAt = 0;
  for (auto& [key, value] : update) {
    if (IsSkippedKey(key, skippedKeys)) continue;
    while (baseAt != baseMembers && less((base.begin() + baseAt)->first, key)) ++baseAt;
    if (baseAt != baseMembers && !less(key, (base.begin() + baseAt)->first)) {
      MergeValue(key, (base.begin() + baseAt)->second, value, report);
    } else {
      AddToReport(report, key, BencEntity(BENC_REF));
      base.Append(std::string(key)).second = std::move(value);
    }
  }
  base.MergeUnsortedTail(baseMembers);
  for (auto& [key, entry] : report) {
    if (entry.GetKind() == BENC_REF)
      entry.SetReference(&base.find(BencKeyLookup(key.c_str()))->second);
  }
}

void AddQueryParameter(BencEntity& parameters, std::string_view item, bool repeat) {
  const size_t equals = item.find('=');
  if (equals == std::string_view::npos || equals == 0) return;
  std::string text(item.substr(equals + 1));
  UrlDecodeString(text);
  BencodedDict::AddQueryValue(parameters, std::string(item.substr(0, equals)), std::move(text),
                              repeat);
}

}  // namespace

BencEntity* BencodedDict::FindPath(std::string_view path) {
  BencEntity* current = &AsEntity();
  while (true) {
    if (!current->IsDict()) return nullptr;
    const size_t dot = path.find('.');
    current = current->FindKey(std::string(path.substr(0, dot)));
    if (current == nullptr || dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

const BencEntity* BencodedDict::FindPath(std::string_view path) const {
  return const_cast<BencodedDict*>(this)->FindPath(path);
}

BencEntity BencodedDict::MergeChanges(BencodedDict& base, BencodedDict& update,
                                      std::span<const std::string_view> skippedKeys) {
  BencEntity report(BENC_DICT);
  if (!base.AsEntity().IsDict() || !update.AsEntity().IsDict()) {
    ASSERT_FAILED();
    return report;
  }
  MergeMaps(base.AsEntity().GetMapUnchecked(), update.AsEntity().GetMapUnchecked(), skippedKeys,
            report.GetMapUnchecked());
  return report;
}

void BencodedDict::AddQueryValue(BencEntity& parameters, std::string key, std::string text,
                                 bool repeat) {
  BencEntity value;
  value.TakeString(std::move(text));
  const auto [stored, inserted] = parameters.Emplace(std::move(key), BencEntity());
  if (inserted || !repeat) {
    *stored = std::move(value);
    return;
  }
  if (!stored->IsList()) {
    BencEntity values(BENC_LIST);
    values.Append(std::move(*stored));
    *stored = std::move(values);
  }
  stored->Append(std::move(value));
}

BencEntity BencodedDict::FromQueryString(std::string_view text, bool repeat) {
  std::string_view path;
  std::string_view query = text;
  const size_t mark = text.find('?');
  if (mark != std::string_view::npos) {
    if (mark + 1 < text.size()) {
      path = text.substr(0, mark);
      query = text.substr(mark + 1);
    } else {
      query = text.substr(0, mark);
    }
  }

  BencEntity parameters(BENC_DICT);
  while (!query.empty()) {
    const size_t ampersand = query.find('&');
    AddQueryParameter(parameters, query.substr(0, ampersand), repeat);
    if (ampersand == std::string_view::npos) break;
    query.remove_prefix(ampersand + 1);
  }

  BencEntity result(BENC_DICT);
  result.FindOrInsert(std::string(path), std::move(parameters));
  return result;
}
