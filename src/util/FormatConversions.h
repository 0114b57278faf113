#pragma once

#include <string>
#include <string_view>

// The arguments a format text makes FormatArgs read, in order: one token per
// "*" width or precision ("*") and per conversion that reads an argument (its
// length character, if any, and letter), each followed by ",". Two texts with
// the same tokens may be formatted with the same arguments; a text that is
// formatted with arguments meant for another text of other tokens reads them
// as the wrong types. Flags, widths, precisions, "%%" and letters that are no
// conversion read nothing and give no token. The text ends at its first NUL.
std::string FormatConversions(std::string_view format);
