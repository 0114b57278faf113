#pragma once

#include <string>
#include <vector>

#include "core/SyncError.h"

// The web UI's user name and password: checking a password against the stored
// salted digest and changing name and password together after the old
// password was confirmed. The store itself is the settings store's
// (`webui.username`, `webui.salt`, `webui.hashword`), written in one step
// under its value lock (SettingValueLock), so that a check on the HTTP
// server's thread always sees one pair, the old or the new, never a mix.
//
// Threads: checks on any thread (the HTTP server's network thread);
// SetWebUICredentials on the core thread, under the settings lock for the
// whole change, so that two changes cannot interleave.

// Whether the web UI password may be empty (the configuration file's
// `webui` section, `allow_empty_password`; true unless it says false).
void SetAllowEmptyPassword(bool allow);
bool IsEmptyPasswordAllowed();

// Whether a password digest is stored (`webui.hashword` not empty).
bool IsWebUIPasswordSet();

// True when password matches the stored one: with no digest stored only the
// empty password does; otherwise SHA-1 of the salt text and the password
// equals the digest (compared in constant time).
bool CheckWebUIPassword(const std::string& password);

// The Basic authentication check: userName equals `webui.username` and
// password passes CheckWebUIPassword, both judged against one reading of the
// stored name, salt and digest.
bool CheckWebUICredentials(const std::string& userName, const std::string& password);

// Registers with the log (HttpServer::HoldWebUIPasswordForLog) the first of
// texts that is the stored password: after a start only its digest is
// known, and a request may quote it (a query value) before any login gives
// it. Texts shorter than the log registers are not tried. Any thread.
void HoldWebUIPasswordQuoted(const std::vector<std::string>& texts);

// Changes user name and password, refusing before anything changes: a new
// password without a user name (SE_WU_MISSING_USERNAME), an empty new
// password where empty ones are not allowed (SE_WU_PASSWORD_EMPTY), an old
// password that does not match (SE_WU_PASSWORD_MISMATCH; with no password
// set the old one must be empty). An empty new password clears the digest:
// no password is set from then on. The settings are saved; 0 on success,
// SE_UNKNOWN_ERROR when no salt or digest could be made (nothing changes).
SYNC_ERROR SetWebUICredentials(const std::string& userName, const std::string& oldPassword,
                               const std::string& newPassword);
