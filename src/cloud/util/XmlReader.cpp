/*
 * Parses a zero-terminated XML text in place into a tree of nodes and attributes. ParseCloudXml
 * turns a parse failure into an ErrorInfo; parse reads the top level, and parse_node,
 * parse_element and parse_contents call each other for what is nested. Parsed names and values
 * point into the text, which is cut up with zero bytes and has its references rewritten, while the
 * nodes come from the document's memory pool. Text and document therefore have to outlive the use
 * of the nodes, and clear() invalidates them together.
 */
#include "cloud/util/XmlReader.h"

#include <array>
#include <cstring>
#include <new>

#include "core/ErrorInfo.h"
#include "util/ParseBounds.h"

namespace rapidxml {

namespace {

using Table = std::array<bool, 256>;

// Asks member about each byte value at compile time, so a scan costs one lookup per byte. The zero
// byte is in none of the tables below, which is what stops a scan at the end of the text.
template <typename Member>
constexpr Table MakeTable(Member member) {
  Table table{};
  for (int i = 0; i < 256; ++i)
    table[static_cast<size_t>(i)] = member(static_cast<unsigned char>(i));
  return table;
}

constexpr bool IsSpace(unsigned char c) {
  return c == 9 || c == 10 || c == 13 || c == 32;
}

constexpr Table kWhitespace = MakeTable([](unsigned char c) { return IsSpace(c); });
constexpr Table kElementName = MakeTable([](unsigned char c) {
  return c != 0 && !IsSpace(c) && c != '/' && c != ':' && c != '>' && c != '?';
});
// This table accepts a colon, so only the first one splits a name: "a:b:c" has the prefix "a" and
// the local name "b:c".
constexpr Table kNodeName = MakeTable(
    [](unsigned char c) { return c != 0 && !IsSpace(c) && c != '/' && c != '>' && c != '?'; });
constexpr Table kAttributeName = MakeTable([](unsigned char c) {
  return c != 0 && !IsSpace(c) && c != '!' && c != '/' && c != '<' && c != '=' && c != '>' &&
         c != '?';
});
// Text and the two kinds of attribute value, each without "&": the bytes a
// scan passes before any reference has to be rewritten.
constexpr Table kTextPlain =
    MakeTable([](unsigned char c) { return c != 0 && c != '<' && c != '&'; });
constexpr Table kApostrophePlain =
    MakeTable([](unsigned char c) { return c != 0 && c != '\'' && c != '&'; });
constexpr Table kQuotePlain =
    MakeTable([](unsigned char c) { return c != 0 && c != '"' && c != '&'; });

constexpr int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// Where char is signed, a byte such as 0xC3 would be a negative index without the cast.
bool In(const Table& table, const char* text) {
  return table[static_cast<unsigned char>(*text)];
}

void Skip(const Table& table, char*& text) {
  while (In(table, text)) ++text;
}

[[noreturn]] void Fail(const char* message, const char* where) {
  if (*where == 0) throw eof_error(message, where);
  throw parse_error(message, where);
}

// Past the next occurrence of marker; "unexpected end of data" at the end.
void SkipPast(char*& text, const char* marker) {
  const size_t length = std::strlen(marker);
  while (std::strncmp(text, marker, length) != 0) {
    if (*text == 0) Fail("unexpected end of data", text);
    ++text;
  }
  text += length;
}

// Writes up to four bytes and returns the position behind them; the caller has to refuse codes
// above 0x10FFFF. Example: 0x20AC takes the third branch and gives E2 82 AC.
char* WriteUtf8(char* out, uint32_t code) {
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code >> 6));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code >> 18));
    *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// One reference at source ("&"): translated into out when it is one of the
// five entities or a numeric one; false for any other "&", which stays.
bool TranslateReference(char*& source, char*& out) {
  static constexpr struct {
    const char* name;
    char replacement;
  } kEntities[] = {{"&amp;", '&'}, {"&apos;", '\''}, {"&gt;", '>'}, {"&lt;", '<'}, {"&quot;", '"'}};
  // The byte an entity yields is not looked at again: "&amp;lt;" ends up as the text "&lt;", not
  // as "<".
  for (const auto& entity : kEntities) {
    const size_t length = std::strlen(entity.name);
    if (std::strncmp(source, entity.name, length) == 0) {
      *out++ = entity.replacement;
      source += length;
      return true;
    }
  }
  if (source[1] != '#') return false;
  char* digits = source + 2;
  const bool hex = *digits == 'x';
  if (hex) ++digits;
  uint32_t code = 0;
  bool tooLarge = false;
  for (;; ++digits) {
    const int digit = hex ? HexValue(static_cast<unsigned char>(*digits))
                          : (*digits >= '0' && *digits <= '9' ? *digits - '0' : -1);
    if (digit < 0) break;
    // Once too large, code stays as it is while the remaining digits are passed. The largest value
    // ever multiplied is 0x10FFFF, which times 16 plus 15 fits 32 bits, so a long run of digits
    // cannot wrap around to a valid code.
    if (!tooLarge) {
      code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
      tooLarge = code > kMaxCodePoint;
    }
  }
  if (tooLarge) Fail("invalid numeric character entity", digits);
  if (*digits != ';') Fail("expected ;", digits);
  // What is written is shorter than the reference ("&#x20AC;" is eight bytes, its UTF-8 three), so
  // out cannot overtake unread text.
  out = WriteUtf8(out, code);
  source = digits + 1;
  return true;
}

