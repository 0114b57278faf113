#pragma once

#include <string>
#include <string_view>

// Checks on the names a share lists. No state: any thread.
namespace AfNames {

// The name for a log line, control bytes as "\xNN".
std::string Printable(std::string_view name);
// ASCII letters compared without regard to case, as the service compares
// names.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

}  // namespace AfNames
