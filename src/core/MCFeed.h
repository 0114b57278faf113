#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/PatternFeed.h"

// Pattern text that arrives as one block (from the console or a setting): one
// pattern per non-empty line, remembered with the CRC-32 of the block so that
// the same block sent again is recognised.
class PatternList::MCFeed : public PatternList::Feed {
 public:
  void Deserialize(const BencodedDict& dict) override;
  void Serialize(BencEntity& dict) const override;
  bool IsSerializable() const override { return true; }
  // The bytes that end a line of the block.
  virtual std::string_view GetSeparators() const { return separators_; }

  // Appends the block's non-empty lines to the texts (as they are: no trimming
  // and no comments) and keeps the CRC-32 of the block as received. With
  // normalize, backslashes become '/'.
  void SetText(std::string_view text, bool normalize);
  uint32_t GetTextHash() const { return textHash_; }

  // The CRC-32 by which blocks are compared.
  static uint32_t HashText(std::string_view text);

 protected:
  MCFeed() = default;

 private:
  uint32_t textHash_ = 0;
  std::string separators_ = "\r\n";
};