// Translates from text up to the first byte outside plain that is no "&"
// (the end marker: "<", a quote, the zero byte); text is left there. The
// end of the translated bytes is returned. Only from the first reference on
// are bytes rewritten.
char* Translate(char*& text, const Table& plain) {
  Skip(plain, text);
  char* out = text;
  // From the first reference on, out trails text. For "a&lt;b" before a "<" the bytes become
  // "a<b", the returned end lies three bytes after the start, and text stands on the final "<".
  while (*text == '&') {
    if (!TranslateReference(text, out)) *out++ = *text++;
    while (In(plain, text)) *out++ = *text++;
  }
  return out;
}

// word has to consist of lower-case letters, as only text is folded, by setting bit 0x20. The
// terminator folds to 0x20, matches no letter and so ends the loop.
bool StartsWithNoCase(const char* text, const char* word) {
  for (; *word != 0; ++text, ++word) {
    if ((*text | 0x20) != *word) return false;
  }
  return true;
}

}  // namespace

// ---- memory_pool

memory_pool::memory_pool() : block_(static_), next_(static_), end_(static_ + kStaticSize) {}

// Frees the blocks from newest to oldest. No destructor runs, so nothing placed in the pool may
// own memory elsewhere.
void memory_pool::clear() {
  while (block_ != static_) {
    // The rounding of allocate_aligned finds the stored link again; block_ itself stays the
    // address that delete[] needs.
    char* header = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(block_) + kAlignment - 1) &
                                           ~(kAlignment - 1));
    char* previous;
    std::memcpy(&previous, header, sizeof(previous));
    delete[] block_;
    block_ = previous;
  }
  next_ = static_;
  end_ = static_ + kStaticSize;
  empty_ = xmlNamespace_ = xmlnsNamespace_ = nullptr;
}

void* memory_pool::allocate_aligned(size_t size) {
  auto align = [](char* p) {
    return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) + kAlignment - 1) &
                                   ~(kAlignment - 1));
  };
  char* start = align(next_);
  // Rounding up can carry start beyond end_, and without the first test the negative difference
  // would become a huge size_t.
  if (start > end_ || static_cast<size_t>(end_ - start) < size) {
    const size_t usable = size > kDynamicSize ? size : kDynamicSize;
    // The link to the previous block at the first aligned byte, then the
    // memory, with room to align both.
    char* block = new char[usable + sizeof(char*) + 2 * kAlignment - 2];
    char* header = align(block);
    std::memcpy(header, &block_, sizeof(block_));
    block_ = block;
    next_ = header + sizeof(char*);
    // The extra room covers the worst rounding twice: with an alignment of 8 and 8-byte pointers
    // it is 7 + 8 + 7 = 22 bytes.
    end_ = block + usable + sizeof(char*) + 2 * kAlignment - 2;
    start = align(next_);
  }
  next_ = start + size;
  return start;
}

char* memory_pool::allocate_string(const char* source, size_t size) {
  // Size 0 means a zero-terminated source, copied with its terminator; a given size is copied
  // exactly, with no terminator added.
  if (size == 0) size = std::strlen(source) + 1;
  char* copy = static_cast<char*>(allocate_aligned(size));
  std::memcpy(copy, source, size);
  return copy;
}

// Absent names and values share this string, so their first byte can be read without a null test.
char* memory_pool::empty_string() {
  if (empty_ == nullptr) empty_ = allocate_string("");
  return empty_;
}

std::string_view memory_pool::xml_namespace() {
  if (xmlNamespace_ == nullptr) {
    xmlNamespace_ = allocate_string("http://www.w3.org/XML/1998/namespace");
  }
  return xmlNamespace_;
}

