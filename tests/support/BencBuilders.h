#pragma once

#include <cstdint>
#include <string>

#include "util/BencEntity.h"

// Single values for tables of cases, each of the kind its setter gives.
BencEntity Int(int32_t value);
BencEntity Int64(int64_t value);
BencEntity Bool(bool value);
BencEntity Double(double value);
BencEntity Str(const std::string& text);
