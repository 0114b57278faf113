#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>

class ErrorInfo;

// The cloud layer's XML model and reader. A body is parsed in place and
// destructively: names and values point into the caller's buffer, each
// followed there by a written zero byte, references are translated, text
// becomes data nodes (an element's value is its first data node's text),
// CDATA sections become nodes, and the declaration, comments, the document
// type and processing instructions are skipped. End-tag names are not
// compared. Namespaces are resolved on lookup: a lookup by name matches local
// names within the namespace of the node it starts from.
//
// Malformed input throws parse_error, or eof_error when the input ended too
// early; nesting deeper than kMaxDepth elements is refused the same way. The
// exceptions never leave the cloud layer: bodies go through ParseCloudXml.
//
// A document, its pool and its tree belong to the thread that parses and
// reads them. A document holds its first 64 KiB pool block inside itself:
// make it with xml_document::create, on the heap, never on a thread's stack.
namespace rapidxml {

enum node_type : int32_t {
  node_document = 0,
  node_element = 1,
  node_data = 2,
  node_cdata = 3,
  node_comment = 4,
  node_declaration = 5,
  node_doctype = 6,
  node_pi = 7,
};

class parse_error : public std::runtime_error {
 public:
  parse_error(const char* what, const char* where) : std::runtime_error(what), where_(where) {}
  // Where in the text the error was found.
  const char* where() const { return where_; }

 private:
  const char* where_;
};

// The text ended where more was needed.
class eof_error : public parse_error {
 public:
  using parse_error::parse_error;
};

class xml_node;
class xml_document;

// A bump allocator whose first block lies inside it; nothing is freed one by
// one, clear releases every further block.
class memory_pool {
 public:
  static constexpr size_t kStaticSize = 65536;
  static constexpr size_t kDynamicSize = 65536;
  static constexpr size_t kAlignment = 8;

  memory_pool();
  ~memory_pool() { clear(); }
  memory_pool(const memory_pool&) = delete;
  memory_pool& operator=(const memory_pool&) = delete;

  void clear();
  void* allocate_aligned(size_t size);
  // A pool copy of size bytes of source; size 0: the zero-terminated source
  // with its terminator.
  char* allocate_string(const char* source, size_t size = 0);
  // The pool's empty string and the names that the prefixes "xml" and
  // "xmlns" are bound to, allocated on first use.
  char* empty_string();
  std::string_view xml_namespace();
  std::string_view xmlns_namespace();

 private:
  char* block_;  // start of the newest block (static_ for the first)
  char* next_;
  char* end_;
  char* empty_ = nullptr;
  char* xmlNamespace_ = nullptr;
  char* xmlnsNamespace_ = nullptr;
  alignas(kAlignment) char static_[kStaticSize];
};

class xml_attribute {
 public:
  const char* name() const { return name_; }
  size_t name_size() const { return name_size_; }
  const char* value() const { return value_; }
  size_t value_size() const { return value_size_; }
  std::string_view name_view() const { return {name_, name_size_}; }
  std::string_view value_view() const { return {value_, value_size_}; }
  xml_node* parent() const { return parent_; }
  // None for an attribute without an owner.
  xml_attribute* next_attribute() const { return parent_ != nullptr ? next_ : nullptr; }

 private:
  friend class xml_node;
  friend class xml_document;

  const char* name_ = nullptr;
  const char* value_ = nullptr;
  size_t name_size_ = 0;
  size_t value_size_ = 0;
  xml_node* parent_ = nullptr;
  xml_attribute* prev_ = nullptr;
  xml_attribute* next_ = nullptr;
};

class xml_node {
 public:
  const char* name() const { return name_; }
  size_t name_size() const { return name_size_; }
  const char* value() const { return value_; }
  size_t value_size() const { return value_size_; }
  std::string_view name_view() const { return {name_, name_size_}; }
  std::string_view value_view() const { return {value_, value_size_}; }
  const char* prefix() const { return prefix_; }
  size_t prefix_size() const { return prefix_size_; }
  node_type type() const { return type_; }
  xml_node* parent() const { return parent_; }
  xml_attribute* first_attribute() const { return first_attribute_; }

  // The namespace name, resolved and remembered on the first call that finds
  // one; empty data (null) when none is found.
  std::string_view namespace_uri();
  // Without a name the first child; with one, the first child whose local
  // name matches within this node's namespace.
  xml_node* first_node(std::string_view name = {});
  // The same over the later siblings, within this sibling's namespace.
  xml_node* next_sibling(std::string_view name = {});

  void append_node(xml_node* child);
  void append_attribute(xml_attribute* attribute);

 private:
  friend class xml_document;

  // The document at the top of the parent links, none for a loose node.
  xml_document* document();
  // Whether candidate matches name within wanted (data null: names alone).
  static bool Matches(xml_node* candidate, std::string_view name, std::string_view wanted);

  const char* name_ = nullptr;
  const char* value_ = nullptr;
  size_t name_size_ = 0;
  size_t value_size_ = 0;
  xml_node* parent_ = nullptr;
  const char* prefix_ = nullptr;
  const char* namespace_ = nullptr;
  size_t prefix_size_ = 0;
  size_t namespace_size_ = 0;
  node_type type_ = node_element;
  xml_node* first_node_ = nullptr;
  xml_node* last_node_ = nullptr;
  xml_attribute* first_attribute_ = nullptr;
  xml_attribute* last_attribute_ = nullptr;
  xml_node* prev_sibling_ = nullptr;
  xml_node* next_sibling_ = nullptr;
};

class xml_document : public xml_node {
 public:
  // Elements nested deeper than this are refused (parse_error).
  static constexpr int kMaxDepth = 512;

  static std::unique_ptr<xml_document> create();
  xml_document(const xml_document&) = delete;
  xml_document& operator=(const xml_document&) = delete;

  // Parses the zero-terminated, modifiable text in place; it must outlive
  // the tree. Throws parse_error or eof_error, parse_error also when the
  // nodes and attributes would take more than a cloud reply may build
  // (ParseBounds.h).
  void parse(char* text);
  // Drops the tree and the pool's further blocks.
  void clear();

  // Nodes and attributes from the pool: links and sizes zero, name and value
  // the empty string unless given (a size of 0 with a non-null text takes
  // the text's zero-terminated length).
  xml_node* allocate_node(node_type type, const char* name = nullptr, const char* value = nullptr,
                          size_t name_size = 0, size_t value_size = 0);
  xml_attribute* allocate_attribute(const char* name = nullptr, const char* value = nullptr,
                                    size_t name_size = 0, size_t value_size = 0);
  memory_pool& pool() { return pool_; }

 private:
  friend class xml_node;
  xml_document();

  // After the "<": the node, or none for constructs that make none.
  xml_node* parse_node(char*& text, int depth);
  xml_node* parse_element(char*& text, int depth);
  void parse_attributes(char*& text, xml_node* element);
  void parse_contents(char*& text, xml_node* element, int depth);

  // Takes what a parse's next node or attribute takes from what it may
  // still build; nothing is counted outside a parse.
  void charge_parse(size_t bytes);

  memory_pool pool_;
  size_t parse_left_ = SIZE_MAX;
};

}  // namespace rapidxml

// The one way the cloud layer parses a body: the reader's exceptions become
// a failed result (SE_FS_CLOUD_ERROR with the reader's message) in error,
// and the result is false. text is the body's private, zero-terminated copy.
bool ParseCloudXml(rapidxml::xml_document& document, char* text, ErrorInfo* error);
