#pragma once

#include <cstddef>
#include <string>

// Text inside the agent is UTF-8, and so is the platform's native encoding:
// the conversions copy texts unchanged and report success.

// out holds a copy of length bytes (length (size_t)-1: up to the NUL). When
// status is given it receives 0 for valid UTF-8 (up to the NUL), else -1.
void MakeUtf8String(std::string& out, const char* text, size_t length, int* status = nullptr);
