#pragma once

#include <string>

// The web UI values that the configuration file gives the embedded HTTP
// server: its certificate and private key files, whether it forces HTTPS and
// whether the web UI starts by itself. Any thread, under a lock of its own.
class WebUIOptions {
 public:
  struct Values {
    std::string certificateFile;
    std::string privateKeyFile;
    bool forceHttps = false;
    bool autostart = true;
  };

  static Values Get();
  static void Set(Values values);
};
