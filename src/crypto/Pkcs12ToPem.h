#pragma once

#include <string>

#include "crypto/Secrets.h"
#include "util/ByteVector.h"

// What Pkcs12ToPem gives back.
struct Pkcs12ToPemResult {
  bool ok = false;
  // The certificate, then the private key unencrypted, both in PEM form.
  Secrets::Blob pem;
  // On failure: the step that failed ("bio create", "bio write", "read pkcs12",
  // "parse pkcs12", "write X509" or "write pk") and the crypto library's last
  // error text then.
  const char* failedStep = nullptr;
  std::string libraryError;
};

// Reads a PKCS#12 bundle (DER) with its password and writes its certificate
// and private key as PEM text; the bundle must hold both. Any thread; the
// calling thread's error queue of the library is left empty.
Pkcs12ToPemResult Pkcs12ToPem(const ByteVector& bundle, const char* password);
