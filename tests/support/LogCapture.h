#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Captures the log's lines for the life of the object (one at a time), with
// the debug options created and their masks set to the given values; restores
// the masks and the log's output when destroyed.
class LogCapture {
 public:
  explicit LogCapture(uint32_t logMask = 0x80000000u, uint32_t featuresMask = 0);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines without their time prefix.
  std::vector<std::string> Lines() const;
  // Lines as written, time prefix included.
  std::vector<std::string> RawLines() const;
  // True when some line (without prefix) contains text.
  bool Contains(const std::string& text) const;
  // The captured lines that contain text.
  size_t CountContaining(const std::string& text) const;
  size_t Count() const;
  void Clear();

 private:
  // On the heap: a capture usually lives on a test's stack, and a mutex of a
  // later object at the same stack address would look to ThreadSanitizer like
  // this one (std::mutex ends without telling it), making up lock orders.
  const std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::vector<std::string> lines_;
  uint32_t savedLogMask_;
  uint32_t savedFeaturesMask_;
};

// True when line begins with "[YYYY-MM-DD hh:mm:ss.mmm] ".
bool HasLogTimePrefix(const std::string& line);
