#pragma once

#include <string>

// The identity of this build that the main loop reports with a quit reason.
// Plain constants; any thread.

// The revision of the sources this build was made from: 40 lower-case
// hexadecimal digits, all "0" when the build did not know it.
const std::string& BuildRevisionText();

// The version as major.minor.patch followed by the packed number
// (major << 24 | minor << 16 | patch) that peers and statistics see, both from
// the running version: "4.1.1.67174401".
const std::string& BuildVersionText();
