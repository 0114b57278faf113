#pragma once

#include <cstdint>
#include <string_view>

#include "util/BencEntity.h"

// What the files and shared-locks columns share: the kinds of query values
// they accept and the three-way comparisons (-1 entity less, 0 equal, 1
// entity greater).
namespace QueryColumnValues {

// An integer that is not negative.
bool IsUInt(const BencEntity& value);
bool IsInt(const BencEntity& value);
// A boolean, or an integer that is not negative.
bool IsBool(const BencEntity& value);
// A string, owned or viewed.
bool IsStr(const BencEntity& value);
// An access mask: an integer from 0 to 7.
bool IsAccess(const BencEntity& value);

// Integers as they are, booleans as 0 or 1.
int64_t ToInt64(const BencEntity& value);
int Sign(int64_t entity, int64_t query);
// Byte-wise, folding ASCII case when asked.
int CompareText(std::string_view entity, std::string_view query, bool foldCase);

}  // namespace QueryColumnValues
