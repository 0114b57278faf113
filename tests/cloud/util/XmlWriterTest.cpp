/*
 * Builds small trees by hand or with the reader, prints them into a byte vector and compares the
 * output byte for byte, so layout, choice of quotes and escaping are all fixed. Nodes and
 * attributes come from the document's allocator and show up in the output only once appended.
 */
#include "cloud/util/XmlWriter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using rapidxml::xml_document;
using rapidxml::xml_node;

std::string Printed(const xml_node* node, uint32_t flags = 0) {
  ByteVector out;
  // The last argument is the starting depth, so the node passed in is printed without indentation.
  rapidxml::internal::print_node(out, node, flags, 0);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

TEST(XmlWriterTest, WorkedExampleByteForByte) {
  std::unique_ptr<xml_document> document = xml_document::create();
  xml_node* root = document->allocate_node(rapidxml::node_element, "Root");
  root->append_attribute(document->allocate_attribute("id", "x'y"));
  root->append_node(document->allocate_node(rapidxml::node_element, "Name", "a<b & c"));
  root->append_node(document->allocate_node(rapidxml::node_element, "Empty"));
  document->append_node(root);
  // Printing the document adds a line feed after that of its last element, hence two at the end.
  EXPECT_EQ(Printed(document.get()),
            "<Root id=\"x'y\">\n\t<Name>a&lt;b &amp; c</Name>\n\t<Empty/>\n</Root>\n\n");
  EXPECT_EQ(Printed(root),
            "<Root id=\"x'y\">\n\t<Name>a&lt;b &amp; c</Name>\n\t<Empty/>\n</Root>\n")
      << "a single element ends with one line feed";
  // This flag drops the line feeds as well as the tabs.
  EXPECT_EQ(Printed(document.get(), rapidxml::print_no_indenting),
            "<Root id=\"x'y\"><Name>a&lt;b &amp; c</Name><Empty/></Root>");
}

TEST(XmlWriterTest, DeclarationQuotesAndChildren) {
  std::unique_ptr<xml_document> document = xml_document::create();
  xml_node* declaration = document->allocate_node(rapidxml::node_declaration);
  declaration->append_attribute(document->allocate_attribute("version", "1.0"));
  declaration->append_attribute(document->allocate_attribute("encoding", "UTF-8"));
  document->append_node(declaration);
  xml_node* a = document->allocate_node(rapidxml::node_element, "A", "own value");
  // Values go in double quotes unless they contain one, then in single quotes; a value with both
  // kinds has its single quotes escaped.
  a->append_attribute(document->allocate_attribute("q", "\"hi\""));
  a->append_attribute(document->allocate_attribute("both", "it's \"x\""));
  a->append_node(document->allocate_node(rapidxml::node_data, nullptr, "only & child"));
  document->append_node(a);
  // Once an element has children its own value is not printed, so "ignored" must not appear.
  xml_node* b = document->allocate_node(rapidxml::node_element, "B", "ignored");
  b->append_node(document->allocate_node(rapidxml::node_data, nullptr, "text"));
  b->append_node(document->allocate_node(rapidxml::node_element, "C", "<>&'\""));
  document->append_node(b);
  static const char kZero[] = {'a', 0, 'b'};
  // The value's length is passed as 3 because kZero holds a zero byte and has no terminator to
  // measure by.
  document->append_node(document->allocate_node(rapidxml::node_element, "Z", kZero, 0, 3));
  EXPECT_EQ(Printed(document.get()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<A q='\"hi\"' both='it&apos;s \"x\"'>only &amp; child</A>\n"
            "<B>\n\ttext\n\t<C>&lt;&gt;&amp;&apos;&quot;</C>\n</B>\n" +
                std::string("<Z>a\0b</Z>\n\n", 12));
}

// What the reader parses, the writer prints back (text re-escaped).
TEST(XmlWriterTest, ReaderTreesPrintBack) {
  std::unique_ptr<xml_document> document = xml_document::create();
  // The reader turns &quot; into a plain quote and the writer escapes it again, so the output
  // differs from this text in layout only.
  char text[] = "<L><P><N>1</N><E>&quot;e&quot;</E></P></L>";
  document->parse(text);
  EXPECT_EQ(Printed(document.get()),
            "<L>\n\t<P>\n\t\t<N>1</N>\n\t\t<E>&quot;e&quot;</E>\n\t</P>\n</L>\n\n");
}

}  // namespace
