#include "html_escape.h"

namespace korvadel {

void appendHtmlEscaped(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // A plus sign can turn UTF-7 sniffing on in old browsers.
      case '+': out += "&#43;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  appendHtmlEscaped(text, out);
  return out;
}

}  // namespace korvadel
