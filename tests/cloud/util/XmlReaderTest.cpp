/*
 * Feeds short XML texts to the reader and compares the tree, or the kind and wording of the
 * failure, with what is expected. Parse does one run and returns the document together with the
 * text it was parsed from, because names and values are read as views into that text. It catches
 * the parser's two exception types and records which one came, so a table row can name it. The
 * later cases call ParseCloudXml instead, which reports failures through an ErrorInfo and also
 * limits how much room the tree may take.
 */
#include "cloud/util/XmlReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ErrorInfo.h"
#include "support/AllocatedBytes.h"
#include "util/ParseBounds.h"

namespace {

using rapidxml::xml_document;
using rapidxml::xml_node;

// kTree only says that parse returned without throwing, so badly formed text that the reader
// tolerates counts as kTree too.
enum class Outcome { kTree, kParseError, kEofError };

// The buffer has to live as long as the document: the parser works in place, and nodes point into
// the text instead of owning copies.
struct Parsed {
  std::unique_ptr<xml_document> document = xml_document::create();
  std::vector<char> buffer;
  Outcome outcome = Outcome::kTree;
  std::string message;
};

// The text parsed from a private copy (bytes may hold a zero byte).
std::unique_ptr<Parsed> Parse(const std::string& bytes) {
  auto parsed = std::make_unique<Parsed>();
  parsed->buffer.assign(bytes.begin(), bytes.end());
  // The parser is given no length and stops at the first zero, so this terminator ends the text. A
  // zero inside the bytes ends it earlier.
  parsed->buffer.push_back(0);
  try {
    // If eof_error derives from parse_error, its handler has to stay first, or the general one
    // would catch both and kEofError would never be recorded.
    parsed->document->parse(parsed->buffer.data());
  } catch (const rapidxml::eof_error& error) {
    parsed->outcome = Outcome::kEofError;
    parsed->message = error.what();
  } catch (const rapidxml::parse_error& error) {
    parsed->outcome = Outcome::kParseError;
    parsed->message = error.what();
  }
  return parsed;
}

TEST(XmlReaderTest, FailuresAndTheirKinds) {
  struct Case {
    // A std::string and not a pointer, because one case holds a zero byte at which a C string
    // would be cut.
    std::string text;
    Outcome outcome;
    const char* message;
  };
  // Text that runs out gives kEofError, a wrong character gives kParseError, even under one
  // message: "<a" ends where > is due, "<a?>" has a ? there. The length 9 counts four bytes of
  // <a>x, the zero and four of </a>. The kTree rows pin what is tolerated: a second root, a
  // closing name that is empty or different, and a > inside a quoted DOCTYPE entity.
  const Case cases[] = {
      {"abc", Outcome::kParseError, "expected <"},
      {"", Outcome::kEofError, "no root element"},
      {" \n<?xml version='1.0'?><!-- c -->", Outcome::kEofError, "no root element"},
      {"<a", Outcome::kEofError, "expected >"},
      {"<a?>", Outcome::kParseError, "expected >"},
      {"<a/x>", Outcome::kParseError, "expected >"},
      {"</a>", Outcome::kParseError, "expected element name or prefix"},
      {"< a/>", Outcome::kParseError, "expected element name or prefix"},
      {"<p:/>", Outcome::kParseError, "expected element local name"},
      {"<a b/>", Outcome::kParseError, "expected ="},
      {"<a b=c/>", Outcome::kParseError, "expected ' or \""},
      {"<a b='c", Outcome::kEofError, "expected ' or \""},
      {"<a>", Outcome::kEofError, "unexpected end of data"},
      {"<a><!-- x", Outcome::kEofError, "unexpected end of data"},
      {"<a><![CDATA[x", Outcome::kEofError, "unexpected end of data"},
      {"<a></a", Outcome::kEofError, "expected >"},
      {"<a>&#x110000;</a>", Outcome::kParseError, "invalid numeric character entity"},
      {"<a>&#99999999999999999999999;</a>", Outcome::kParseError,
       "invalid numeric character entity"},
      {"<a>&#X41;</a>", Outcome::kParseError, "expected ;"},
      {"<a>&#6a;</a>", Outcome::kParseError, "expected ;"},
      {std::string("<a>x\0</a>", 9), Outcome::kEofError, "unexpected end of data"},
      {"<a/>text", Outcome::kParseError, "expected <"},
      {"<a/><b/>", Outcome::kTree, ""},
      {"<a></>", Outcome::kTree, ""},
      {"<a></b>", Outcome::kTree, ""},
      {"<!DOCTYPE a [<!ENTITY x '>'>]><a/>", Outcome::kTree, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::unique_ptr<Parsed> parsed = Parse(c.text);
    EXPECT_EQ(parsed->outcome, c.outcome);
    EXPECT_EQ(parsed->message, c.message);
  }
}

TEST(XmlReaderTest, ReferencesAreTranslated) {
  struct Case {
    const char* text;
    std::string value;
  };
  // The code point 0x20AC becomes the three UTF-8 bytes E2 82 AC, and leading zeros do not make a
  // number too large. Unknown names, a lone & and a reference without its semicolon stay as
  // written. A reference without digits gives code 0, so that value holds a zero byte and only its
  // size tells where it ends.
  const Case cases[] = {
      {"<a>&#65;</a>", "A"},
      {"<a>&#x20AC;</a>", "\xE2\x82\xAC"},
      {"<a>&#x0000041;</a>", "A"},
      {"<a>&#x10FFFF;</a>", "\xF4\x8F\xBF\xBF"},
      {"<a>&lt;&gt;&amp;&apos;&quot;</a>", "<>&'\""},
      {"<a>&nbsp; & &amp</a>", "&nbsp; & &amp"},
      {"<a>x&#;y</a>", std::string("x\0y", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::unique_ptr<Parsed> parsed = Parse(c.text);
    ASSERT_EQ(parsed->outcome, Outcome::kTree) << parsed->message;
    xml_node* a = parsed->document->first_node("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->value_view(), c.value);
    EXPECT_EQ(a->value()[a->value_size()], 0) << "zero-terminated in the buffer";
  }
}

TEST(XmlReaderTest, TreeShape) {
  // The byte-order mark, a declaration, CDATA, whitespace-only content.
  const std::unique_ptr<Parsed> parsed = Parse(
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<r k='say \"<hi>\"'k2=\"v\" k2=\"w\">\n  <c>x</c>\n"
      "</r><t> one <e/> two <![CDATA[&amp;]]></t>");
  ASSERT_EQ(parsed->outcome, Outcome::kTree) << parsed->message;
  xml_node* r = parsed->document->first_node("r");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->value_view(), "") << "whitespace between markup makes no node";
  ASSERT_NE(r->first_node(), nullptr);
  EXPECT_EQ(r->first_node()->next_sibling(), nullptr);
  // The attributes k and k2 are parsed although no blank separates them, and the repeated k2 is
  // kept twice, in document order.
  std::vector<std::string> attributes;
  for (auto* attribute = r->first_attribute(); attribute != nullptr;
       attribute = attribute->next_attribute()) {
    attributes.push_back(std::string(attribute->name_view()) + "=" +
                         std::string(attribute->value_view()));
  }
  EXPECT_EQ(attributes, (std::vector<std::string>{"k=say \"<hi>\"", "k2=v", "k2=w"}));

  xml_node* t = parsed->document->first_node("t");
  ASSERT_NE(t, nullptr);
  // An element's own value is its first run of text only; " two " and the CDATA content are
  // reachable just as child nodes.
  EXPECT_EQ(t->value_view(), " one ");
  std::vector<int> kinds;
  for (xml_node* child = t->first_node(); child != nullptr; child = child->next_sibling()) {
    kinds.push_back(child->type());
  }
  EXPECT_EQ(kinds, (std::vector<int>{rapidxml::node_data, rapidxml::node_element,
                                     rapidxml::node_data, rapidxml::node_cdata}));
  // The fourth child is the CDATA section, where references are not translated, so the five
  // characters of &amp; remain.
  EXPECT_EQ(t->first_node()->next_sibling()->next_sibling()->next_sibling()->value_view(), "&amp;");
}

// A lookup by name alone also compares namespaces, using that of the node it starts from. If that
// node has none, or is the document itself, the local name decides.
TEST(XmlReaderTest, LookupsFollowTheStartingNodesNamespace) {
  {
    auto parsed = Parse("<r xmlns='urn:a'><c/><d xmlns='urn:b'/></r>");
    xml_node* r = parsed->document->first_node("r");
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->first_node("c"), nullptr);
    EXPECT_EQ(r->first_node("d"), nullptr) << "another default namespace";
    EXPECT_EQ(r->namespace_uri(), "urn:a");
  }
  {
    auto parsed = Parse("<r xmlns:p='urn:p'><p:c/></r>");
    xml_node* r = parsed->document->first_node("r");
    ASSERT_NE(r->first_node("c"), nullptr) << "the root has no namespace: names decide";
    EXPECT_EQ(r->first_node("c")->prefix_size(), 1u);
    EXPECT_EQ(r->first_node("c")->namespace_uri(), "urn:p");
  }
  {
    // The prefixed c comes first in the text, so a lookup by local name alone would return it; r
    // is in urn:a and therefore gets the second one.
    auto parsed = Parse("<r xmlns='urn:a' xmlns:p='urn:p'><p:c/><c/></r>");
    xml_node* r = parsed->document->first_node("r");
    ASSERT_NE(r->first_node("c"), nullptr);
    EXPECT_EQ(r->first_node("c")->prefix(), nullptr) << "the unprefixed one matches";
    auto only = Parse("<r xmlns='urn:a' xmlns:p='urn:p'><p:c/></r>");
    EXPECT_EQ(only->document->first_node("r")->first_node("c"), nullptr);
  }
  {
    auto parsed = Parse("<x:r xmlns:x='urn:x'/>");
    EXPECT_NE(parsed->document->first_node("r"), nullptr) << "the document compares names only";
    // The prefix xml resolves without any declaration in the text.
    auto xml = Parse("<xml:r/>");
    EXPECT_EQ(xml->document->first_node("r")->namespace_uri(),
              "http://www.w3.org/XML/1998/namespace");
  }
}

// Deep nesting is refused before the stack runs out.
TEST(XmlReaderTest, NestingDeeperThan512IsRefused) {
  // These tags are never closed, yet the result is kParseError and not the kEofError of an
  // unclosed element, so the depth check fires before the text runs out.
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "<a>";
  const std::unique_ptr<Parsed> refused = Parse(deep);
  EXPECT_EQ(refused->outcome, Outcome::kParseError);
  std::string fine;
  for (int i = 0; i < 512; ++i) fine += "<a>";
  for (int i = 0; i < 512; ++i) fine += "</a>";
  EXPECT_EQ(Parse(fine)->outcome, Outcome::kTree);
}

TEST(XmlReaderTest, PoolGrowsBeyondItsStaticBlock) {
  std::string many = "<r>";
  for (int i = 0; i < 5000; ++i) many += "<k a='1'>v</k>";
  many += "</r>";
  const std::unique_ptr<Parsed> parsed = Parse(many);
  ASSERT_EQ(parsed->outcome, Outcome::kTree);
  int count = 0;
  for (xml_node* k = parsed->document->first_node("r")->first_node("k"); k != nullptr;
       k = k->next_sibling("k")) {
    ++count;
  }
  EXPECT_EQ(count, 5000);
  // One request far larger than a node has to be met as well, not just many small ones.
  void* big = parsed->document->pool().allocate_aligned(200000);
  EXPECT_NE(big, nullptr);
  // The nodes and the block above belong to the pool, so none of them may be used after this call.
  parsed->document->clear();
  EXPECT_EQ(parsed->document->first_node(), nullptr);
}

TEST(XmlReaderTest, ParseCloudXmlTurnsFailuresIntoErrors) {
  std::unique_ptr<xml_document> document = xml_document::create();
  // A writable array, since parsing changes the text in place; a string literal could not be
  // passed.
  char text[] = "<a";
  ErrorInfo error;
  EXPECT_FALSE(ParseCloudXml(*document, text, &error));
  EXPECT_EQ(error.sync_error, SE_FS_CLOUD_ERROR);
  EXPECT_EQ(error.message, "expected >");
  char good[] = "<a/>";
  // The document is used again after a failed parse, and error goes in still holding the first
  // failure, so only the return value tells success here.
  EXPECT_TRUE(ParseCloudXml(*document, good, &error));
}

// Cheap nodes past what a reply may build (empty elements side by side, deep
// nests, attributes) fail where the bound is reached, the heap holding about
// the bound meanwhile.
TEST(XmlReaderTest, ANodesTreePastTheReplyBoundIsRefusedWithinIt) {
  ASSERT_TRUE(PeakAllocatedBytes::Available()) << "needs a sanitizer's allocator hooks";
  const size_t bound = ParseBounds::kCloudReply.treeBytes;
  // Enough elements that the nodes alone would take four times the bound if all were built.
  const size_t nodes = 4 * bound / sizeof(xml_node);
  const auto repeated = [](const std::string& piece, size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
  };
  // A nest of 500 inside <r> stays within the 512 levels allowed, so it is the size and not the
  // depth that has to stop it.
  const std::string nest = repeated("<a>", 500) + repeated("</a>", 500);
  const std::string texts[] = {
      "<r>" + repeated("<a/>", nodes) + "</r>",
      "<r>" + repeated(nest, nodes / 500) + "</r>",
      "<r " + repeated("a=\"\" ", nodes) + "/>",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back(0);
    std::unique_ptr<xml_document> document = xml_document::create();
    ErrorInfo error;
    bool parsed = true;
    int64_t peak = 0;
    {
      // Counting starts after the text buffer and the document exist, so the peak covers the parse
      // alone; it is read before the counter goes out of scope.
      const PeakAllocatedBytes allocated;
      parsed = ParseCloudXml(*document, buffer.data(), &error);
      peak = allocated.Bytes();
    }
    EXPECT_FALSE(parsed);
    EXPECT_EQ(error.message, "the document takes more room than a reply may");
    // The peak may pass the bound by less than 2 MiB (2 << 20 is 2,097,152 bytes), which a tree
    // built in full and measured afterwards would exceed.
    EXPECT_LT(peak, static_cast<int64_t>(bound + (2u << 20))) << peak;
  }
}

}  // namespace
