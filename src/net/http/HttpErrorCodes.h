#pragma once

#include <cstdint>
#include <string>

// The reason phrase of an HTTP status (RFC 9110's), for error texts; an
// unknown status gives "Unknown HTTP code <status>". Any thread.
std::string HttpStatusText(uint32_t status);
