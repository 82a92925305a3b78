// The page template set: every built-in "templates/*.html" parsed once at
// start-up, then executed by file name ("index.html", "help.html") by any
// number of request handlers at once.
//
// Values are inserted with the templates' "x-html" modifier, which escapes
// them by htmlEscape (html_escape.h). Every template is parsed with HTML
// auto-escaping on, so a value inserted without that modifier is still
// escaped for its place.
#ifndef KORVADEL_SHARE_PAGES_PAGES_H_
#define KORVADEL_SHARE_PAGES_PAGES_H_

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "share/pages/app_info.h"
#include "share/pages/embedded_files.h"

namespace korvadel {

// The data of "index.html". An absent list renders like an empty one: its
// section shows the empty state.
//
// Each shared card tells whether the share is the requesting user's own and
// mounted, the user's own and not mounted (with a form to mount it again),
// or another user's (whose ID the page never shows). A row is the user's own
// when its SharedBy is not empty and equals User. The user's own shares
// carry a form that makes them read-only or writable again, and a mounted
// read-only one says so in its status. Above the search box a
// notice counts the user's own shares that are not mounted; there is none
// when there are none. More notices there say that the last save failed
// (SaveFailed), that some of the user's shares are read-only because their
// modes were lost (ModesLost), and that the disk is full and a change that
// took access away was saved in the room kept for it (ReserveUsed); each
// shows only when its flag is set. Every button of a card names the card's application to a screen
// reader: its Title, or where that is empty its AppID, else its DeployID.
struct IndexPageData {
  std::string Error;  // the banner's text; no banner when empty
  std::optional<std::vector<AppInfo>> Shared;
  std::optional<std::vector<AppInfo>> Available;
  std::string User = {};  // the requesting user
  bool SaveFailed = false;
  bool ModesLost = false;
  bool ReserveUsed = false;
};

// Parses every file of `files` whose path matches "templates/*.html" into a
// new set, each named by its base name, and makes it the process's template
// set. Not for use once serving has begun. Errors, with the set unchanged:
//  - InvalidArgument naming the file and carrying the parser's message when
//    a template does not parse;
//  - NotFound when no file matches the pattern.
absl::Status loadTemplates(std::span<const EmbeddedFile> files);

// loadTemplates on the files built into the program.
absl::Status initTemplates();

// Returns the size to reserve for the page of `data`: a little more than it
// usually takes, so that rendering grows it seldom or never.
size_t indexPageSizeHint(const IndexPageData& data);

// Executes "index.html" with `data` and returns the page. Errors:
// FailedPrecondition before a set is loaded; NotFound when the set has no
// "index.html"; Internal when the execution fails. Takes no lock.
absl::StatusOr<std::string> renderIndexPage(const IndexPageData& data);

// Executes "help.html", which takes no data; errors as for renderIndexPage.
absl::StatusOr<std::string> renderHelpPage();

}  // namespace korvadel

#endif  // KORVADEL_SHARE_PAGES_PAGES_H_
