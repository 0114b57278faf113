#pragma once

#include <memory>
#include <mutex>
#include <string>

class HttpClientConnection;

// The e-mail subscription request: remembers in settings.dat that an address
// was given and sends it once, Base64-encoded, to the update service with a
// GET whose answer is not read. Query values are percent-encoded, so a "+"
// of the Base64 text or an "&" of the target arrives as sent.
//
// Threads: SetEmail on the web UI action's thread, the completion on the core
// thread; the handle under mutex_.
class EmailCollection {
 public:
  static EmailCollection& Instance();

  void SetEmail(const std::string& email, const std::string& target);
  static bool IsEmailSet();
  // Closes a request still under way; the main thread calls it when its
  // loop ends, while the network that carries the connection still exists.
  void Cancel();
  // The request's URL for the address and target.
  static std::string SubscribeUrl(const std::string& email, const std::string& target);

 private:
  EmailCollection() = default;

  std::mutex mutex_;
  std::shared_ptr<HttpClientConnection> connection_;
};