std::string_view memory_pool::xmlns_namespace() {
  if (xmlnsNamespace_ == nullptr)
    xmlnsNamespace_ = allocate_string("http://www.w3.org/2000/xmlns/");
  return xmlnsNamespace_;
}

// ---- xml_node

xml_document* xml_node::document() {
  xml_node* node = this;
  while (node->parent_ != nullptr) node = node->parent_;
  return node->type_ == node_document ? static_cast<xml_document*>(node) : nullptr;
}

// Takes the nearest declaration, from the node itself up to the root, and remembers it in the
// node, so a declaration added later does not change the answer. A miss is not remembered and is
// searched for again.
std::string_view xml_node::namespace_uri() {
  if (namespace_ != nullptr) return {namespace_, namespace_size_};
  const std::string_view prefix(prefix_ != nullptr ? prefix_ : "", prefix_size_);
  if (prefix_ != nullptr && (prefix == "xml" || prefix == "xmlns")) {
    xml_document* top = document();
    if (top == nullptr) return {};
    const std::string_view name =
        prefix == "xml" ? top->pool_.xml_namespace() : top->pool_.xmlns_namespace();
    namespace_ = name.data();
    namespace_size_ = name.size();
    return name;
  }
  for (xml_node* node = this; node != nullptr; node = node->parent_) {
    for (xml_attribute* attribute = node->first_attribute_; attribute != nullptr;
         attribute = attribute->next_) {
      const std::string_view name = attribute->name_view();
      // A node without a prefix needs "xmlns". For the prefix "a" the attribute is "xmlns:a", with
      // a size of 6 + 1 = 7.
      const bool match = prefix_ == nullptr
                             ? name == "xmlns"
                             : name.size() == 6 + prefix.size() && name.substr(0, 6) == "xmlns:" &&
                                   name.substr(6) == prefix;
      if (match) {
        namespace_ = attribute->value_;
        namespace_size_ = attribute->value_size_;
        return {namespace_, namespace_size_};
      }
    }
  }
  return {};
}

// The name goes first because finding the namespace may climb to the root. A wanted view with null
// data, as namespace_uri returns when nothing is declared, accepts any namespace.
bool xml_node::Matches(xml_node* candidate, std::string_view name, std::string_view wanted) {
  if (candidate->name_view() != name) return false;
  if (wanted.data() == nullptr) return true;
  return candidate->namespace_uri() == wanted;
}

// A given name finds only children in this node's own namespace; a view with null data takes the
// first child, text included.
xml_node* xml_node::first_node(std::string_view name) {
  if (name.data() == nullptr) return first_node_;
  const std::string_view wanted = namespace_uri();
  for (xml_node* child = first_node_; child != nullptr; child = child->next_sibling_) {
    if (Matches(child, name, wanted)) return child;
  }
  return nullptr;
}

xml_node* xml_node::next_sibling(std::string_view name) {
  if (name.data() == nullptr) return next_sibling_;
  const std::string_view wanted = namespace_uri();
  for (xml_node* sibling = next_sibling_; sibling != nullptr; sibling = sibling->next_sibling_) {
    if (Matches(sibling, name, wanted)) return sibling;
  }
  return nullptr;
}

// child must not be in a list already, since its links are overwritten without unhooking it.
void xml_node::append_node(xml_node* child) {
  if (first_node_ == nullptr) {
    first_node_ = child;
    child->prev_sibling_ = nullptr;
  } else {
    last_node_->next_sibling_ = child;
    child->prev_sibling_ = last_node_;
  }
  last_node_ = child;
  child->next_sibling_ = nullptr;
  child->parent_ = this;
}

void xml_node::append_attribute(xml_attribute* attribute) {
  if (first_attribute_ == nullptr) {
    first_attribute_ = attribute;
    attribute->prev_ = nullptr;
  } else {
    last_attribute_->next_ = attribute;
    attribute->prev_ = last_attribute_;
  }
  last_attribute_ = attribute;
  attribute->next_ = nullptr;
  attribute->parent_ = this;
}

// ---- xml_document

xml_document::xml_document() {
  type_ = node_document;
  name_ = value_ = pool_.empty_string();
}

std::unique_ptr<xml_document> xml_document::create() {
  return std::unique_ptr<xml_document>(new xml_document());
}

// The nodes go with the pool, so the links to them are dropped; name_ and value_ pointed there too
// and need a new empty string.
void xml_document::clear() {
  first_node_ = last_node_ = nullptr;
  pool_.clear();
  name_ = value_ = pool_.empty_string();
}

// Counts node and attribute structures only, as the text is parsed in place. Comparing before
// subtracting keeps parse_left_ from wrapping; SIZE_MAX means no bound.
void xml_document::charge_parse(size_t bytes) {
  if (parse_left_ == SIZE_MAX) return;
  if (bytes > parse_left_) Fail("the document takes more room than a reply may", "");
  parse_left_ -= bytes;
}

