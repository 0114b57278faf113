#pragma once

#include <cstddef>

// What the web UI's credential checks take from the configuration: whether
// the web UI password may be empty (true unless the configuration file's
// `webui` section says `allow_empty_password` false). Any thread.
void SetAllowEmptyPassword(bool allow);
bool IsEmptyPasswordAllowed();

// Whether password (length bytes) is the web UI password: with no hash
// stored (`webui.hashword` empty), exactly when it is empty; otherwise when
// SHA-1 over `webui.salt` followed by the password equals the stored hash,
// compared in constant time. Salt and hash are read as one pair. Any thread.
bool CheckWebUIPassword(const char* password, size_t length);
// Whether a password hash is stored.
bool IsWebUIPasswordSet();
