#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "api/desktop/RestDispatch.h"

class BaseTransfer;
class BencEntity;
class SyncApiConnection;

// The REST v3 routes of the local API and the one access token that guards
// them. The token is made at run time, never written to disk, and kept until
// the process exits: every run of the agent has a new one.
//
// Threads: EnsureToken on the thread that starts the HTTP server (the core
// thread); the token is read on the server's network thread and the core
// thread, under a mutex of the module. The route handlers run on the core
// thread (the API connection runs REST requests there) and answer 503 while
// no core manager exists.
namespace RestApiV3 {

// Registers the route table once (the core manager's start, before the
// HTTP server takes requests); a path under "/api/v3/" that no row takes
// answers 404 "Not found.".
void RegisterRoutes();

// The route table (the local faces' gate test enumerates it).
std::span<const RestDispatch::Route> Routes();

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

// The route handlers (RestDispatch::Handler): the HTTP status, the body and
// its content type.
int32_t GetToken(uint64_t userValue, uint64_t source, BencEntity& params, std::string& contentType,
                 std::string& body, SyncApiConnection* connection);
int32_t GetClient(uint64_t userValue, uint64_t source, BencEntity& params, std::string& contentType,
                  std::string& body, SyncApiConnection* connection);
int32_t PatchClient(uint64_t userValue, uint64_t source, BencEntity& params,
                    std::string& contentType, std::string& body, SyncApiConnection* connection);
int32_t GetTags(uint64_t userValue, uint64_t source, BencEntity& params, std::string& contentType,
                std::string& body, SyncApiConnection* connection);
int32_t PatchTags(uint64_t userValue, uint64_t source, BencEntity& params, std::string& contentType,
                  std::string& body, SyncApiConnection* connection);
// RestApiV3Runs.cpp: every run, or those of the "#run_id" parameter.
int32_t GetRuns(uint64_t userValue, uint64_t source, BencEntity& params, std::string& contentType,
                std::string& body, SyncApiConnection* connection);
int32_t PatchTransfer(uint64_t userValue, uint64_t source, BencEntity& params,
                      std::string& contentType, std::string& body, SyncApiConnection* connection);

// A run record's members, written into an empty dictionary: the summary
// (identity, status, type and current errors), and the details (the summary
// with sizes, traffic, peers, permission and the kind's times).
void WriteRunSummary(const BaseTransfer& transfer, BencEntity& record);
void WriteRunDetails(BaseTransfer& transfer, BencEntity& record);

}  // namespace RestApiV3
