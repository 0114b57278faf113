// A registered value leaves no piece of itself in a log line, however the
// agent's own encoders spelled it and wherever a precision, a dump's bound or
// the line's length cut the text that held it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "cloud/util/CloudUtil.h"
#include "cloud/util/XmlWriter.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "logging/LogSecrets.h"
#include "net/http/HttpLogText.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TestSecret.h"
#include "util/Base64.h"
#include "util/BencJsonWriter.h"
#include "util/FormatArgs.h"
#include "util/PeerBytesDump.h"
#include "util/UrlUtil.h"
#include "util/string/HexText.h"
#include "util/string/StringUtil.h"

namespace {

// The agent's own writers of a text into another text's spelling.
struct Encoder {
  const char* name;
  std::function<std::string(const std::string&)> encode;
};

std::string Formatted(const char* format, const std::string& text) {
  std::string out;
  FormatString(out, format, text.c_str());
  return out;
}

std::string Json(const std::string& text) {
  std::string out;
  BencJson::AppendEscapedString(text.data(), text.size(), [&out](const char* bytes, size_t length) {
    out.append(bytes, length);
  });
  return out;
}

std::string XmlKeeping(const std::string& text, char exempt) {
  ByteVector out;
  rapidxml::internal::copy_and_expand(out, text.data(), text.data() + text.size(), exempt);
  return std::string(out.begin(), out.end());
}

// Base64 of the value inside a longer wrapped text, lead bytes before it
// ("user:" of a Basic credential is five).
std::string Base64Wrapped(const std::string& text, size_t lead, bool urlSafe) {
  const std::string bytes = std::string("user:").substr(0, lead) + text + "!";
  size_t length = 0;
  char* encoded = EncodeBase64(bytes.data(), bytes.size(), &length, false, urlSafe);
  std::string out(encoded, length);
  free(encoded);
  return out;
}

const std::vector<Encoder>& Encoders() {
  static const std::vector<Encoder> encoders = {
      {"query (UrlEncode)", [](const std::string& v) { return UrlEncode(v); }},
      {"path (UrlEncodePath)", [](const std::string& v) { return UrlEncodePath(v); }},
      {"object key (UriEncodePath)",
       [](const std::string& v) { return CloudUtil::UriEncodePath(v); }},
      {"log %U", [](const std::string& v) { return Formatted("%U", v); }},
      {"log %e", [](const std::string& v) { return Formatted("%e", v); }},
      {"JSON string", Json},
      {"XML text (XmlEscape)", [](const std::string& v) { return XmlEscape(v.c_str()); }},
      {"XML text (writer)", [](const std::string& v) { return XmlKeeping(v, 0); }},
      {"XML attribute in \"", [](const std::string& v) { return XmlKeeping(v, '\''); }},
      {"XML attribute in '", [](const std::string& v) { return XmlKeeping(v, '"'); }},
      {"base64", [](const std::string& v) { return Base64Wrapped(v, 0, false); }},
      {"base64 after 1 byte", [](const std::string& v) { return Base64Wrapped(v, 1, false); }},
      {"base64 after 2 bytes", [](const std::string& v) { return Base64Wrapped(v, 2, false); }},
      {"base64 URL-safe", [](const std::string& v) { return Base64Wrapped(v, 0, true); }},
      {"base64 URL-safe after 1 byte",
       [](const std::string& v) { return Base64Wrapped(v, 1, true); }},
      {"base64 URL-safe after 5 bytes",
       [](const std::string& v) { return Base64Wrapped(v, 5, true); }},
      {"hex", [](const std::string& v) { return UpperHex(v.data(), v.size()); }},
      {"hex, lower case", [](const std::string& v) { return LowerHex(v.data(), v.size()); }},
  };
  return encoders;
}

// Every spelling the scan looks for in a line quoting value as encoder
// spelled it: the scanner's own ones, and the encoder's text of the value
// alone where the encoder keeps it apart (the percent and markup escapes).
std::vector<std::string> LookedFor(const std::string& value, const Encoder& encoder) {
  std::vector<std::string> spellings = SpellingsOf(value);
  const std::string own = encoder.encode(value);
  if (std::string(encoder.name).find("base64") == std::string::npos) spellings.push_back(own);
  return spellings;
}

// The longest piece of any of spellings in the captured lines.
size_t LongestPiece(const LogCapture& log, const std::vector<std::string>& spellings,
                    std::string* where) {
  size_t longest = 0;
  for (const std::string& line : log.Lines()) {
    for (const std::string& spelling : spellings) {
      const size_t run = LongestRunOf(line, spelling);
      if (run > longest) {
        longest = run;
        *where = line;
      }
    }
  }
  return longest;
}

void LogWithFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogDebugV(LogCategory::kFiles, format, args);
  va_end(args);
}

