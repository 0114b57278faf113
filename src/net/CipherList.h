#pragma once

#include <string>
#include <string_view>

#include "fs/util/TokenVector.h"

// The tunnel_ciphers setting: TLS suite names and the pseudo-suite
// "SYNC-SRP", which allows the SRP handler, separated by ';'. A value.
class CipherList : public TokenVector {
 public:
  static constexpr const char* kSrp = "SYNC-SRP";

  explicit CipherList(std::string_view text) : TokenVector(text, ';') {}

  // Some element is "SYNC-SRP", compared byte for byte.
  bool HasSrp() const;
  // The elements but "SYNC-SRP" joined with ':', or "PSK-AES128-GCM-SHA256"
  // when none remains.
  std::string ToTlsCipherString() const;
};
