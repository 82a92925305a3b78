#include "share/pages/pages.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_modifiers.h>
#include <fnmatch.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "share/base/path_name.h"
#include "share/pages/html_escape.h"
#include "share/pages/index_dictionary.h"

namespace korvadel {
namespace {

constexpr char templatePattern[] = "templates/*.html";

// Turns auto-escaping on for every template, so that the template files
// themselves stay plain HTML.
constexpr char autoEscapePragma[] = "{{%AUTOESCAPE context=\"HTML\"}}";

// The pages insert values only as element text and as double-quoted
// attribute values that are no address, script or style, where one table
// serves; ctemplate's own HTML escaping writes other entities and turns
// line breaks into blanks, so the pages use this one. Registered as
// XSS-safe so that auto-escaping does not escape its output a second time.
class HtmlModifier final : public ctemplate::TemplateModifier {
 public:
  void Modify(const char* in, size_t inlen, const ctemplate::PerExpandData*,
              ctemplate::ExpandEmitter* out, const std::string&) const override {
    // Straight into the page, piece by piece: no copy of the value.
    forEachHtmlEscapedPiece(std::string_view(in, inlen), [out](std::string_view piece) {
      out->Emit(piece.data(), piece.size());
    });
  }
};

void registerModifier() {
  static std::once_flag once;
  std::call_once(once, [] {
    static HtmlModifier modifier;
    ctemplate::AddXssSafeModifier("x-html", &modifier);
  });
}

// Written by loadTemplates before serving begins, only read afterwards.
std::unique_ptr<ctemplate::TemplateCache> templateSet;

// The parser reports what is wrong only on std::cerr; this catches that text
// so the error value carries it.
class CerrCapture {
 public:
  CerrCapture() : saved_(std::cerr.rdbuf(captured_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(saved_); }
  std::string text() const { return std::string(absl::StripAsciiWhitespace(captured_.str())); }

 private:
  std::ostringstream captured_;
  std::streambuf* saved_;
};

// `sizeHint` is the expected size of the page. ctemplate's string emitter
// grows its output in small steps, so a large page grown from nothing spends
// most of its time copying and faulting in fresh memory; reserved up front,
// a page of 1,000 cards renders about four times faster.
absl::StatusOr<std::string> execute(std::string_view name,
                                    const ctemplate::TemplateDictionaryInterface& dict,
                                    size_t sizeHint) {
  if (templateSet == nullptr) {
    return absl::FailedPreconditionError("page templates are not loaded");
  }
  std::string out;
  out.reserve(sizeHint);
  if (!templateSet->ExpandNoLoad(ctemplate::TemplateString(name.data(), name.size()),
                                 ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) {
    // A frozen set fails only for a name it does not hold.
    return absl::NotFoundError(absl::StrCat("no page template named ", std::string(name)));
  }
  return out;
}

// The fixed part of a page, and a card's markup without its values, with
// room to spare: a short guess only costs the growth that the hint avoids.
constexpr size_t pageBytes = 24 * 1024;
constexpr size_t bytesPerCard = 1024;

size_t cardBytes(const std::optional<std::vector<AppInfo>>& rows) {
  if (!rows.has_value()) return 0;
  size_t bytes = 0;
  for (const AppInfo& app : *rows) {
    // AppID and DeployID stand twice in a card, the title on its name line
    // and in the label of each of up to three buttons; escaping rarely grows
    // a value by more than half.
    size_t values = 4 * app.Title.size() + 2 * app.AppID.size() + 2 * app.DeployID.size() +
                    app.SearchText.size();
    bytes += bytesPerCard + values + values / 2;
  }
  return bytes;
}

}  // namespace

size_t indexPageSizeHint(const IndexPageData& data) {
  return pageBytes + 2 * data.Error.size() + cardBytes(data.Shared) + cardBytes(data.Available);
}

absl::Status loadTemplates(std::span<const EmbeddedFile> files) {
  registerModifier();
  auto set = std::make_unique<ctemplate::TemplateCache>();
  int parsed = 0;
  for (const EmbeddedFile& file : files) {
    std::string path(file.path);
    if (fnmatch(templatePattern, path.c_str(), FNM_PATHNAME) != 0) continue;
    std::string_view name = baseName(file.path);
    std::string text = absl::StrCat(autoEscapePragma, std::string(file.content));
    CerrCapture errors;
    if (!set->StringToTemplateCache(ctemplate::TemplateString(name.data(), name.size()), text,
                                    ctemplate::DO_NOT_STRIP)) {
      std::string cause = errors.text();
      return absl::InvalidArgumentError(
          absl::StrCat("template ", path, ": ", cause.empty() ? "parse failed" : cause));
    }
    ++parsed;
  }
  if (parsed == 0) {
    return absl::NotFoundError(absl::StrCat("no built-in template matches ", templatePattern));
  }
  set->Freeze();
  templateSet = std::move(set);
  return absl::OkStatus();
}

absl::Status initTemplates() { return loadTemplates(embeddedFiles()); }

absl::StatusOr<std::string> renderIndexPage(const IndexPageData& data) {
  // The rows are read where they are, not copied into a dictionary per card.
  IndexDictionary dict(data);
  return execute("index.html", dict, indexPageSizeHint(data));
}

absl::StatusOr<std::string> renderHelpPage() {
  ctemplate::TemplateDictionary dict("help.html");
  return execute("help.html", dict, pageBytes);
}

}  // namespace korvadel
