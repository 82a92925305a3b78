// The search text of one application row, with which the list page's filter
// finds an application by its title, its deploy ID, or the pinyin of its
// title spelled out in full or as initials.
#ifndef KORVADEL_SHARE_TEXT_SEARCH_TEXT_H_
#define KORVADEL_SHARE_TEXT_SEARCH_TEXT_H_

#include <string>
#include <string_view>

namespace korvadel {

// Returns "title|deployID|full pinyin|initials" lower-cased as a whole by the
// Unicode simple lower-case mapping, e.g. "音乐|player-2|yinle|yl" for 音乐
// and Player-2. Bars inside the title or deploy ID are kept as they are. The
// text is built in one string reserved up front: no allocation per character.
std::string buildSearchText(std::string_view title, std::string_view deployID);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_TEXT_SEARCH_TEXT_H_
