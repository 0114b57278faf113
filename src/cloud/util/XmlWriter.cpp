#include "cloud/util/XmlWriter.h"

#include <cstring>

namespace rapidxml {
namespace internal {

namespace {

void Append(ByteVector& out, const char* text, size_t length) {
  out.insert(out.end(), reinterpret_cast<const unsigned char*>(text),
             reinterpret_cast<const unsigned char*>(text) + length);
}

void Append(ByteVector& out, const char* text) {
  Append(out, text, std::strlen(text));
}

void Indent(ByteVector& out, uint32_t flags, int32_t depth) {
  if ((flags & print_no_indenting) != 0) return;
  for (int32_t i = 0; i < depth; ++i) out.push_back('\t');
}

void Escaped(ByteVector& out, const char* text, size_t length, char exempt) {
  copy_and_expand(out, text, text + length, exempt);
}

}  // namespace

void copy_and_expand(ByteVector& out, const char* begin, const char* end, char exempt) {
  for (const char* p = begin; p < end; ++p) {
    if (*p == exempt) {
      out.push_back(static_cast<unsigned char>(*p));
      continue;
    }
    switch (*p) {
      case '&':
        Append(out, "&amp;");
        break;
      case '<':
        Append(out, "&lt;");
        break;
      case '>':
        Append(out, "&gt;");
        break;
      case '\'':
        Append(out, "&apos;");
        break;
      case '"':
        Append(out, "&quot;");
        break;
      default:
        out.push_back(static_cast<unsigned char>(*p));
    }
  }
}

void print_attributes(ByteVector& out, const xml_node* node) {
  for (const xml_attribute* attribute = node->first_attribute(); attribute != nullptr;
       attribute = attribute->next_attribute()) {
    if (attribute->name() == nullptr || attribute->value() == nullptr) continue;
    out.push_back(' ');
    Append(out, attribute->name(), attribute->name_size());
    out.push_back('=');
    const char* value = attribute->value();
    const size_t size = attribute->value_size();
    if (std::memchr(value, '"', size) != nullptr) {
      out.push_back('\'');
      Escaped(out, value, size, '"');
      out.push_back('\'');
    } else {
      out.push_back('"');
      Escaped(out, value, size, '\'');
      out.push_back('"');
    }
  }
}

void print_element(ByteVector& out, const xml_node* node, uint32_t flags, int32_t depth) {
  Indent(out, flags, depth);
  out.push_back('<');
  Append(out, node->name(), node->name_size());
  print_attributes(out, node);
  xml_node* child = const_cast<xml_node*>(node)->first_node();
  if (node->value_size() == 0 && child == nullptr) {
    Append(out, "/>");
    return;
  }
  out.push_back('>');
  if (child == nullptr) {
    Escaped(out, node->value(), node->value_size(), 0);
  } else if (child->next_sibling() == nullptr && child->type() == node_data) {
    Escaped(out, child->value(), child->value_size(), 0);
  } else {
    if ((flags & print_no_indenting) == 0) out.push_back('\n');
    for (; child != nullptr; child = child->next_sibling())
      print_node(out, child, flags, depth + 1);
    Indent(out, flags, depth);
  }
  Append(out, "</");
  Append(out, node->name(), node->name_size());
  out.push_back('>');
}

ByteVector& print_node(ByteVector& out, const xml_node* node, uint32_t flags, int32_t depth) {
  switch (node->type()) {
    case node_document:
      for (xml_node* child = const_cast<xml_node*>(node)->first_node(); child != nullptr;
           child = child->next_sibling()) {
        print_node(out, child, flags, depth);
      }
      break;
    case node_element:
      print_element(out, node, flags, depth);
      break;
    case node_data:
      Indent(out, flags, depth);
      Escaped(out, node->value(), node->value_size(), 0);
      break;
    case node_declaration:
      Indent(out, flags, depth);
      Append(out, "<?xml");
      print_attributes(out, node);
      Append(out, "?>");
      break;
    case node_cdata:
      Indent(out, flags, depth);
      Append(out, "<![CDATA[");
      Append(out, node->value(), node->value_size());
      Append(out, "]]>");
      break;
    case node_comment:
      Indent(out, flags, depth);
      Append(out, "<!--");
      Append(out, node->value(), node->value_size());
      Append(out, "-->");
      break;
    case node_doctype:
      Indent(out, flags, depth);
      Append(out, "<!DOCTYPE ");
      Append(out, node->value(), node->value_size());
      out.push_back('>');
      break;
    case node_pi:
      Indent(out, flags, depth);
      Append(out, "<?");
      Append(out, node->name(), node->name_size());
      out.push_back(' ');
      Append(out, node->value(), node->value_size());
      Append(out, "?>");
      break;
  }
  if ((flags & print_no_indenting) == 0) out.push_back('\n');
  return out;
}

}  // namespace internal
}  // namespace rapidxml
