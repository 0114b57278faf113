#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/PatternFeed.h"
#include "util/posix/PosixUtil.h"

// Pattern texts read from a list file. The file is read again only when its
// modification time (to the nanosecond) or its size changed since the last
// read; a missing file is created with the kind's default content, behind a
// UTF-8 byte order mark, at the next rebuild. Files are read with a size
// bound, so a huge file fails only its own feed.
class PatternList::FileFeed : public PatternList::Feed {
 public:
  // The largest list file read; a larger one gives the feed no patterns.
  static constexpr uint64_t kMaxFileSize = 16 * 1024 * 1024;

  void Deserialize(const BencodedDict& dict) override;
  void Serialize(BencEntity& dict) const override;
  std::vector<std::string> GetPatterns(bool& changed) override;
  bool IsSerializable() const override { return true; }
  const char* GetName() const override { return "FileFeed"; }

  const std::string& GetFilePath() const { return filePath_; }
  void SetFilePath(std::string path) { filePath_ = std::move(path); }

 protected:
  FileFeed() = default;

  // Turns the file's text (after the byte order mark) into texts: lines end
  // at LF, CR or NUL, a run of CR and LF is one end, a NUL ends the text; a
  // line whose first byte is '#' is a comment. text[length] is a NUL.
  virtual void ParseText(char* text, size_t length);
  // Writes the file with the kind's default content (WriteFile).
  virtual void CreateDefaultFile() = 0;
  // Replaces the file with EF BB BF and content. A failure is not reported:
  // the next rebuild finds the file still missing and tries again.
  void WriteFile(std::string_view content);
  // WriteFile of the header, then each name on a line of its own. A name
  // that begins with '#' would read back as a comment: it is written as
  // "**/" and the name, which matches the same paths.
  void WriteNames(std::string_view header, std::span<const char* const> names);

 private:
  void ReadFile();

  std::string filePath_;
  FileModTime lastModTime_{-1, 0};
  uint64_t lastSize_ = 0;
};
