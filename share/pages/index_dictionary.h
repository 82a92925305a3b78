// The data of the list page as the template engine reads it, straight from
// the rows: no dictionary is built per card, and no value is copied. Only
// pages.cc uses this; the markup it feeds is templates/index.html.
#ifndef KORVADEL_SHARE_PAGES_INDEX_DICTIONARY_H_
#define KORVADEL_SHARE_PAGES_INDEX_DICTIONARY_H_

#include <ctemplate/template_dictionary_interface.h>

#include <string>

#include "share/pages/pages.h"

namespace korvadel {

// The whole page's dictionary. It refers to `data`, which must outlive it
// and stay unchanged while the page is expanded.
class IndexDictionary final : public ctemplate::TemplateDictionaryInterface {
 public:
  explicit IndexDictionary(const IndexPageData& data);

 protected:
  ctemplate::TemplateString GetValue(const ctemplate::TemplateString& variable) const override;
  bool IsHiddenSection(const ctemplate::TemplateString& name) const override;
  bool IsUnhiddenSection(const ctemplate::TemplateString& name) const override;
  Iterator* CreateSectionIterator(const ctemplate::TemplateString& section) const override;
  bool IsHiddenTemplate(const ctemplate::TemplateString&) const override { return true; }
  const char* GetIncludeTemplateName(const ctemplate::TemplateString&, int) const override {
    return nullptr;
  }
  Iterator* CreateTemplateIterator(const ctemplate::TemplateString& section) const override;
  void DumpToString(std::string* out, int level) const override;

 private:
  const IndexPageData& data_;
  const int missing_;
  const std::string count_;  // missing_ as text
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_PAGES_INDEX_DICTIONARY_H_
