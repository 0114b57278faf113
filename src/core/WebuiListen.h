#pragma once

#include <cstdint>
#include <string>

class BencodedDict;

// The web UI's listen address ("webui.listen"), kept in the settings file
// beside the store's keys. Any thread, under a lock of its own.
class WebuiListen {
 public:
  static std::string Get();
  static void Set(const std::string& address);

  // Takes the text under "webui.listen" of the settings dictionary; the empty
  // text when the key is absent or holds no string.
  static void Load(const BencodedDict& settings);
  // Puts the text under "webui.listen", replacing the entry, also when empty.
  static void Save(BencodedDict& settings);

  // The text split at ":": exactly two parts give host and decimal port, one
  // part the host and port 0, any other count an empty host and port 0. The
  // setters rebuild "host:port" from the new part and the other old one.
  static void SetHost(const std::string& host);
  static void SetPort(uint32_t port);
  static uint32_t GetPort();
  static std::string GetHost();
};
