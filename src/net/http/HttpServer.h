#pragma once

#include <string>

#include "crypto/Secrets.h"

// The embedded HTTP server's part of the web UI credentials: turning a new
// password into the stored salt and hash, and the value checks that the
// settings store runs for the web UI's user name and address restriction.
namespace HttpServer {

// Makes `webui.salt` the Base64 text (44 characters) of 32 bytes of the
// secure random source and `webui.hashword` the SHA-1 digest of that text
// followed by password, both in one step under the settings store's value
// lock, and empties `webui.password`, so that the plain password is neither
// kept nor saved. False, with salt and hash unchanged, when no random bytes
// or no digest could be had; `webui.password` is emptied all the same. Runs
// on the thread that writes the setting.
bool SetWebUIPassword(const char* password);

// Keeps password, the web UI's as set last, registered with the log (an
// empty one registers nothing), and the one it replaces too, until the next
// change, so that a line quoting either back (a console function's reply, a
// request carrying it under any parameter name) masks it. Called by every path that
// stores a new password, and by a check that a given one matches the stored
// digest (after a restart only the digest is stored). Any thread.
void HoldWebUIPasswordForLog(const char* password);

// Keeps the stored salt and digest (`webui.salt`, `webui.hashword`) registered
// with the log, and the pair they replace until the next change: a line
// quoting either (the digest in hexadecimal of either case, the salt as
// stored or percent-encoded) would let a reader guess the password offline.
// Called when the settings are loaded and by every path that stores a new
// pair. Any thread.
void HoldStoredWebUIPasswordForLog();

// The stored form of a web UI password: a new salt (the Base64 text of 32
// bytes of the secure random source) and the SHA-1 digest of the salt text
// followed by password. False, with salt and hash untouched, when no random
// bytes or no digest could be had. Any thread; stores nothing.
bool HashWebUIPassword(const char* password, std::string* salt, Secrets::Blob* hash);

// The check of `webui.username`: a null or empty text is out of range (2),
// anything else valid (0).
int ValidateWebUIUsername(const char* text);

// The check of `webui.restrict`: a null or empty text is valid (no
// restriction). Otherwise a comma-separated list, blanks around an entry and
// empty entries ignored. An entry is an IPv4 address, other than 0.0.0.0 (2),
// optionally followed by "/" and a dotted mask with 2 to 32 leading one bits
// and no other (else 2) or a prefix length from 1 to 31 as atoi reads it
// (else 1); or an IPv6 address (a "%" scope allowed; a "/" suffix is not
// checked). Anything else is malformed (1). The first bad entry decides.
int ValidateWebUIRestrict(const char* text);

}  // namespace HttpServer
