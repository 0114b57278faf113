// A registered value leaves no readable piece of itself in what the agent
// logs, shows or stores, however a service or a peer broke it (a line break
// at any offset, the log's own spellings of one) or cased it (Base32 and
// hexadecimal, which anyone reads case-blind).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "cloud/od/ODCredentials.h"
#include "cloud/util/CloudResponse.h"
#include "core/TransferError.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "logging/LogSecretMatcher.h"
#include "logging/LogSecrets.h"
#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpLogText.h"
#include "orx/FormatEventsJob.h"
#include "orx/HistoryEventHandler.h"
#include "support/LogCapture.h"
#include "support/ReceivedResponse.h"
#include "support/TestSecret.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/string/HexText.h"
#include "util/string/StringUtil.h"

namespace {

// A value as the agent registers it, and the text of it a reader would
// look for (a digest's hexadecimal), with the run that counts as a piece.
struct Held {
  std::string name;
  std::string registered;
  std::string quoted;
  size_t piece;
  bool caseBlind;
};

// Each byte of bytes as the Latin-1 character of its code, in UTF-8.
std::string Latin1AsUtf8(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xC0 | byte >> 6);
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

std::vector<Held> HeldValues() {
  std::vector<Held> held;
  for (const RegisteredValueKind& kind : RegisteredValueKinds()) {
    held.push_back({kind.name, kind.value, kind.value, kReadRun, false});
  }
  held[2].caseBlind = true;  // the folder secret: Base32
  held.push_back({"S3 key id", "AKIAQMTESTKEYID7XZ4Q", "AKIAQMTESTKEYID7XZ4Q", kReadRun, false});
  const std::string digest(
      "\x9c\x1f\x00\x8e\x42\xd7\x0a\x33\xf1\x5b\x20\x6e\xa4\x0d\x77\xc2\x3f"
      "\x18\xe9\x51",
      20);
  held.push_back(
      {"web UI digest", digest, UpperHex(digest.data(), digest.size()), kReadHexRun, true});
  held.push_back({"web UI salt", "Qm9zYWx0K3Rlc3QvUU1URVNUU0VDUkVUX3NhbHQ0NDQ0NDQ=",
                  "Qm9zYWx0K3Rlc3QvUU1URVNUU0VDUkVUX3NhbHQ0NDQ0NDQ=", kReadRun, false});
  // Passwords a person chose, of a word's letters only: every run of them
  // is one a word of ordinary text could hold.
  for (const char* chosen : {"correcthorsebatterystaple", "Correcthorsebatterystaple"}) {
    held.push_back({"chosen password", chosen, chosen, kReadRun, false});
  }
  // Letters beyond ASCII, two bytes each: a piece's seven are fourteen bytes.
  const std::string beyond =
      "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"
      "2024"
      "\xD1\x81\xD0\xB5\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82";
  held.push_back({"password beyond ASCII", beyond, beyond, 2 * kReadRun, false});
  // Of a word's letters only: nothing but the escapes' reading finds it
  // when each of its bytes is escaped.
  const std::string wordOnly =
      "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"
      "\xD1\x81\xD0\xB5\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82\xD0\xBD\xD1\x8B\xD0\xB9";
  held.push_back({"word-only password beyond ASCII", wordOnly, wordOnly, 2 * kReadRun, false});
  // A password that is itself mojibake, that word's bytes as Latin-1
  // characters: most of them begin as a no-break space does.
  const std::string mojibake = Latin1AsUtf8(wordOnly);
  held.push_back({"mojibake password", mojibake, mojibake, 2 * kReadRun, false});
  return held;
}

struct Break {
  const char* name;
  const char* text;
};

// What a service or a log puts inside a value: the bytes themselves, the
// log's "?" for a control byte, the escapes of the error lines and JSON.
constexpr Break kBreaks[] = {
    {"CR", "\r"},
    {"LF", "\n"},
    {"CRLF", "\r\n"},
    {"CRLF and indent", "\r\n    "},
    {"the log's ?", "?"},
    {"the log's ??", "??"},
    {"\\n", "\\n"},
    {"\\r\\n", "\\r\\n"},
    {"\\u000a", "\\u000a"},
    {"\\x0a", "\\x0a"},
    {"\\012", "\\012"},
    {"\\x00", "\\x00"},
    {"&shy;", "&shy;"},
    {"&#173;", "&#173;"},
    {"%250A, encoded twice", "%250A"},
    {"%5Cn, encoded twice", "%5Cn"},
    {"%26shy%3B, encoded twice", "%26shy%3B"},
    // Spellings a reader reads through as well.
    {"a run of seven ?", "???????"},
    {"\\t escaped again", "\\\\t"},
    {"\\u000D\\u000A", "\\u000D\\u000A"},
    {"%0d%0a", "%0d%0a"},
    {"a line continued", "\\\n"},
    {"the log's continued line", "\\?"},
    {"no-break space", "\xC2\xA0"},
    {"&nbsp;", "&nbsp;"},
    {"zero-width space", "\xE2\x80\x8B"},
    {"line separator", "\xE2\x80\xA8"},
    {"\\u200b", "\\u200b"},
    {"byte order mark", "\xEF\xBB\xBF"},
    {"%C2%A0", "%C2%A0"},
    {"%e2%80%8b", "%e2%80%8b"},
};

// Whether the byte at at continues a character beyond ASCII: a text is cut
// between characters.
bool InsideACharacter(const std::string& text, size_t at) {
  return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

std::string Cased(const std::string& text, int which) {
  std::string out = text;
  for (size_t at = 0; at < out.size(); ++at) {
    const auto c = static_cast<unsigned char>(out[at]);
    const bool lower = which == 1 || (which == 3 && at % 2 == 0);
    out[at] = static_cast<char>(lower ? std::tolower(c) : which == 0 ? c : std::toupper(c));
  }
  return out;
}

// A service's XML error quoting the text, escaped as XML is.
std::string ErrorBody(const std::string& text) {
  const std::string quoted = XmlEscape(text.c_str());
  return "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>The key " +
         quoted + " does not match</Message><AWSAccessKeyId>" + quoted +
         "</AWSAccessKeyId></Error>";
}

// What each sink keeps of a text that quotes a value: a log line, the
// response-body line, a failed request's folder status (the local API's and
// the console's forms of it), OneDrive's stored error and an events line.
struct Sink {
  const char* name;
  std::function<std::string(const std::string&)> keep;
};

// A shown error's JSON with its id, a random number a reader could find a
// run of a value's digits in by chance, as 0: what the sinks keep is judged
// against the same text without the value.
std::string ShownWithoutId(const BencEntity& shown) {
  static const std::regex kId("\"id\":-?[0-9]+");
  return std::regex_replace(shown.ToJsonString(), kId, "\"id\":0");
}

std::vector<Sink> Sinks() {
  return {
      {"log line",
       [](const std::string& text) {
         LogDebug(LogCategory::kFiles, "service said: %s (done)", text.c_str());
         return std::string();
       }},
      {"response-body line",
       [](const std::string& text) { return HttpLogText::XmlSummary(ErrorBody(text), 403); }},
      {"folder status",
       [](const std::string& text) {
         const std::string body = ErrorBody(text);
         const std::unique_ptr<HttpServerResponse> response = Received(
             "HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
         const CloudResponse cloud(*response);
         const TransferError error(3, SE_FS_CLOUD_ERROR, cloud.error.message);
         BencEntity shown(BENC_DICT);
         error.SerializeShown(shown.AsDict(), nullptr, true, 0);
         return ShownWithoutId(shown) + "\n" + error.ShownDescription();
       }},
      {"folder status, the error made elsewhere",
       [](const std::string& text) {
         const TransferError error(3, SE_FS_CLOUD_ERROR, "peer said " + text);
         BencEntity shown(BENC_DICT);
         error.SerializeShown(shown.AsDict(), nullptr, true, 0);
         return ShownWithoutId(shown) + "\n" + error.ShownDescription();
       }},
      {"OneDrive's stored error",
       [](const std::string& text) {
         ODCredentials credentials;
         credentials.error.message = "token refused: " + text;
         BencEntity record(BENC_DICT);
         credentials.Serialize(record.AsDict());
         const ByteVector bytes = record.AsDict().Serialize();
         return std::string(bytes.begin(), bytes.end());
       }},
      {"events line",
       [](const std::string& text) {
         HistoryEvent event;
         event.type = 12;
         event.message = "upload failed: " + text;
         event.source = "App";
         return FormatEventLine(event);
       }},
  };
}

class LogSecretBreaksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Held& each : held_) LogSecrets::Instance().Add(each.registered);
  }
  void TearDown() override {
    for (const Held& each : held_) LogSecrets::Instance().Remove(each.registered);
  }
  const std::vector<Held> held_ = HeldValues();

