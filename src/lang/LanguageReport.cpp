#include "lang/LanguageReport.h"

namespace {

// A reader would drop the final "*", and would not see a blank before the
// line end; the star keeps both.
bool NeedsFinalStar(std::string_view text) {
  for (size_t i = text.size(); i > 0; --i) {
    const char c = text[i - 1];
    if (c == '\0' || c == '\r' || c == '\n') continue;
    return c == ' ' || c == '\t';
  }
  return true;
}

}  // namespace

void LanguageReport::Add(std::string_view heading, std::string_view text) {
  if (heading != lastHeading_) {
    if (!lastHeading_.empty()) text_.append("\r\n\r\n");
    text_.append(heading);
    lastHeading_ = heading;
  }
  AppendLine(text_, text);
}

void LanguageReport::AppendLine(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\0':
        out.append("||");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        out.push_back(c);
    }
  }
  if (NeedsFinalStar(text)) out.push_back('*');
  out.append("\r\n");
}
