#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/PatternList.h"

// The name-only wildcard patterns of a pattern list that have a literal,
// prefix or suffix class, looked up by path component, so that a match costs
// a few table look-ups per component instead of one search of the path per
// pattern: a list of built-in names would otherwise scan each path some fifty
// times. Every other pattern is left to the list's ordered walk (Others).
//
// Built by the list, under its lock for writing, whenever its patterns
// change; read under the lock for reading. Holds views into the patterns, so
// it is rebuilt or cleared before any pattern goes.
class PatternNameIndex {
 public:
  using Patterns = std::deque<std::unique_ptr<PatternList::Pattern>>;

  void Build(const Patterns& patterns);
  void Clear();

  // The least position below limit of an indexed pattern whose full test
  // accepts a path holding this component; limit when there is none.
  size_t FirstMatch(std::string_view component, size_t limit) const;

  // The positions of the patterns that are not indexed, ascending.
  const std::vector<uint32_t>& Others() const { return others_; }

 private:
  // The prefix or the suffix patterns. Each is keyed by the affix byte next
  // to its wildcard (the first byte of a prefix, the last of a suffix); a
  // component is compared only with the patterns of its own edge byte, and
  // only when a filter on its two edge bytes lets it through.
  class AffixTable {
   public:
    // Suffixes: the affix ends the component; else it starts it.
    explicit AffixTable(bool suffixes) : atEnd_(suffixes) {}

    void Add(uint32_t position, std::string_view name, std::string_view affix);
    // Orders the entries for FirstMatch once all are added.
    void Sort();
    void Clear();
    size_t FirstMatch(std::string_view component, size_t limit) const;

   private:
    struct Entry {
      unsigned char key;
      uint32_t position;
      std::string_view name;
      std::string_view affix;
    };
    static constexpr size_t kPairFilterBits = 4096;
    static size_t PairFilterBit(unsigned char edge, unsigned char next);

    // The byte at distance from the edge next to the wildcard; text is
    // longer than distance.
    unsigned char EdgeByte(std::string_view text, size_t distance) const {
      return static_cast<unsigned char>(atEnd_ ? text[text.size() - 1 - distance] : text[distance]);
    }

    const bool atEnd_;
    // Edge bytes of one-byte affixes, and edge byte pairs of longer ones.
    std::bitset<256> singleFilter_;
    std::bitset<kPairFilterBits> pairFilter_;
    // By key, then position.
    std::vector<Entry> entries_;
  };

  // Bits of a literal name's first byte, last byte and length: a component
  // whose bit is clear cannot equal any literal name.
  static constexpr size_t kLiteralFilterBits = 4096;
  static size_t LiteralFilterBit(std::string_view name);

  std::unordered_map<std::string_view, uint32_t> literals_;
  std::bitset<kLiteralFilterBits> literalFilter_;
  AffixTable prefixes_{false};
  AffixTable suffixes_{true};
  std::vector<uint32_t> others_;
};