  // What sink keeps of text, with the lines the log wrote meanwhile.
  static std::string Kept(const Sink& sink, LogCapture& log, const std::string& text) {
    std::string kept = sink.keep(text);
    for (const std::string& line : log.Lines()) kept += "\n" + line;
    log.Clear();
    return kept;
  }
  // The longest run of value that a reader reads in any kept text, and the
  // text it is in.
  struct Longest {
    size_t run = 0;
    std::string where;
    void Read(const std::string& kept, const std::string& value) {
      const size_t each = LongestReadRunOf(kept, value);
      if (each > run) {
        run = each;
        where = kept;
      }
    }
  };
};

// Every held value, broken by each break at every offset and (Base32,
// hexadecimal) in each case, through each sink: no run of the value's
// characters that a reader could take for a piece of it.
TEST_F(LogSecretBreaksTest, ABrokenOrRecasedValueLeavesNoReadablePiece) {
  LogCapture log(0xFFFFFFFFu);
  for (const Sink& sink : Sinks()) {
    // What the sink's own words share with a value by chance ("client_secret"
    // read case-blind holds "tsecret" of the tests' secrets).
    const std::string bare = Kept(sink, log, "");
    for (const Held& value : held_) {
      const size_t chance = LongestReadRunOf(bare, value.quoted);
      for (const int which : {0, 1, 2, 3}) {
        if (which != 0 && !value.caseBlind) continue;
        const std::string cased = Cased(value.quoted, which);
        for (const Break& each : kBreaks) {
          Longest longest;
          for (size_t at = 1; at < cased.size(); ++at) {
            if (InsideACharacter(cased, at)) continue;
            longest.Read(Kept(sink, log, cased.substr(0, at) + each.text + cased.substr(at)),
                         value.quoted);
          }
          EXPECT_LT(longest.run, std::max(value.piece, chance + 1))
              << sink.name << ": " << value.name << " in case " << which << " broken by "
              << each.name << ": " << longest.where;
        }
      }
    }
  }
}

