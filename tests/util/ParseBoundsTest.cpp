// What a parse of outside text may build: for every kind of outside text and
// every parser, texts of cheap elements (runs of empty containers, deep nests
// side by side, many tiny keys) whose trees would take several times the
// kind's bound, and one string past it, fail, and the heap holds at most about
// the bound meanwhile; a tree well within the bound still parses.
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/AllocatedBytes.h"
#include "util/BencJsonParser.h"
#include "util/Bencoding.h"
#include "util/ParseBounds.h"

namespace {

// A list slot, which every element takes at least once.
constexpr size_t kSlot = sizeof(BencEntity);

std::string Repeated(const std::string& piece, size_t count) {
  std::string out(piece.size() * count, '\0');
  for (size_t i = 0; i < count; ++i)
    memcpy(out.data() + i * piece.size(), piece.data(), piece.size());
  return out;
}

std::string Compress(const std::string& content) {
  uLongf length = compressBound(content.size());
  std::string out(length, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                      reinterpret_cast<const Bytef*>(content.data()), content.size(),
                      Z_DEFAULT_COMPRESSION),
            Z_OK);
  out.resize(length);
  return out;
}

// One way text reaches a tree: its grammar's shapes and the parse.
struct Parser {
  const char* name;
  bool json;
  // True when the text parsed.
  std::function<bool(const std::string& text, size_t treeBytes)> parse;
};

const std::vector<Parser>& Parsers() {
  static const std::vector<Parser> parsers = {
      {"copying", false,
       [](const std::string& text, size_t bound) {
         BencEntity out;
         return Bencoding::Parse(text.data(), out, text.data() + text.size(), bound) != nullptr &&
                out.GetKind() != BENC_NONE;
       }},
      {"in place", false,
       [](const std::string& text, size_t bound) {
         BencEntity out;
         return Bencoding::ParseInPlace(text.data(), text.size(), out, bound) != nullptr &&
                out.GetKind() != BENC_NONE;
       }},
      {"inflating", false,
       [](const std::string& stream, size_t bound) {
         BencEntity out;
         Bencoding::ParseCompressed(out, stream.data(), stream.size(), size_t{256} << 20, bound);
         return out.GetKind() != BENC_NONE;
       }},
      {"JSON", true,
       [](const std::string& text, size_t bound) {
         BencJson::Parser parser(0, bound);
         return parser.ParseText(text.data(), text.size());
       }},
  };
  return parsers;
}

// A text of one shape whose tree takes at least treeBytes.
struct Shape {
  const char* name;
  // How many times its bound a hostile text's tree takes: a string's bytes
  // are what it costs, so one just past the bound shows it refused.
  size_t timesTheBound;
  std::function<std::string(bool json, size_t treeBytes)> make;
};

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"empty lists", 4,
       [](bool json, size_t bytes) {
         const size_t count = bytes / kSlot + 1;
         return json ? "[" + Repeated("[],", count) + "[]]" : "l" + Repeated("le", count) + "e";
       }},
      {"deep nests side by side", 4,
       [](bool json, size_t bytes) {
         constexpr size_t kDepth = 500;
         const size_t count = bytes / (kDepth * kSlot) + 1;
         const std::string nest = json ? Repeated("[", kDepth) + Repeated("]", kDepth) + ","
                                       : Repeated("l", kDepth) + Repeated("e", kDepth);
         return json ? "[" + Repeated(nest, count) + "[]]" : "l" + Repeated(nest, count) + "e";
       }},
      {"tiny keys", 4,
       [](bool json, size_t bytes) {
         const size_t count = bytes / sizeof(BencMap::Member) + 1;
         std::string text = json ? "{" : "d";
         for (size_t i = 0; i < count; ++i) {
           const std::string key = std::to_string(i);
           text += json ? "\"" + key + "\":0," : std::to_string(key.size()) + ":" + key + "i0e";
         }
         return text + (json ? "\"\":0}" : "e");
       }},
      {"one long string", 1,
       [](bool json, size_t bytes) {
         const std::string text(bytes + 1, 'a');
         return json ? "[\"" + text + "\"]" : "l" + std::to_string(text.size()) + ":" + text + "e";
       }},
  };
  return shapes;
}

// Kinds share bounds, and the bencoding parsers their texts: each text is
// made once.
const std::string& Text(const Parser& parser, const Shape& shape, size_t treeBytes) {
  static std::map<std::tuple<std::string, std::string, size_t>, std::string> texts;
  const std::string form = parser.json ? "JSON" : "bencoding";
  const auto plain = std::make_tuple(form, std::string(shape.name), treeBytes);
  if (texts.find(plain) == texts.end()) texts[plain] = shape.make(parser.json, treeBytes);
  if (std::string(parser.name) != "inflating") return texts[plain];
  const auto compressed = std::make_tuple(std::string("zlib"), std::string(shape.name), treeBytes);
  if (texts.find(compressed) == texts.end()) texts[compressed] = Compress(texts[plain]);
  return texts[compressed];
}

