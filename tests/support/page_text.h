// Reading rendered list pages in tests: counting markup and cutting out one
// section.
#ifndef KORVADEL_TESTS_SUPPORT_PAGE_TEXT_H_
#define KORVADEL_TESTS_SUPPORT_PAGE_TEXT_H_

#include <string>

namespace korvadel_test {

// How often `needle` occurs in `text`, without overlaps.
inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// The markup of the section with id `id`, up to its end; empty when absent.
inline std::string Section(const std::string& page, const std::string& id) {
  size_t begin = page.find("id=\"" + id + "\"");
  if (begin == std::string::npos) return "";
  return page.substr(begin, page.find("</section>", begin) - begin);
}

}  // namespace korvadel_test

#endif  // KORVADEL_TESTS_SUPPORT_PAGE_TEXT_H_