// How a service may escape one character of a value where its format does
// not ask it to: percent-encoded (either case of digits, or both), as JSON's
// "\u00XX" (escaped again too) or "\/" before a mark, as an XML character
// reference or named entity. Empty where the kind does not escape c.
struct Escape {
  const char* name;
  std::string (*spell)(char c);
};

std::string HexOf(char c, const char* digits) {
  const auto byte = static_cast<unsigned char>(c);
  return {digits[byte >> 4], digits[byte & 0x0F]};
}

constexpr Escape kEscapes[] = {
    {"%XX", [](char c) { return "%" + HexOf(c, "0123456789ABCDEF"); }},
    {"%xx", [](char c) { return "%" + HexOf(c, "0123456789abcdef"); }},
    {"%Xx",
     [](char c) {
       std::string hex = HexOf(c, "0123456789ABCDEF");
       hex[1] = static_cast<char>(std::tolower(static_cast<unsigned char>(hex[1])));
       return "%" + hex;
     }},
    {"\\u00xx", [](char c) { return "\\u00" + HexOf(c, "0123456789abcdef"); }},
    {"\\\\u00XX escaped again", [](char c) { return "\\\\u00" + HexOf(c, "0123456789ABCDEF"); }},
    {"\\ before a mark",
     [](char c) {
       return std::ispunct(static_cast<unsigned char>(c)) != 0 ? "\\" + std::string(1, c)
                                                               : std::string();
     }},
    {"&#NN;", [](char c) { return "&#" + std::to_string(static_cast<unsigned char>(c)) + ";"; }},
    {"&#xNN;", [](char c) { return "&#x" + HexOf(c, "0123456789ABCDEF") + ";"; }},
    {"named entity",
     [](char c) {
       switch (c) {
         case '<':
           return std::string("&lt;");
         case '>':
           return std::string("&gt;");
         case '&':
           return std::string("&amp;");
         case '"':
           return std::string("&quot;");
         case '\'':
           return std::string("&apos;");
         default:
           return std::string();
       }
     }},
};

// Every held value with one of its characters escaped, at each offset and
// each kind, and with all of them escaped at once, through each sink: no
// readable piece, since a reader reads an escape as what it stands for.
TEST_F(LogSecretBreaksTest, AValueWithItsCharactersEscapedLeavesNoReadablePiece) {
  LogCapture log(0xFFFFFFFFu);
  for (const Sink& sink : Sinks()) {
    const std::string bare = Kept(sink, log, "");
    for (const Held& value : held_) {
      const size_t chance = LongestReadRunOf(bare, value.quoted);
      for (const Escape& escape : kEscapes) {
        std::vector<std::string> texts;
        std::string all;
        for (size_t at = 0; at < value.quoted.size(); ++at) {
          const std::string spelled = escape.spell(value.quoted[at]);
          all += spelled.empty() ? value.quoted.substr(at, 1) : spelled;
          if (spelled.empty()) continue;
          texts.push_back(value.quoted.substr(0, at) + spelled + value.quoted.substr(at + 1));
        }
        texts.push_back(all);
        Longest longest;
        for (const std::string& text : texts) longest.Read(Kept(sink, log, text), value.quoted);
        EXPECT_LT(longest.run, std::max(value.piece, chance + 1))
            << sink.name << ": " << value.name << " with " << escape.name << ": " << longest.where;
      }
    }
  }
}

// How a service or a log cuts a value into pieces with other text between
// them: every character followed by a mark, the value's halves in two JSON
// strings, two elements, two CDATA sections, around a word, a quoted-printable
// soft break, or in two texts of their own (two answers, two lines); and
// the "+" of a form decoded as a blank.
struct Cut {
  const char* name;
  // The texts that quote value cut at (the whole value, at 0, for a shape
  // that does not cut it).
  std::vector<std::string> (*texts)(const std::string& value, size_t at);
  bool cuts;
};

std::vector<std::string> Halves(const std::string& value, size_t at, const std::string& before,
                                const std::string& between, const std::string& after) {
  return {before + value.substr(0, at) + between + value.substr(at) + after};
}

std::vector<std::string> Interleaved(const std::string& value, const std::string& mark,
                                     size_t every = 1) {
  std::string text;
  size_t characters = 0;
  for (size_t at = 0; at < value.size(); ++at) {
    text += value[at];
    // A character beyond ASCII is its UTF-8 bytes together.
    if (at + 1 < value.size() && (static_cast<unsigned char>(value[at + 1]) & 0xC0) == 0x80) {
      continue;
    }
    if (++characters % every == 0) text += mark;
  }
  return {text};
}

