#include "core/ClientId.h"

#include <cstring>

namespace ClientId {

char text[kLength + 1];

}  // namespace ClientId

bool SetClientId(std::string_view id) {
  if (ClientId::text[0] != '\0' || id.empty() || id.size() > ClientId::kLength ||
      id.find('\0') != std::string_view::npos) {
    return false;
  }
  memcpy(ClientId::text, id.data(), id.size());
  ClientId::text[id.size()] = '\0';
  return true;
}
