#pragma once

#include <cstddef>
#include <string_view>

// The agent's client id: 16 URL-safe Base64 characters that name this
// installation in feedback reports, usage statistics and the mail
// subscription. The settings store sets it once during start-up, before other
// threads run; from then on any thread reads it (GetClientId) without a lock.
namespace ClientId {

constexpr size_t kLength = 16;

// Empty until set; never changes once set.
extern char text[kLength + 1];

}  // namespace ClientId

// Stores id when no client id is set yet and id has 1 to 16 characters and no
// NUL. True when stored.
bool SetClientId(std::string_view id);