// The value's letters in pieces nested inside one another: a piece of its
// own in the middle, and around it, level by level, a piece's halves on
// either side, which the inner levels' masks join; each piece from its own
// stretch of the value, so that no level's half continues another's.
std::vector<std::string> Nested(const std::string& value, size_t piece) {
  std::string letters;
  for (const char c : value) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) letters += c;
  }
  const size_t levels = std::min<size_t>(6, std::max<size_t>(letters.size() / piece, 1) - 1);
  std::string text = letters.substr(0, piece);
  for (size_t level = 1; level <= levels; ++level) {
    const std::string stretch = letters.substr(level * piece, piece);
    text = stretch.substr(0, piece / 2) + "-" + text + "-" + stretch.substr(piece / 2);
  }
  return {text};
}

const Cut kCuts[] = {
    {"a - after every character",
     [](const std::string& value, size_t) { return Interleaved(value, "-"); }, false},
    {"a , and a blank after every character",
     [](const std::string& value, size_t) { return Interleaved(value, ", "); }, false},
    {"two JSON strings",
     [](const std::string& value, size_t at) { return Halves(value, at, "[\"", "\",\"", "\"]"); },
     true},
    {"two elements",
     [](const std::string& value, size_t at) {
       return Halves(value, at, "<k>", "</k><k>", "</k>");
     },
     true},
    {"two CDATA sections",
     [](const std::string& value, size_t at) {
       return Halves(value, at, "<![CDATA[", "]]><![CDATA[", "]]>");
     },
     true},
    {"a word between the halves",
     [](const std::string& value, size_t at) { return Halves(value, at, "", " then ", ""); }, true},
    {"a quoted-printable soft break",
     [](const std::string& value, size_t at) { return Halves(value, at, "", "=\r\n", ""); }, true},
    {"two texts",
     [](const std::string& value, size_t at) {
       return std::vector<std::string>{value.substr(0, at), value.substr(at)};
     },
     true},
    // Escapes of breaks and of nothing between the characters, which a
    // reader reads through as it reads "\n".
    {"a \\x00 after every character",
     [](const std::string& value, size_t) { return Interleaved(value, "\\x00"); }, false},
    {"a \\x0a after every sixth character",
     [](const std::string& value, size_t) { return Interleaved(value, "\\x0a", 6); }, false},
    {"a \\012 after every sixth character",
     [](const std::string& value, size_t) { return Interleaved(value, "\\012", 6); }, false},
    {"a &shy; after every sixth character",
     [](const std::string& value, size_t) { return Interleaved(value, "&shy;", 6); }, false},
    {"a %250A after every sixth character",
     [](const std::string& value, size_t) { return Interleaved(value, "%250A", 6); }, false},
    {"a %5Cn after every sixth character",
     [](const std::string& value, size_t) { return Interleaved(value, "%5Cn", 6); }, false},
    {"pieces nested six levels deep",
     [](const std::string& value, size_t) { return Nested(value, kReadRun); }, false},
    {"a form's + read as a blank",
     [](const std::string& value, size_t) {
       std::string text = value;
       std::replace(text.begin(), text.end(), '+', ' ');
       return std::vector<std::string>{text};
     },
     false},
};

// Every held value cut by each shape at every offset (Base32 and hexadecimal
// in either case), through each sink: no piece that a reader reads through
// the cuts is left.
TEST_F(LogSecretBreaksTest, AValueCutIntoPiecesLeavesNoReadablePiece) {
  LogCapture log(0xFFFFFFFFu);
  for (const Sink& sink : Sinks()) {
    const std::string bare = Kept(sink, log, "");
    for (const Held& value : held_) {
      const size_t chance = LongestReadRunOf(bare, value.quoted);
      for (const int which : {0, 1}) {
        if (which != 0 && !value.caseBlind) continue;
        const std::string cased = Cased(value.quoted, which);
        for (const Cut& cut : kCuts) {
          Longest longest;
          for (size_t at = cut.cuts ? 1 : 0; at < (cut.cuts ? cased.size() : 1); ++at) {
            if (InsideACharacter(cased, at)) continue;
            std::string kept;
            for (const std::string& text : cut.texts(cased, at)) {
              // Each text is read on its own: the next one's is another line
              // or another answer.
              kept += Kept(sink, log, text) + std::string(kReadGap + 2, '\n');
            }
            longest.Read(kept, value.quoted);
          }
          EXPECT_LT(longest.run, std::max(value.piece, chance + 1))
              << sink.name << ": " << value.name << " in case " << which << " cut by " << cut.name
              << ": " << longest.where;
        }
      }
    }
  }
}

