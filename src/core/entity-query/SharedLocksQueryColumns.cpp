#include "core/entity-query/SharedLocksQueryColumns.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/entity-query/QueryColumnValues.h"
#include "core/entity-query/shared-locks/SharedLocksQueryComparator.h"
#include "orx/actions/SharedLocksActionUtils.h"

namespace {

using LockResult = SharedLocksQueryColumn::Result;
using LockOperation = SharedLocksQueryColumn::Operation;
using TextGetter = std::function<std::string(const LockEntry&)>;
using IntGetter = std::function<int64_t(const LockEntry&)>;

using namespace QueryColumnValues;

char Fold(char c, bool foldCase) {
  return foldCase ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
}

auto CreateStrComparator(TextGetter getter) {
  return [getter](const SharedLocksQueryComparator& comparator, const LockEntry& entry,
                  const BencEntity& value, const LockOperation& operation) {
    return LockResult(
        operation.Check(CompareText(getter(entry), value.GetStringView(), comparator.FoldsCase())));
  };
}

auto CreateStrMatcher(TextGetter getter) {
  return [getter](const SharedLocksQueryComparator&, const LockEntry& entry,
                  const boost::regex& regex) {
    return LockResult(EntityQuery::MatchWhole(getter(entry), regex));
  };
}

auto CreateStrFindSubstring(TextGetter getter) {
  return [getter](const SharedLocksQueryComparator& comparator, const LockEntry& entry,
                  const BencEntity& value) {
    const std::string text = getter(entry);
    const std::string_view wanted = value.GetStringView();
    const bool fold = comparator.FoldsCase();
    // Folding case, an empty value matches only a text that is not empty.
    if (wanted.empty()) return LockResult(!fold || !text.empty());
    const auto found =
        std::search(text.begin(), text.end(), wanted.begin(), wanted.end(),
                    [fold](char a, char b) { return Fold(a, fold) == Fold(b, fold); });
    return LockResult(found != text.end());
  };
}

auto CreateLockInt64Comparator(IntGetter getter) {
  return [getter](const SharedLocksQueryComparator&, const LockEntry& entry,
                  const BencEntity& value, const LockOperation& operation) {
    return LockResult(operation.Check(Sign(getter(entry), value.GetInt64(0))));
  };
}

SharedLocksQueryColumn TextColumn(TextGetter getter) {
  return {IsStr, CreateStrComparator(getter), CreateStrMatcher(getter),
          CreateStrFindSubstring(getter), nullptr};
}

SharedLocksQueryColumn IntColumn(bool (*validator)(const BencEntity&), IntGetter getter) {
  return {validator, CreateLockInt64Comparator(std::move(getter)), nullptr, nullptr, nullptr};
}

std::unordered_map<std::string_view, SharedLocksQueryColumn> MakeLockColumns() {
  std::unordered_map<std::string_view, SharedLocksQueryColumn> columns;
  columns.emplace("fileName", TextColumn([](const LockEntry& e) { return e.fileName; }));
  columns.emplace("path", TextColumn([](const LockEntry& e) { return e.path; }));
  columns.emplace("pathAndFileName", TextColumn(LockPathAndFileName));
  columns.emplace("userName", TextColumn([](const LockEntry& e) { return e.userName; }));
  columns.emplace("processName", TextColumn([](const LockEntry& e) { return e.processName; }));
  columns.emplace("exclusiveOwner",
                  TextColumn([](const LockEntry& e) { return LockOwnerText(e.exclusiveOwner); }));
  columns.emplace("exclusiveOwnerName",
                  TextColumn([](const LockEntry& e) { return e.exclusiveOwnerName; }));
  columns.emplace("lockOwner",
                  TextColumn([](const LockEntry& e) { return LockOwnerText(e.lockOwner); }));
  columns.emplace("lockOwnerName", TextColumn([](const LockEntry& e) { return e.lockOwnerName; }));
  columns.emplace("access",
                  IntColumn(IsAccess, [](const LockEntry& e) -> int64_t { return e.access; }));
  columns.emplace("shareAccess",
                  IntColumn(IsAccess, [](const LockEntry& e) -> int64_t { return e.shareAccess; }));
  columns.emplace("lockAquiryTime",
                  IntColumn(IsUInt, [](const LockEntry& e) { return e.lockAquiryTime; }));
  return columns;
}

const std::unordered_map<std::string_view, SharedLocksQueryColumn> kLockColumns = MakeLockColumns();

}  // namespace

const SharedLocksQueryColumn* FindSharedLocksQueryColumn(std::string_view name) {
  const auto found = kLockColumns.find(name);
  return found != kLockColumns.end() ? &found->second : nullptr;
}

const SharedLocksQueryColumn& SharedLocksDurationColumn() {
  static const SharedLocksQueryColumn column = {
      IsUInt,
      [](const SharedLocksQueryComparator& comparator, const LockEntry& entry,
         const BencEntity& value, const LockOperation& operation) {
        const int64_t duration =
            std::max<int64_t>(0, comparator.GetCurrentTime() - entry.lockAquiryTime);
        return LockResult(operation.Check(Sign(duration, value.GetInt64(0))));
      },
      nullptr, nullptr, nullptr};
  return column;
}