// name and value are not copied, so they have to live as long as the node. Size 0 with a pointer
// means zero-terminated, and the length is measured.
xml_node* xml_document::allocate_node(node_type type, const char* name, const char* value,
                                      size_t name_size, size_t value_size) {
  charge_parse(sizeof(xml_node));
  xml_node* node = new (pool_.allocate_aligned(sizeof(xml_node))) xml_node();
  node->type_ = type;
  node->name_ = name != nullptr ? name : pool_.empty_string();
  node->name_size_ = name != nullptr && name_size == 0 ? std::strlen(name) : name_size;
  node->value_ = value != nullptr ? value : pool_.empty_string();
  node->value_size_ = value != nullptr && value_size == 0 ? std::strlen(value) : value_size;
  return node;
}

xml_attribute* xml_document::allocate_attribute(const char* name, const char* value,
                                                size_t name_size, size_t value_size) {
  charge_parse(sizeof(xml_attribute));
  xml_attribute* attribute = new (pool_.allocate_aligned(sizeof(xml_attribute))) xml_attribute();
  attribute->name_ = name != nullptr ? name : pool_.empty_string();
  attribute->name_size_ = name != nullptr && name_size == 0 ? std::strlen(name) : name_size;
  attribute->value_ = value != nullptr ? value : pool_.empty_string();
  attribute->value_size_ = value != nullptr && value_size == 0 ? std::strlen(value) : value_size;
  return attribute;
}

// Adds to what the document already holds, so a document used again needs clear() first.
void xml_document::parse(char* text) {
  // Documents the agent builds itself are not bounded: only what a parse
  // adds is.
  struct Unbound {
    // A destructor lifts the bound on an exception too, so nodes built later are not charged to
    // this parse.
    size_t& left;
    ~Unbound() { left = SIZE_MAX; }
  } unbound{parse_left_};
  parse_left_ = ParseBounds::kCloudReply.treeBytes;
  // Skips a UTF-8 byte order mark. The tests stop at the first mismatch, so a shorter text is not
  // read past its terminator.
  if (static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    text += 3;
  }
  for (;;) {
    Skip(kWhitespace, text);
    if (*text == 0) break;
    if (*text != '<') Fail("expected <", text);
    ++text;
    if (xml_node* node = parse_node(text, 1)) append_node(node);
  }
  if (first_node_ == nullptr) Fail("no root element", text);
}

// Starts with text just behind the "<" and leaves it behind the construct. Null means that the
// markup was read and dropped; failures throw.
xml_node* xml_document::parse_node(char*& text, int depth) {
  if (text[0] == '?') {
    if (StartsWithNoCase(text + 1, "xml") && kWhitespace[static_cast<unsigned char>(text[4])]) {
      text += 5;
    } else {
      // Steps over the opening "?" so that it cannot also serve as the one in "?>": "<?>" is not
      // complete.
      ++text;
    }
    SkipPast(text, "?>");
    return nullptr;
  }
  if (text[0] != '!') return parse_element(text, depth);
  if (std::strncmp(text, "!--", 3) == 0) {
    text += 3;
    SkipPast(text, "-->");
    return nullptr;
  }
  if (std::strncmp(text, "![CDATA[", 8) == 0) {
    text += 8;
    // CDATA is taken byte for byte, with no references translated. It becomes a child node and,
    // unlike text, does not set the element's value.
    char* value = text;
    while (std::strncmp(text, "]]>", 3) != 0) {
      if (*text == 0) Fail("unexpected end of data", text);
      ++text;
    }
    xml_node* cdata = allocate_node(node_cdata);
    cdata->value_ = value;
    cdata->value_size_ = static_cast<size_t>(text - value);
    *text = 0;
    text += 3;
    return cdata;
  }
  if (std::strncmp(text, "!DOCTYPE", 8) == 0 && kWhitespace[static_cast<unsigned char>(text[8])]) {
    text += 9;
    // A ">" inside the brackets does not end the declaration: "<!DOCTYPE a [<!ENTITY b "c">]>"
    // ends at its last byte. The entity is not recorded, so "&b;" stays as written in later text.
    int brackets = 0;
    for (;; ++text) {
      if (*text == 0) Fail("unexpected end of data", text);
      if (*text == '[') ++brackets;
      if (*text == ']' && brackets > 0) --brackets;
      if (*text == '>' && brackets == 0) break;
    }
    ++text;
    return nullptr;
  }
  SkipPast(text, ">");
  return nullptr;
}