// Calls visit with the path and text of each source file of the agent.
void ForEachSource(const std::function<void(const std::string&, const std::string&)>& visit) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(SourceDir() + "/src")) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
    std::ifstream file(entry.path());
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    visit(entry.path().string(), text);
  }
}

// Every precision a literal format of the agent's code gives a text
// argument ("%.200s"), read from the sources, so that a new one is tested
// as it is written.
std::set<std::pair<int, char>> PrecisionsOfTheSources() {
  std::set<std::pair<int, char>> found;
  ForEachSource([&found](const std::string&, const std::string& text) {
    for (size_t at = text.find("%."); at != std::string::npos; at = text.find("%.", at + 2)) {
      size_t end = at + 2;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      if (end == at + 2 || end - at > 8 || end == text.size()) continue;
      const char conversion = text[end];
      if (conversion == 's' || conversion == 'S' || conversion == 'U' || conversion == 'e') {
        found.emplace(std::stoi(text.substr(at + 2, end - at - 2)), conversion);
      }
    }
  });
  return found;
}

// The text arguments of the sources' log calls that the caller cuts itself
// (".substr(0, 64).c_str()"), which reach the line already cut: file and
// line of each.
std::vector<std::string> CallerCutsOfTheSources() {
  std::vector<std::string> found;
  ForEachSource([&found](const std::string& path, const std::string& text) {
    for (size_t at = text.find(".substr(0,"); at != std::string::npos;
         at = text.find(".substr(0,", at + 1)) {
      const size_t close = text.find(')', at);
      if (close == std::string::npos || text.compare(close + 1, 8, ".c_str()") != 0) continue;
      const size_t statement = text.find_last_of(";{}", at);
      const size_t begin = statement == std::string::npos ? 0 : statement + 1;
      if (std::string_view(text).substr(begin, at - begin).find("Log") == std::string::npos) {
        continue;
      }
      found.push_back(path + ":" +
                      std::to_string(std::count(text.begin(), text.begin() + at, '\n') + 1));
    }
  });
  return found;
}

class LogSecretSpellingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const RegisteredValueKind& kind : RegisteredValueKinds())
      LogSecrets::Instance().Add(kind.value);
  }
  void TearDown() override {
    for (const RegisteredValueKind& kind : RegisteredValueKinds())
      LogSecrets::Instance().Remove(kind.value);
  }

  // Fails unless the lines captured since the last call hold no piece of
  // value longer than chance, in any spelling looked for.
  void ExpectNoPiece(LogCapture& log, const std::vector<std::string>& spellings,
                     const std::string& what) {
    std::string where;
    const size_t piece = LongestPiece(log, spellings, &where);
    EXPECT_LE(piece, kLongestChanceRun) << what << ": " << where;
    log.Clear();
  }
};

// A line quoting the value whole, as each encoder spelled it.
TEST_F(LogSecretSpellingsTest, EveryEncodersSpellingIsMasked) {
  LogCapture log(0xFFFFFFFFu);
  for (const RegisteredValueKind& kind : RegisteredValueKinds()) {
    for (const Encoder& encoder : Encoders()) {
      LogDebug(LogCategory::kFiles, "service said: %s (done)", encoder.encode(kind.value).c_str());
      ExpectNoPiece(log, LookedFor(kind.value, encoder),
                    std::string(kind.name) + " as " + encoder.name);
    }
  }
}

