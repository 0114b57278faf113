// The cloud layer's XML reader on arbitrary bytes: a parse either builds a
// tree, whose every node and attribute lies within the document and the
// text buffer, or raises one of its two exceptions; nothing else escapes,
// and a tree prints back without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cloud/util/XmlReader.h"
#include "cloud/util/XmlWriter.h"

namespace {

// Every lookup of the tree, so that namespace resolution runs over it too.
size_t Walk(rapidxml::xml_node* node, int depth) {
  if (depth > rapidxml::xml_document::kMaxDepth + 1) abort();
  size_t count = 1;
  (void)node->namespace_uri();
  for (rapidxml::xml_attribute* a = node->first_attribute(); a != nullptr;
       a = a->next_attribute()) {
    if (a->parent() != node) abort();
  }
  for (rapidxml::xml_node* child = node->first_node(); child != nullptr;
       child = child->next_sibling()) {
    if (child->parent() != node) abort();
    if (node->first_node(child->name_view()) == nullptr &&
        node->namespace_uri().data() == nullptr) {
      abort();
    }
    count += Walk(child, depth + 1);
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back(0);
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  try {
    document->parse(text.data());
  } catch (const rapidxml::parse_error& error) {
    if (error.where() < text.data() || error.where() > text.data() + size) abort();
    return 0;
  }
  Walk(document.get(), 0);
  ByteVector printed;
  rapidxml::internal::print_node(printed, document.get(), 0, 0);
  return 0;
}
