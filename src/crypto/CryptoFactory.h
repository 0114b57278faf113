#pragma once

#include <openssl/types.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "crypto/BaseAes.h"
#include "crypto/BaseHash.h"

// Cipher and digest objects behind their interfaces, owned by the caller and
// ready for use, so that callers never name a concrete class.

// AES-128 with an all-zero key; the caller sets the key.
std::unique_ptr<BaseAes> CreateAes();
std::unique_ptr<BaseHash> CreateSha1();
std::unique_ptr<BaseHash> CreateSha2();

// The directory and the name joined by the directory's separator: a
// backslash when the directory begins with one, else a slash. The end of the
// directory is not looked at ("/a/" and "b" give "/a//b"); an empty directory
// or a lone separator gives the separator and the name.
std::string JoinDirAndName(std::string_view directory, const std::string& name);

// A standard place of trusted CA certificates: a PEM bundle file, or a
// directory of certificates under their hashed names.
struct TrustedCaLocation {
  const char* path;
  bool directory;
};

// Fills the trust store of context with the certificate authorities that
// peers are verified against, and logs the outcome. A configured location (a
// relative one lies in the storage folder) must be a regular file or a
// directory itself, not a link to one. An empty location takes the first
// standard location that exists with its kind (a symbolic link counts for
// either kind); later ones are not tried. Nothing is returned: a context
// whose store stayed empty fails to verify its peers. Any thread; each call
// works on its own context.
void LoadTrustedCaCertificates(SSL_CTX* context, const std::string& location);

// The file or folder that LoadTrustedCaCertificates would load for location
// now; empty when there is none. Any thread.
std::string TrustedCaPath(const std::string& location);

// Replaces the standard locations; an empty span restores the built-in ones.
// Tests point the search at their own files; call it before any context
// loads its store.
void SetTrustedCaLocations(std::span<const TrustedCaLocation> locations);
