#pragma once

#include <cstddef>

// What ScanXmlTags reports: text runs, start tags and end tags, each as a
// span of the scanned text.
class XmlTagEvents {
 public:
  virtual void OnText(const char* text, size_t length) = 0;
  virtual void OnStartTag(const char* name, size_t length) = 0;
  virtual void OnEndTag(const char* name, size_t length) = 0;

 protected:
  ~XmlTagEvents() = default;
};

// Walks a NUL-terminated text once, without an XML parser: a tag's name runs
// from after "<" (or "</") to its first space or ">"; attributes,
// declarations, comments and self-closing tags get no treatment of their
// own. Enough for the gateways' descriptions and SOAP answers.
void ScanXmlTags(const char* text, XmlTagEvents& events);