// The matcher masks from a value's first character to its last, the break
// between them included, and leaves the text around it as it was; a value
// that is not Base32 or hexadecimal keeps its case, and a short word of
// capitals is not read case-blind.
TEST(LogSecretMatcherBreaks, MasksTheValueWithItsBreaksAndNothingElse) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<std::string> values = {"AQMTESTSECRETZXQLJ4U5DNNL2EEE4T7J",
                                           "QMtS3/seCr+tK8/yAbC", "TRANSFER"};
  const std::vector<Case> cases = {
      {"LF", "a \"AQMTESTSECRET\nZXQLJ4U5DNNL2EEE4T7J\" b", "a \"***\" b"},
      {"CRLF and indent", "<M>QMtS3/seCr\r\n    +tK8/yAbC</M>", "<M>***</M>"},
      {"escaped break", "e=\"QMtS3/se\\r\\nCr+tK8/yAbC\"", "e=\"***\""},
      {"JSON escape", "{\"m\":\"AQMTEST\\u000aSECRETZXQLJ4U5DNNL2EEE4T7J\"}", "{\"m\":\"***\"}"},
      {"percent-encoded break", "p=QMtS3/seCr%0D%0A+tK8/yAbC&x", "p=***&x"},
      {"XML reference", "QMtS3/seCr&#13;&#10;+tK8/yAbC", "***"},
      {"log's ?", "x QMtS3/seCr??+tK8/yAbC y", "x *** y"},
      {"lower case Base32", "file aqmtestsecretzxqlj4u5dnnl2eee4t7j.txt", "file ***.txt"},
      {"mixed case Base32, broken", "AqMtEsTsEcReT\rZxQlJ4U5DnNl2EeE4t7J", "***"},
      {"a break before or after is kept", "\nAQMTESTSECRETZXQLJ4U5DNNL2EEE4T7J\n", "\n***\n"},
      {"another case of a case-kept value", "qmts3/secr+tk8/yabc", "qmts3/secr+tk8/yabc"},
      {"a short word in lower case", "transfer TRANSFER", "transfer ***"},
      {"a mark of other text read through", "QMtS3/se-Cr+tK8/yAbC", "***"},
      {"no-break space and a continued line", "x AQMTEST\xC2\xA0SECRETZXQ\\\nLJ4U5DNNL2EEE4T7J y",
       "x *** y"},
      {"escaped characters", "k=QMtS3\\/seCr%2btK8&#x2F;yA\\u0062C end", "k=*** end"},
      {"a value that ends in an escape takes it whole", "(QMtS3/seCr+tK8/yAb&#67;)", "(***)"},
      {"an escape of another character", "QMtS3/seCr%2CtK8/yAbC", "***"},
      {"a letter beyond ASCII read through",
       "QMtS3/se\xC3\xA9"
       "Cr+tK8/yAbC",
       "***"},
  };
  const LogSecretMatcher matcher(values);
  for (const Case& each : cases) {
    std::string text = each.text;
    text.resize(matcher.Mask(text.data(), text.size()));
    EXPECT_EQ(text, each.expected) << each.name;
  }
}

// A piece of a value is masked wherever it stands, a value's own mask read
// through too; a run of a chosen value's that is only a word's letters is
// left, unless it continues a piece.
TEST(LogSecretMatcherBreaks, MasksAPieceButNotTheWordsOfAChosenValue) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<std::string> values = {"Summer2024Password", "QMtS3/seCr+tK8/yAbC",
                                           "correcthorsebatterystaple",
                                           "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"
                                           "2024"
                                           "\xD1\x81\xD0\xB5\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82",
                                           "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"
                                           "\xD1\x81\xD0\xB5\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82"
                                           "\xD0\xBD\xD1\x8B\xD0\xB9"};
  const std::vector<Case> cases = {
      {"a word of it", "Passwords reset for summer", "Passwords reset for summer"},
      {"words of it read through a blank", "Summer Passwords", "Summer Passwords"},
      {"a piece", "user mer2024P logged in", "user *** logged in"},
      {"a word that continues a piece", "was 2024Password.", "was ***."},
      {"a piece in either half", "[\"QMtS3/se\",\"Cr+tK8/yAbC\"]", "[\"***\"]"},
      {"a piece, a word, a piece", "QMtS3/se then Cr+tK8/yAbC", "*** then ***"},
      {"a piece on either side of the value", "eCr+tK8/y QMtS3/seCr+tK8/yAbC QMtS3/se",
       "*** *** ***"},
      {"a text that begins or ends one letter short of a piece", "S3/seCr: QMtS3/s", "***: ***"},
      {"six of its letters inside a text", "a QMtS3/ and tK8/yA z", "a QMtS3/ and tK8/yA z"},
      {"words of a word-only value standing whole", "a battery, then staples",
       "a battery, then staples"},
      // Its first or last letters standing as a word: the rest may stand in
      // the next line, and the reader joins them.
      {"a word that begins the value", "a correct battery", "a *** battery"},
      {"halves standing as words", "<k>correcthorse</k><k>batterystaple</k> then Password",
       "<k>***</k><k>***</k> then ***"},
      {"a text that is the value's first or last letters", "ebatterystaple", "***"},
      {"the first letters inside a longer word", "xcorrecthorse correcthorses",
       "xcorrecthorse correcthorses"},
      {"the first letters after an escaped break", "end\\ncorrecthorse", "end\\n***"},
      {"a word's run read through marks", "x c-o-r-r-e-c-t-h y", "x *** y"},
      {"a word's run read through an escape", "x corr%65cth y", "x *** y"},
      {"a word-only value's halves in two JSON strings", "[\"correcthor\",\"sebatterystaple\"]",
       "[\"***\"]"},
      {"a word's run at a text's end read through a mark", "bat-tery", "***"},
      {"a piece beyond ASCII",
       "id \xD0\xBB\xD1\x8C"
       "2024"
       "\xD1\x81 ok",
       "id *** ok"},
      {"halves beyond ASCII in two JSON strings",
       "[\"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"
       "20\",\"24"
       "\xD1\x81\xD0\xB5\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82\"]",
       "[\"***\"]"},
      {"letters beyond ASCII, each escaped", "k=%D0%BB%D1%8C%32%30%32%34%D1%81 end", "k=*** end"},
      {"halves of a word-only value beyond ASCII standing as words",
       "<k>\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\xD1\x81\xD0\xB5</k><k>"
       "\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82\xD0\xBD\xD1\x8B\xD0\xB9</k>",
       "<k>***</k><k>***</k>"},
      {"a middle stretch of it standing as a word",
       "x \xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\xD1\x81\xD0\xB5\xD0\xBA\xD1\x80 y",
       "x \xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\xD1\x81\xD0\xB5\xD0\xBA\xD1\x80 y"},
  };
  const LogSecretMatcher matcher(values);
  for (const Case& each : cases) {
    std::string text = each.text;
    text.resize(matcher.Mask(text.data(), text.size()));
    EXPECT_EQ(text, each.expected) << each.name;
  }
}

