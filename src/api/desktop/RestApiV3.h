#pragma once

#include <string>
#include <string_view>

// The REST v3 routes of the local API and the one access token that guards
// them. The token is made at run time, never written to disk, and kept until
// the process exits: every run of the agent has a new one.
//
// Threads: EnsureToken on the thread that starts the HTTP server (the core
// thread); the token is read on the server's network thread and the core
// thread, under a mutex of the module.
namespace RestApiV3 {

// Registers the v3 router once (the core manager's start, before the HTTP
// server takes requests). Its table holds no route of its own yet: every
// path under "/api/v3/" is a REST path that answers 404 "Not found.".
void RegisterRoutes();

// Makes the token when there is none yet: the Base32 text (26 characters,
// "A" to "Z" and "2" to "7", no padding) of 16 bytes of the kernel's secure
// generator. An existing token stays. When the generator fails the token
// stays empty, and so no presented token is valid.
void EnsureToken();

// True only when a token exists and text has its length and its bytes,
// compared in constant time.
bool IsValidToken(std::string_view text);

// The token's text, empty before EnsureToken (what GET /api/v3/token gives).
std::string CurrentToken();

}  // namespace RestApiV3
