#pragma once

#include <string>
#include <string_view>

// Text helpers the cloud back-ends share for reply values (quoted ETags,
// padded numbers). No state: any thread.

// The text without the characters of set at either end.
std::string Trim(std::string_view text, std::string_view set);
// The text without the characters of set at its start.
std::string TrimLeft(std::string_view text, std::string_view set);