// A service that escapes bytes rather than characters writes each byte of a
// character's UTF-8 as a character of its own ("\u00d0\u00bf" for one
// letter), or only one of them: the value is read as the characters the
// bytes spell. Escapes that spell no UTF-8 are still the characters they
// name.
TEST(LogSecretMatcherBreaks, BytesEscapedAsCharactersAreReadAsTheCharacterTheySpell) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string beyond =
      "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"
      "\xD1\x81\xD0\xB5\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82\xD0\xBD\xD1\x8B\xD0\xB9";
  const auto eachByte = [&beyond](const std::string& before, const std::string& after) {
    std::string text;
    for (const char c : beyond) text += before + HexOf(c, "0123456789abcdef") + after;
    return text;
  };
  std::string decimal;
  for (const char c : beyond) {
    decimal += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
  }
  // Letters whose second byte is the code of a break (U+00A0, U+00AD) on its
  // own.
  const std::string breakBytes =
      "\xD0\xA0\xD0\xB0\xD0\xB4\xD1\x83\xD0\xB3\xD0\xB0\xD0\xAD\xD1\x85\xD0\xBE";
  const std::vector<std::string> values = {beyond, "d\xC3\xA9j\xC3\xA0-vu-Geheimnis7", breakBytes};
  const std::vector<Case> cases = {
      {"each byte as \\u00xx", "k=\"" + eachByte("\\u00", "") + "\"", "k=\"***\""},
      {"each byte as \\\\u00xx, escaped again", "k=\"" + eachByte("\\\\u00", "") + "\"",
       "k=\"***\""},
      {"each byte as &#xXX;", "<k>" + eachByte("&#x", ";") + "</k>", "<k>***</k>"},
      {"each byte as &#NNN;", "<k>" + decimal + "</k>", "<k>***</k>"},
      {"one byte of its first letter escaped", "k=\"\xD0\\u00bf" + beyond.substr(2) + "\"",
       "k=\"***\""},
      {"one byte of its first letter escaped, as a reference",
       "<k>\xD0&#191;" + beyond.substr(2) + "</k>", "<k>***</k>"},
      {"a piece with one byte of a letter escaped",
       "id " + beyond.substr(0, 6) + "\xD0\\u00be" + beyond.substr(8, 12) + " ok", "id *** ok"},
      {"a byte escaped that is a break's code on its own",
       "k=\"\xD0\\u00a0" + breakBytes.substr(2, 10) + "\xD0&#173;" + breakBytes.substr(14) + "\"",
       "k=\"***\""},
      {"each byte percent-encoded, some of them a break's code",
       "k=%D0%A0%D0%B0%D0%B4%D1%83%D0%B3%D0%B0%D0%AD%D1%85%D0%BE&x", "k=***&x"},
      {"characters escaped as themselves", "v=d\\u00e9j\\u00e0-vu-Geheimnis7;", "v=***;"},
      {"bytes of other text escaped", "name=caf\\u00c3\\u00a9 \\u00c3\\u0041",
       "name=caf\\u00c3\\u00a9 \\u00c3\\u0041"},
  };
  const LogSecretMatcher matcher(values);
  for (const Case& each : cases) {
    std::string text = each.text;
    text.resize(matcher.Mask(text.data(), text.size()));
    EXPECT_EQ(text, each.expected) << each.name;
  }
}