TEST(ParseBounds, CheapElementsPastAKindsBoundFailWithinIt) {
  ASSERT_TRUE(PeakAllocatedBytes::Available()) << "needs a sanitizer's allocator hooks";
  std::set<size_t> played;
  for (const ParseBounds::Kind& kind : ParseBounds::kOutsideKinds) {
    // Kinds of one bound are one case.
    if (!played.insert(kind.treeBytes).second) continue;
    for (const Parser& parser : Parsers()) {
      for (const Shape& shape : Shapes()) {
        SCOPED_TRACE(std::string(kind.name) + ", " + parser.name + ", " + shape.name);
        const std::string& text = Text(parser, shape, shape.timesTheBound * kind.treeBytes);
        bool parsed = true;
        int64_t peak = 0;
        {
          const PeakAllocatedBytes allocated;
          parsed = parser.parse(text, kind.treeBytes);
          peak = allocated.Bytes();
        }
        EXPECT_FALSE(parsed);
        // A list's array is charged as it doubles, so the one it outgrew may
        // still be there while the last is made.
        EXPECT_LT(peak, static_cast<int64_t>(kind.treeBytes * 3 / 2 + (2u << 20)))
            << peak << " bytes at most for a bound of " << kind.treeBytes;
      }
    }
  }
}

TEST(ParseBounds, TreesWellWithinAKindsBoundParse) {
  for (const ParseBounds::Kind& kind : ParseBounds::kOutsideKinds) {
    for (const Parser& parser : Parsers()) {
      for (const Shape& shape : Shapes()) {
        SCOPED_TRACE(std::string(kind.name) + ", " + parser.name + ", " + shape.name);
        // An eighth: the bound also charges arrays that doubled, and a JSON
        // value's slot twice.
        EXPECT_TRUE(parser.parse(Text(parser, shape, kind.treeBytes / 8), kind.treeBytes));
      }
    }
  }
}

// The largest texts the agent takes from well-behaved senders parse within
// their kinds' bounds: a tracker's reply of peers filling its byte bound, a
// lock frame closing 20,000 names, a merge step of its most files.
TEST(ParseBounds, TheLargestWellBehavedTextsParse) {
  std::string peers;
  for (size_t i = 0; peers.size() < (size_t{1} << 20); ++i) {
    const std::string id = std::string(12, 'p') + std::to_string(10000000 + i);
    peers += "d1:p20:" + id + "2:lpi" + std::to_string(1000 + i % 60000) +
             "e8:tcp_listl6:" + std::string("\x7F\0\0\x01\x1F\x90", 6) + "ee";
  }
  std::string names;
  for (size_t i = 0; i < 20000; ++i) {
    const std::string name = "x" + std::to_string(1000000000 + i).substr(1);
    names += std::to_string(name.size()) + ":" + name + "d1:ai0e1:si7ee";
  }
  std::string files;
  for (size_t i = 0; i < 1000; ++i) {
    const std::string name = "folder/file-" + std::to_string(i) + ".txt";
    files += "d1:n" + std::to_string(name.size()) + ":" + name +
             "1:si123456789e1:ti1700000000e1:hl20:" + std::string(20, 'h') +
             "e2:sg64:" + std::string(64, 's') + "1:fi0e1:vi3e2:idi" + std::to_string(i) + "ee";
  }
  const struct {
    ParseBounds::Kind kind;
    std::string text;
  } texts[] = {
      {ParseBounds::kPeerPacket, "d5:peersl" + peers + "e5:share20:" + std::string(20, 's') + "e"},
      {ParseBounds::kPeerMessage,
       "d1:c5:locks1:m2:sl1:nd4:docsd1:nd" + names + "eee13:startup_tokeni5ee"},
      {ParseBounds::kPeerMessage, "d1:m5:files1:fl" + files + "ee"},
  };
  for (const auto& [kind, text] : texts) {
    SCOPED_TRACE(std::string(kind.name) + " of " + std::to_string(text.size()) + " bytes");
    BencEntity out;
    EXPECT_EQ(Bencoding::Parse(text.data(), out, text.data() + text.size(), kind.treeBytes),
              text.data() + text.size());
    EXPECT_TRUE(out.IsDict());
  }
}

}  // namespace
