#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "net/http/HttpIncomingMessage.h"

// A response parsed from its bytes, as the HTTP client receives it.
inline std::unique_ptr<HttpServerResponse> Received(const std::string& bytes) {
  auto response =
      std::make_unique<HttpServerResponse>([](HttpIncomingMessage*) {}, nullptr, 1 << 20);
  std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  response->Consume(&view);
  if (!response->IsCompleted()) response->Finish(true);
  return response;
}
