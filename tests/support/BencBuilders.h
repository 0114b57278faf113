#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/BencEntity.h"
#include "util/ByteVector.h"

// Single values for tables of cases, each of the kind its setter gives.
BencEntity Int(int32_t value);
BencEntity Int64(int64_t value);
BencEntity Bool(bool value);
BencEntity Double(double value);
BencEntity Str(const std::string& text);

// The keys of a bencoded dictionary's top level in the order they are
// written (records keep a fixed order, not the sorted one); empty when the
// bytes do not read as one.
std::vector<std::string> DictKeysInOrder(const ByteVector& bytes);
