#include "core/entity-query/QueryColumnValues.h"

#include <algorithm>
#include <cctype>

namespace QueryColumnValues {

bool IsUInt(const BencEntity& value) {
  return value.IsInteger() && value.GetInt64(0) >= 0;
}
bool IsInt(const BencEntity& value) {
  return value.IsInteger();
}
bool IsBool(const BencEntity& value) {
  return value.GetKind() == BENC_BOOL || IsUInt(value);
}
bool IsStr(const BencEntity& value) {
  return value.IsString();
}
bool IsAccess(const BencEntity& value) {
  return IsUInt(value) && value.GetInt64(0) <= 7;
}

int64_t ToInt64(const BencEntity& value) {
  return value.GetKind() == BENC_BOOL ? (value.GetBool(false) ? 1 : 0) : value.GetInt64(0);
}

int Sign(int64_t entity, int64_t query) {
  return entity < query ? -1 : entity == query ? 0 : 1;
}

int CompareText(std::string_view entity, std::string_view query, bool foldCase) {
  const size_t n = std::min(entity.size(), query.size());
  for (size_t i = 0; i < n; ++i) {
    int a = static_cast<unsigned char>(entity[i]);
    int b = static_cast<unsigned char>(query[i]);
    if (foldCase) {
      a = std::tolower(a);
      b = std::tolower(b);
    }
    if (a != b) return a < b ? -1 : 1;
  }
  return Sign(static_cast<int64_t>(entity.size()), static_cast<int64_t>(query.size()));
}

}  // namespace QueryColumnValues
