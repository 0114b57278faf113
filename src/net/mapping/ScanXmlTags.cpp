/*
 * Cuts a text at its angle brackets and hands the pieces to the events object in text order. The
 * spans point into the caller's text, so a receiver that keeps one longer must copy it.
 */
#include "net/mapping/ScanXmlTags.h"

#include <cstring>

void ScanXmlTags(const char* text, XmlTagEvents& events) {
  const char* at = text;
  for (;;) {
    const char* open = strchr(at, '<');
    const char* runEnd = open != nullptr ? open : at + strlen(at);
    if (runEnd != at) events.OnText(at, static_cast<size_t>(runEnd - at));
    if (open == nullptr) return;
    // An empty tag, or a bracket that ends the text, counts as a start tag of length 0.
    if (open[1] == '\0' || open[1] == '>') {
      events.OnStartTag(open + 1, 0);
      if (open[1] == '\0') return;
      at = open + 2;
      continue;
    }
    const char* close = strchr(open + 1, '>');
    const char* end = close != nullptr ? close : open + strlen(open);
    const char* space = static_cast<const char*>(memchr(open + 1, ' ', static_cast<size_t>(end - open - 1)));
    const char* nameEnd = space != nullptr ? space : end;
    if (open[1] == '/') {
      events.OnEndTag(open + 2, nameEnd > open + 2 ? static_cast<size_t>(nameEnd - open - 2) : 0);
    } else {
      events.OnStartTag(open + 1, static_cast<size_t>(nameEnd - open - 1));
    }
    if (close == nullptr) return;
    at = close + 1;
  }
}
