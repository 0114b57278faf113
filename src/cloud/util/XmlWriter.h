#pragma once

#include <cstdint>

#include "cloud/util/XmlReader.h"
#include "util/ByteVector.h"

// The printer of request bodies built on the reader's model: tabs for
// indentation, one node per line, the five special characters escaped in
// text and attribute values (names are written as they are). A whole
// document ends with two line feeds (its own after its last child's).
namespace rapidxml {

// Flag bit 0: no indentation and no line feeds.
inline constexpr uint32_t print_no_indenting = 1;

namespace internal {

// Appends node and everything below it to out at depth tabs; returns out.
ByteVector& print_node(ByteVector& out, const xml_node* node, uint32_t flags, int32_t depth);
void print_element(ByteVector& out, const xml_node* node, uint32_t flags, int32_t depth);
void print_attributes(ByteVector& out, const xml_node* node);
// The bytes with every special character but exempt replaced by its entity.
void copy_and_expand(ByteVector& out, const char* begin, const char* end, char exempt);

}  // namespace internal
}  // namespace rapidxml