// A held value that is itself mojibake (a word's UTF-8 bytes taken as
// Latin-1 characters), written with each of its characters escaped: the
// escapes spell the word's bytes, which read as the word. The value is found
// either way; escaped text that is no held value stays as it is.
TEST(LogSecretMatcherBreaks, AMojibakeValueIsFoundWithItsCharactersEscaped) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string word =
      "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"
      "\xD1\x81\xD0\xB5\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82\xD0\xBD\xD1\x8B\xD0\xB9";
  // Its second byte the code of a no-break space on its own: the value's
  // own reading leaves that character out as a break.
  const std::string breakWord = "\xD0\xA0\xD0\xB0\xD0\xB4\xD1\x83\xD0\xB3\xD0\xB0\xD0\xB9";
  const auto escaped = [](const std::string& bytes, const std::string& before,
                          const std::string& after, const char* digits) {
    std::string text;
    for (const char c : bytes) text += before + HexOf(c, digits) + after;
    return text;
  };
  std::string decimal;
  for (const char c : word) decimal += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
  const std::vector<Case> cases = {
      {"each character as \\u00xx", "k=\"" + escaped(word, "\\u00", "", "0123456789abcdef") + "\"",
       "k=\"***\""},
      {"each character as \\\\u00XX, escaped again",
       "k=\"" + escaped(word, "\\\\u00", "", "0123456789ABCDEF") + "\"", "k=\"***\""},
      {"each character as &#xXX;", "<k>" + escaped(word, "&#x", ";", "0123456789ABCDEF") + "</k>",
       "<k>***</k>"},
      {"each character as &#NNN;", "<k>" + decimal + "</k>", "<k>***</k>"},
      {"its characters' codes percent-encoded as bytes",
       "k=" + escaped(word, "%", "", "0123456789ABCDEF") + "&x", "k=***&x"},
      {"a piece of it, eight characters escaped",
       "id " + escaped(word.substr(4, 16), "\\u00", "", "0123456789abcdef") + " ok", "id *** ok"},
      {"a character that is a break's code escaped",
       "k=\"" + escaped(breakWord, "\\u00", "", "0123456789abcdef") + "\"", "k=\"***\""},
      {"as it stands", "k=\"" + Latin1AsUtf8(word) + "\"", "k=\"***\""},
      {"each byte of its own characters escaped",
       "k=\"" + escaped(Latin1AsUtf8(word), "\\u00", "", "0123456789abcdef") + "\"", "k=\"***\""},
      {"other text's characters escaped", "name=caf\\u00c3\\u00a9 \\u00d0\\u00bf\\u00d0\\u00b0",
       "name=caf\\u00c3\\u00a9 \\u00d0\\u00bf\\u00d0\\u00b0"},
  };
  const LogSecretMatcher matcher({Latin1AsUtf8(word), Latin1AsUtf8(breakWord)});
  for (const Case& each : cases) {
    std::string text = each.text;
    text.resize(matcher.Mask(text.data(), text.size()));
    EXPECT_EQ(text, each.expected) << each.name;
  }
  // One byte of its own reading escaped at each offset, the bytes a lead
  // escaped so waits for left as they stand.
  const std::string value = Latin1AsUtf8(word);
  for (const char* before : {"\\u00", "&#x"}) {
    for (size_t at = 0; at < value.size(); ++at) {
      std::string text =
          "k=\"" + value.substr(0, at) +
          escaped(value.substr(at, 1), before, before[0] == '&' ? ";" : "", "0123456789abcdef") +
          value.substr(at + 1) + "\"";
      const std::string given = text;
      text.resize(matcher.Mask(text.data(), text.size()));
      EXPECT_EQ(text, "k=\"***\"") << given;
    }
  }
}

// Values with no letter or digit at all, alone and beside a real one: the
// matcher is built, masks and is destroyed without reading a buffer that
// was never made (the sanitizers watch).
TEST(LogSecretMatcherBreaks, ValuesWithoutLettersBuildAndMaskNothingOfTheText) {
  for (const std::vector<std::string>& values :
       {std::vector<std::string>{"--------"},
        std::vector<std::string>{"!@#$%^&*()", "QMtS3/seCr+tK8/yAbC"},
        std::vector<std::string>{"        "}}) {
    const LogSecretMatcher matcher(values);
    std::string text = "nothing here, 12345 and words";
    text.resize(matcher.Mask(text.data(), text.size()));
    EXPECT_EQ(text, "nothing here, 12345 and words");
  }
}

// One piece's halves around itself, nested deeper than any service would:
// each level is readable only once the one inside is masked, so a reading
// round by round costs a round a level. Past a few rounds the text is masked
// whole, and nothing of the value stays readable at any depth.
TEST(LogSecretMatcherBreaks, PiecesNestedBeyondTheRoundsAreMaskedWhole) {
  const std::vector<std::string> values = {"QMtS3/seCr+tK8/yAbC"};
  const LogSecretMatcher matcher(values);
  for (const size_t depth : {size_t{3}, size_t{15}, size_t{40}, size_t{2000}}) {
    std::string text = "x ";
    for (size_t level = 0; level < depth; ++level) text += "QMt-";
    text += "S3seCrt";
    for (size_t level = 0; level < depth; ++level) text += "-S3se";
    text += " y";
    text.resize(matcher.Mask(text.data(), text.size()));
    // Of each level's halves, the first three letters stay readable only
    // where the level went unmasked.
    EXPECT_EQ(text.find("QMt"), std::string::npos) << depth << ": " << text.substr(0, 80);
    // Shallow nests keep the words around them; deep ones go whole.
    if (depth < 15) {
      EXPECT_EQ(text.rfind("x ", 0), 0u) << depth << ": " << text;
      EXPECT_EQ(text.substr(text.size() - 2), " y") << depth << ": " << text;
    } else if (depth > 16) {
      EXPECT_EQ(text, LogSecretMatcher::kMask) << depth;
    }
  }
}

