// Escaping of text inserted into the pages: element text and double-quoted
// attribute values, where one replacement table serves both places.
#ifndef KORVADEL_SHARE_PAGES_HTML_ESCAPE_H_
#define KORVADEL_SHARE_PAGES_HTML_ESCAPE_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvadel {

// The replacement of byte `c`, or an empty view when it passes unchanged:
// & < > " ' + become "&amp;" "&lt;" "&gt;" "&#34;" "&#39;" "&#43;" and NUL
// becomes U+FFFD. A plus sign can turn UTF-7 sniffing on in old browsers.
inline std::string_view htmlEntityFor(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    case '+':
      return "&#43;";
    case '\0':
      return "\xEF\xBF\xBD";
    default:
      return {};
  }
}

// The offset of the first byte at or after `from` that htmlEntityFor
// replaces, or text.size() when there is none.
inline size_t findHtmlReplaced(std::string_view text, size_t from) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: the values are mostly longer than that and need
  // no replacement, so the scan is nearly all of the work.
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                quot = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\''), plus = _mm_set1_epi8('+'),
                nul = _mm_setzero_si128();
  for (; from + 16 <= text.size(); from += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot))),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, apos), _mm_cmpeq_epi8(v, plus)),
                                  _mm_cmpeq_epi8(v, nul)));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
      return from + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  static constexpr auto replaced = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {'&', '<', '>', '"', '\'', '+', '\0'}) table[c] = true;
    return table;
  }();
  for (; from < text.size(); ++from) {
    if (replaced[static_cast<unsigned char>(text[from])]) return from;
  }
  return text.size();
}

// Calls emit(piece) with the pieces of the escaped `text` in order: runs of
// bytes that pass unchanged, as they stand in `text`, and replacements. Most
// values need no escaping and come out as one piece, without a copy.
template <typename Emit>
void forEachHtmlEscapedPiece(std::string_view text, Emit&& emit) {
  size_t run = 0;
  for (size_t i = findHtmlReplaced(text, 0); i < text.size(); i = findHtmlReplaced(text, i + 1)) {
    if (i > run) emit(text.substr(run, i - run));
    emit(htmlEntityFor(text[i]));
    run = i + 1;
  }
  if (run < text.size()) emit(text.substr(run));
}

// Returns `text` with the replacements above; every other byte, non-ASCII
// text included, passes unchanged. Never fails.
std::string htmlEscape(std::string_view text);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_PAGES_HTML_ESCAPE_H_
