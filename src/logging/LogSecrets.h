#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/LogSecretMatcher.h"

// The values of the secrets the agent holds (folder secrets, tokens,
// passwords, cloud keys), which the log's writer replaces by "***" wherever a
// line quotes them, whoever wrote the line: a service echoing a credential in
// its error, a peer's text, our own mistake. A holder registers its value
// when it takes it and lets it go when it drops it; a value held by several
// holders stays registered until the last lets go.
//
// Values shorter than kLeastLength are not registered: they would match
// ordinary text ("admin", a port, a size) and mask lines for nothing.
//
// Threads: any thread registers, lets go and masks. Registering takes a
// mutex and builds a new matcher when the set of values changes; masking
// reads the calling thread's copy of the current matcher and takes the mutex
// only when the set has changed since that thread's last line.
class LogSecrets {
 public:
  static constexpr size_t kLeastLength = 8;

  // Made on first use and never destroyed: secrets are dropped and lines
  // logged while the process exits.
  static LogSecrets& Instance();

  LogSecrets();
  LogSecrets(const LogSecrets&) = delete;
  LogSecrets& operator=(const LogSecrets&) = delete;
  ~LogSecrets();

  // One more holder of value (nothing for a value shorter than kLeastLength),
  // and of every form the agent's own encoders give it where that differs:
  // percent-encoded as a query, a path ("/" kept) or byte by byte, in either
  // case of hex digits; escaped for JSON or XML; base64 (either alphabet,
  // padding left off, whole and at each alignment inside a longer wrapped
  // text); hexadecimal of either case. A value the agent sends in a query, a
  // form or an object's key is quoted back so, one wrapped in base64 (a Basic
  // credential, a token) passes the log so, and a dump of bytes that held it
  // shows it in hexadecimal.
  void Add(std::string_view value);
  // One holder fewer of value; the last one's leaving unregisters it and
  // wipes the log's copies. A value not registered is ignored.
  void Remove(std::string_view value);

  // Replaces every registered value in the length bytes at text by "***" in
  // place; the new length.
  size_t Mask(char* text, size_t length);
  // The same for a text that a store or a listener keeps (a folder's status,
  // a saved error), masked as the log masks it.
  void Mask(std::string& text) { text.resize(Mask(text.data(), text.size())); }
  // Cuts text to its first most bytes for a log line, its registered values
  // masked first: a value the cut split would leave a prefix that the
  // writer no longer recognises. Whether anything was cut.
  bool CutForLog(std::string& text, size_t most);

  // How many distinct values (encoded forms among them) are registered.
  size_t Count();
  // The length of the longest registered form; 0 while none is. A value
  // that a cut at N splits lies wholly within the first N + this bytes.
  size_t LongestLength() const { return longest_.load(std::memory_order_acquire); }

 private:
  // Mutex held: one holder more or fewer of value; whether the set changed.
  bool AddLocked(std::string_view value);
  bool RemoveLocked(std::string_view value);
  // Mutex held: the values changed; bumps the generation. The matcher is
  // built when a text is next masked, not at each change: a holder made and
  // let go for each request (a login's password) would otherwise build it
  // twice a request.
  void MarkChanged();
  // Mutex held: a matcher of the values now registered, if they changed.
  void BuildIfStale();
  // Mutex held: value entered or left the set.
  void NoteSinceBuilt(std::string_view value, int change);
  std::shared_ptr<const LogSecretMatcher> Current();

  std::mutex mutex_;
  // Values and their holders' count.
  std::map<std::string, uint32_t, std::less<>> values_;
  // Null while nothing is registered.
  std::shared_ptr<const LogSecretMatcher> matcher_;
  // The values changed since matcher_ was built.
  bool stale_ = false;
  // Values that entered (+1) or left (-1) the set since matcher_ was built;
  // empty when the set is again the one it was built from.
  std::map<std::string, int, std::less<>> sinceBuilt_;
  // Changes with every new matcher; 0 means no value was ever registered.
  std::atomic<uint64_t> generation_{0};
  std::atomic<size_t> longest_{0};
  // Tells the threads' copies apart from another instance's (tests).
  const uint64_t id_;
};
