#include "core/WebuiListen.h"

#include <cstdlib>
#include <mutex>

#include "util/BencodedDict.h"

namespace {

constexpr const char* kKey = "webui.listen";

struct ListenAddress {
  std::mutex mutex;
  std::string text;
};

ListenAddress& State() {
  static auto* state = new ListenAddress();
  return *state;
}

struct HostAndPort {
  std::string host;
  uint32_t port = 0;
};

HostAndPort Split(const std::string& text) {
  HostAndPort parts;
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    parts.host = text;
    return parts;
  }
  if (text.find(':', colon + 1) != std::string::npos) return parts;
  parts.host = text.substr(0, colon);
  parts.port = static_cast<uint32_t>(strtoul(text.c_str() + colon + 1, nullptr, 10));
  return parts;
}

}  // namespace

std::string WebuiListen::Get() {
  ListenAddress& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.text;
}

void WebuiListen::Set(const std::string& address) {
  ListenAddress& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.text = address;
}

void WebuiListen::Load(const BencodedDict& settings) {
  Set(settings.GetString(kKey));
}

void WebuiListen::Save(BencodedDict& settings) {
  settings.Delete(kKey);
  settings.InsertUtf8String(kKey, Get());
}

void WebuiListen::SetHost(const std::string& host) {
  ListenAddress& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.text = host + ":" + std::to_string(Split(state.text).port);
}

void WebuiListen::SetPort(uint32_t port) {
  ListenAddress& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.text = Split(state.text).host + ":" + std::to_string(port);
}

uint32_t WebuiListen::GetPort() {
  return Split(Get()).port;
}

std::string WebuiListen::GetHost() {
  return Split(Get()).host;
}
