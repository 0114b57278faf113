#pragma once

// Switches for features that only some platforms have.

// System-native placeholder files (files listed before their content is
// downloaded): none on this platform.
constexpr bool ArePlaceholdersSupported() {
  return false;
}
