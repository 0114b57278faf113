/*
 * Looks for kSrp among the tokens and joins the others with colons.
 */
#include "net/CipherList.h"

bool CipherList::HasSrp() const {
  for (const auto& token : GetTokens()) {
    if (token == kSrp) return true;
  }
  return false;
}

std::string CipherList::ToTlsCipherString() const {
  std::string text;
  for (const auto& token : GetTokens()) {
    if (token == kSrp) continue;
    if (!text.empty()) text += ':';
    text += token;
  }
  // Reached with empty text when the list holds nothing but kSrp.
  return text.empty() ? "PSK-AES128-GCM-SHA256" : text;
}