// Each precision of the sources, with the spelled value across its cut at
// every offset: the value is masked in the whole text before the cut.
TEST_F(LogSecretSpellingsTest, APrecisionCutsTheMaskedText) {
  const std::set<std::pair<int, char>> precisions = PrecisionsOfTheSources();
  ASSERT_TRUE(precisions.count({200, 's'}) != 0) << "the listing's precision was not found";
  LogCapture log(0xFFFFFFFFu);
  for (const auto& [precision, conversion] : precisions) {
    const std::string format = "key \"%." + std::to_string(precision) + conversion + "\" skipped";
    for (const RegisteredValueKind& kind : RegisteredValueKinds()) {
      for (const Encoder& encoder : Encoders()) {
        const std::string spelled = encoder.encode(kind.value);
        const std::vector<std::string> spellings = LookedFor(kind.value, encoder);
        for (size_t inside = 1; inside < spelled.size(); ++inside) {
          if (static_cast<size_t>(precision) < inside) break;
          const std::string text =
              std::string(static_cast<size_t>(precision) - inside, '.') + spelled + "....";
          LogWithFormat(format.c_str(), text.c_str());
        }
        ExpectNoPiece(log, spellings,
                      std::string(kind.name) + " as " + encoder.name + " in " + format);
      }
    }
  }
}

// A log call cuts a text argument by a precision, which the formatter
// applies after the mask, never by cutting the text before the call: a value
// across such a cut would leave its head in the line.
TEST(LogSecretSpellingsSourcesTest, NoLogCallCutsItsTextBeforeTheFormatter) {
  for (const std::string& where : CallerCutsOfTheSources()) {
    ADD_FAILURE() << where << ": a text cut before the log call; give the format a precision";
  }
}

// A dump of a frame with the value across its bound, at every offset, in
// both of its forms.
TEST_F(LogSecretSpellingsTest, ADumpCutsTheMaskedBuffer) {
  LogCapture log(0xFFFFFFFFu);
  for (const RegisteredValueKind& kind : RegisteredValueKinds()) {
    for (const Encoder& encoder : Encoders()) {
      const std::string spelled = encoder.encode(kind.value);
      for (const auto form : {PeerBytesDump::Form::kHex, PeerBytesDump::Form::kText}) {
        for (size_t inside = 1; inside < std::min(spelled.size(), PeerBytesDump::kShownBytes - 4);
             ++inside) {
          const std::string frame =
              "d1:q" + std::string(PeerBytesDump::kShownBytes - 4 - inside, '.') + spelled + "ee";
          const PeerBytesDump dump(frame.data(), frame.size(), form);
          LogDebug(LogCategory::kFiles, "tracker sent: %O", Obj(dump));
        }
        ExpectNoPiece(log, LookedFor(kind.value, encoder),
                      std::string(kind.name) + " as " + encoder.name + " in a dump");
      }
    }
  }
}

// A text argument longer than a line may be is cut by the line's room: the
// value across that cut goes whole.
TEST_F(LogSecretSpellingsTest, TheLinesBoundCutsTheMaskedText) {
  LogCapture log(0xFFFFFFFFu);
  const std::string& value = RegisteredValueKinds()[0].value;
  const std::string prefix = "quoted: ";
  for (const size_t inside : {size_t{1}, value.size() / 2, value.size() - 1}) {
    const std::string text =
        std::string(kMaxFormattedText - prefix.size() - inside, '.') + value + std::string(64, '.');
    LogDebug(LogCategory::kFiles, "quoted: %s", text.c_str());
    const std::string_view view(text);
    LogDebug(LogCategory::kFiles, "quoted: %w", &view);
  }
  ExpectNoPiece(log, SpellingsOf(value), "a line cut at its bound");
}

// An error body that writes a value's characters as references of any
// length (leading zeros) is decoded before the mask.
TEST_F(LogSecretSpellingsTest, ReferencesOfAnyLengthAreDecodedBeforeTheMask) {
  const std::string& value = RegisteredValueKinds()[0].value;
  for (const std::string reference : {"&#x51;", "&#x000000051;", "&#0000000000081;"}) {
    const std::string body = "<Error><Code>SignatureDoesNotMatch</Code><Message>key " + reference +
                             value.substr(1) + " is wrong</Message></Error>";
    const std::string summary = HttpLogText::XmlSummary(body, 403);
    EXPECT_LE(LongestRunOf(summary, value), kLongestChanceRun) << reference << ": " << summary;
  }
}

}  // namespace
