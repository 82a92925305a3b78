// The files built into the program: the page templates, each under its path
// relative to the source directory of the service ("templates/index.html").
// The build generates their definition (embedded_templates.cmake), so the
// program reads no template file at run time.
#ifndef KORVADEL_SHARE_PAGES_EMBEDDED_FILES_H_
#define KORVADEL_SHARE_PAGES_EMBEDDED_FILES_H_

#include <span>
#include <string_view>

namespace korvadel {

struct EmbeddedFile {
  std::string_view path;
  std::string_view content;
};

// Returns every built-in file, sorted by path. The views stay valid for the
// life of the process.
std::span<const EmbeddedFile> embeddedFiles();

}  // namespace korvadel

#endif  // KORVADEL_SHARE_PAGES_EMBEDDED_FILES_H_