xml_node* xml_document::parse_element(char*& text, int depth) {
  // Each level of nesting recurses and costs stack. The root has depth 1, and kMaxDepth itself is
  // still accepted.
  if (depth > kMaxDepth) throw parse_error("element nesting too deep", text);
  xml_node* element = allocate_node(node_element);
  char* name = text;
  Skip(kElementName, text);
  if (text == name) Fail("expected element name or prefix", text);
  char* prefixEnd = nullptr;
  if (*text == ':') {
    prefixEnd = text;
    element->prefix_ = name;
    element->prefix_size_ = static_cast<size_t>(text - name);
    name = ++text;
    Skip(kNodeName, text);
    if (text == name) Fail("expected element local name", text);
  }
  element->name_ = name;
  element->name_size_ = static_cast<size_t>(text - name);
  // This byte may be the ">" or "/" read below, so the terminators are written only once the
  // element is complete. Until then its name and prefix are bounded by their sizes alone.
  char* nameEnd = text;
  Skip(kWhitespace, text);
  parse_attributes(text, element);
  if (*text == '>') {
    ++text;
    parse_contents(text, element, depth);
  } else if (*text == '/') {
    ++text;
    if (*text != '>') Fail("expected >", text);
    ++text;
  } else {
    Fail("expected >", text);
  }
  *nameEnd = 0;
  if (prefixEnd != nullptr) *prefixEnd = 0;
  return element;
}

void xml_document::parse_attributes(char*& text, xml_node* element) {
  while (In(kAttributeName, text)) {
    char* name = text;
    Skip(kAttributeName, text);
    xml_attribute* attribute = allocate_attribute();
    attribute->name_ = name;
    attribute->name_size_ = static_cast<size_t>(text - name);
    element->append_attribute(attribute);
    Skip(kWhitespace, text);
    if (*text != '=') Fail("expected =", text);
    name[attribute->name_size_] = 0;
    ++text;
    Skip(kWhitespace, text);
    const char quote = *text;
    if (quote != '\'' && quote != '"') Fail("expected ' or \"", text);
    ++text;
    char* value = text;
    char* end = Translate(text, quote == '\'' ? kApostrophePlain : kQuotePlain);
    // Translate stops only at the quote or the terminator, so a mismatch means the text ended
    // inside the value. The test has to precede the zero written below, which may land on the
    // quote.
    if (*text != quote) Fail("expected ' or \"", text);
    ++text;
    attribute->value_ = value;
    attribute->value_size_ = static_cast<size_t>(end - value);
    *end = 0;
    Skip(kWhitespace, text);
  }
}

void xml_document::parse_contents(char*& text, xml_node* element, int depth) {
  for (;;) {
    // Taken before the whitespace is skipped: blanks ahead of a "<" give no node, but text keeps
    // its leading ones.
    char* start = text;
    Skip(kWhitespace, text);
    char next = *text;
  after_data:
    if (next == 0) Fail("unexpected end of data", text);
    if (next == '<') {
      if (text[1] == '/') {
        text += 2;
        Skip(kNodeName, text);
        Skip(kWhitespace, text);
        if (*text != '>') Fail("expected >", text);
        ++text;
        return;
      }
      ++text;
      if (xml_node* child = parse_node(text, depth + 1)) element->append_node(child);
      continue;
    }
    // Text, with the whitespace before it.
    text = start;
    char* end = Translate(text, kTextPlain);
    xml_node* data = allocate_node(node_data);
    data->value_ = start;
    data->value_size_ = static_cast<size_t>(end - start);
    element->append_node(data);
    // The first text that is not empty becomes the element's value: "<a>x<b/>y</a>" has the value
    // "x" and two data nodes, "x" and "y".
    if (*element->value_ == 0) {
      element->value_ = data->value_;
      element->value_size_ = data->value_size_;
    }
    // The terminator may fall on the "<" that ended the text.
    next = *text;
    *end = 0;
    // next still holds the byte the zero may have replaced; starting the loop over would read that
    // zero and report the end of the data.
    goto after_data;
  }
}

}  // namespace rapidxml

// Only parse_error is caught; a failed allocation goes on to the caller. After a failure the
// unfinished top-level element is not attached to the document, though its memory stays in the
// pool until clear(). error may be null and is left alone on success.
bool ParseCloudXml(rapidxml::xml_document& document, char* text, ErrorInfo* error) {
  try {
    document.parse(text);
    return true;
  } catch (const rapidxml::parse_error& failure) {
    if (error != nullptr) *error = ErrorInfo(SE_FS_CLOUD_ERROR, failure.what());
    return false;
  }
}