// A text without escapes is read in place, one with them through a copy of
// its letters: both find the same values in the same places, whatever blanks
// and breaks stand where.
TEST(LogSecretMatcherBreaks, TheInPlaceScanAndTheLettersScanAgree) {
  std::vector<std::string> values;
  for (const RegisteredValueKind& kind : RegisteredValueKinds()) values.push_back(kind.value);
  values.push_back("AKIAQMTESTKEYID7XZ4Q");
  const LogSecretMatcher matcher(values);
  static constexpr const char* kPieces[] = {" ", "\r\n", "\n", "?", "\r", "  ",
                                            "x", "word", "A",  "q", "7"};
  uint64_t state = 0x243F6A8885A308D3ull;
  const auto next = [&state](uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  size_t masked = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (uint64_t part = next(6); part > 0; --part) {
      const std::string& value = values[next(values.size())];
      std::string quoted;
      for (const char c : value) {
        quoted += c;
        if (c != '&' && c != '%' && c != '\\' && next(12) == 0) quoted += kPieces[next(5)];
      }
      if (next(3) == 0) quoted = quoted.substr(0, next(quoted.size()));
      text += kPieces[next(std::size(kPieces))] + quoted;
    }
    if (text.find_first_of("&%\\") != std::string::npos) continue;
    std::string inPlace = text;
    inPlace.resize(matcher.Mask(inPlace.data(), inPlace.size()));
    std::string copied = text + "&";
    copied.resize(matcher.Mask(copied.data(), copied.size()));
    ASSERT_EQ(inPlace + "&", copied) << text;
    if (inPlace != text) ++masked;
  }
  EXPECT_GT(masked, 1000u);
}

// Most texts are looked at only every few letters before they are read
// whole; a text with an escape is always read whole. Pieces of values of each
// kind (Base32 and hexadecimal in any case, a word-like run, a value too
// short to be looked for so) at random offsets and with random marks between
// them: none that the quick look passes is masked when read whole.
TEST(LogSecretMatcherBreaks, TheQuickLookPassesNothingTheWholeReadingMasks) {
  std::vector<std::string> held;
  for (const RegisteredValueKind& kind : RegisteredValueKinds()) held.push_back(kind.value);
  held.push_back("AKIAQMTESTKEYID7XZ4Q");
  held.push_back("9C1F008E42D70A33F15B206EA40D77C23F18E951");
  held.push_back("Summer2024Password");
  held.push_back(
      "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"
      "2024"
      "\xD1\x81\xD0\xB5\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82");
  // Blanks and letters beyond ASCII too: the quick look reads them as the
  // whole reading does, as no letter.
  static constexpr const char* kMarks[] = {"",   " ",    "-",        ", ",           "</k><k>",
                                           "?",  ".",    "/",        "\"",           "7 then ",
                                           "\n", "\r\n", "\xC2\xA0", "\xE2\x80\x8B", "\xC3\xA9"};
  uint64_t state = 0x13198A2E03707344ull;
  const auto next = [&state](uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  for (const bool withShort : {false, true}) {
    std::vector<std::string> values = held;
    if (withShort) values.push_back("k3Y9");
    const LogSecretMatcher matcher(values);
    size_t masked = 0;
    for (int round = 0; round < 20000; ++round) {
      std::string text = next(2) == 0 ? "" : "line 12 of report ";
      for (uint64_t part = next(4) + 1; part > 0; --part) {
        const std::string& value = values[next(values.size())];
        const size_t first = next(value.size());
        // Up to 13 characters, two bytes each beyond ASCII.
        const bool wide = static_cast<unsigned char>(value[0]) >= 0x80;
        std::string piece = value.substr(first, next(wide ? 26 : 13) + 1);
        for (char& c : piece) {
          if (next(4) == 0) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (next(3) == 0) {
          std::string spread;
          const char* mark = kMarks[next(std::size(kMarks))];
          for (const char c : piece) spread.append(1, c).append(mark);
          piece = spread;
        }
        text += piece + kMarks[next(std::size(kMarks))];
      }
      // A text shorter than a piece is not read for pieces, and one byte
      // more would make it one.
      if (text.find_first_of("&%\\") != std::string::npos ||
          text.size() < LogSecretMatcher::kPieceLetters) {
        continue;
      }
      std::string looked = text;
      looked.resize(matcher.Mask(looked.data(), looked.size()));
      std::string read = text + "&";
      read.resize(matcher.Mask(read.data(), read.size()));
      // The two readings differ in what a first mask joins; a text the
      // quick look passes holds nothing the whole reading masks.
      if (looked == text) {
        ASSERT_EQ(read, text + "&") << withShort << ": " << text;
      } else {
        ++masked;
      }
    }
    EXPECT_GT(masked, 5000u);
  }
}

}  // namespace
