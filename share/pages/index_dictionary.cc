#include "share/pages/index_dictionary.h"

#include <memory>
#include <string_view>
#include <vector>

namespace korvadel {
namespace {

using ctemplate::TemplateDictionaryInterface;
using ctemplate::TemplateString;

// Which status line a shared card shows.
enum class ShareStatus { mounted, missing, other };

// The status of `app`, a shared row, on the page of `user`: another user's
// share (or one recorded for nobody) is other.
ShareStatus shareStatus(const AppInfo& app, const std::string& user) {
  // An empty user is nobody's: it cannot be the requesting user's own.
  if (app.SharedBy.empty() || app.SharedBy != user) return ShareStatus::other;
  return app.Mounted ? ShareStatus::mounted : ShareStatus::missing;
}

// How many of `data`'s shared rows are `data.User`'s own and not mounted.
int missingShares(const IndexPageData& data) {
  if (!data.Shared.has_value()) return 0;
  int missing = 0;
  for (const AppInfo& app : *data.Shared) {
    missing += shareStatus(app, data.User) == ShareStatus::missing;
  }
  return missing;
}

// The user's own mounted share can be written to, though read-only was
// asked: the one way its card and its record disagree that matters.
bool writableAgainstRecord(const AppInfo& app) { return app.ReadOnly && !app.MountedReadOnly; }

// Whether a card of `data.User`'s own says so, for the texts that come
// only with it.
bool anyWritableAgainstRecord(const IndexPageData& data) {
  if (!data.Shared.has_value()) return false;
  for (const AppInfo& app : *data.Shared) {
    if (shareStatus(app, data.User) == ShareStatus::mounted && writableAgainstRecord(app)) {
      return true;
    }
  }
  return false;
}

// The owners line of `app`, a user's own mounted share: none when it says
// nothing.
const char* ownersSection(const AppInfo& app) {
  if (app.MountedMapped) return "OwnersMapped";
  switch (app.OwnersUnmapped) {
    case UnmappedOwners::rootOwnsData:
      return "OwnersRootOwnsData";
    case UnmappedOwners::cannotMap:
      return "OwnersCannotMap";
    case UnmappedOwners::none:
      break;
  }
  return nullptr;
}

// Whether a card of `data.User`'s own shows the owners line `section`,
// for the texts that come only with it.
bool anyOwnersLine(const IndexPageData& data, std::string_view section) {
  if (!data.Shared.has_value()) return false;
  for (const AppInfo& app : *data.Shared) {
    const char* shown = ownersSection(app);
    if (shareStatus(app, data.User) == ShareStatus::mounted && shown != nullptr &&
        section == shown) {
      return true;
    }
  }
  return false;
}

// Whether a card of `data.User`'s own tells of a detached copy, for the
// texts that come only with it.
bool anyCopyDetached(const IndexPageData& data) {
  if (!data.Shared.has_value()) return false;
  for (const AppInfo& app : *data.Shared) {
    if (shareStatus(app, data.User) != ShareStatus::other && app.CopyDetached) return true;
  }
  return false;
}

// What a card's labels call its application: the title, or where the
// platform sent none, the ID that the card shows instead.
const std::string& labelName(const AppInfo& app) {
  if (!app.Title.empty()) return app.Title;
  return app.AppID.empty() ? app.DeployID : app.AppID;
}

std::string_view nameOf(const TemplateString& s) { return {s.data(), s.size()}; }

TemplateString valueOf(const std::string& s) { return TemplateString(s.data(), s.size()); }

const std::vector<AppInfo>* rowsOf(const std::optional<std::vector<AppInfo>>& rows) {
  return rows.has_value() && !rows->empty() ? &*rows : nullptr;
}

// A dictionary that holds nothing, shows nothing and has no children; the
// base of the page's own. The template engine's iterator type is open only
// to dictionaries, so the iterators live in here.
class Empty : public TemplateDictionaryInterface {
 public:
  class NoChildren;
  class OneChild;
  class Cards;

 protected:
  TemplateString GetValue(const TemplateString&) const override { return TemplateString(""); }
  // A section is shown or hidden, never left to a default.
  bool IsHiddenSection(const TemplateString& name) const final { return !IsUnhiddenSection(name); }
  bool IsUnhiddenSection(const TemplateString&) const override { return false; }
  bool IsHiddenTemplate(const TemplateString&) const override { return true; }
  const char* GetIncludeTemplateName(const TemplateString&, int) const override { return nullptr; }
  Iterator* CreateTemplateIterator(const TemplateString&) const override;
  Iterator* CreateSectionIterator(const TemplateString&) const override;
  void DumpToString(std::string* out, int) const override { out->append("{}\n"); }
};

// Iterates over no dictionary: a section expanded once with its parent's.
class Empty::NoChildren final : public Iterator {
 public:
  bool HasNext() const override { return false; }
  const TemplateDictionaryInterface& Next() override { return empty_; }

 private:
  Empty empty_;
};

// One child dictionary, then none.
class Empty::OneChild final : public Iterator {
 public:
  explicit OneChild(std::unique_ptr<TemplateDictionaryInterface> child)
      : child_(std::move(child)) {}
  bool HasNext() const override { return !done_; }
  const TemplateDictionaryInterface& Next() override {
    done_ = true;
    return *child_;
  }

 private:
  std::unique_ptr<TemplateDictionaryInterface> child_;
  bool done_ = false;
};

TemplateDictionaryInterface::Iterator* Empty::CreateTemplateIterator(const TemplateString&) const {
  return new NoChildren;
}
TemplateDictionaryInterface::Iterator* Empty::CreateSectionIterator(const TemplateString&) const {
  return new NoChildren;
}

// One card: its four values and the name its labels give it, and for a
// shared card the one status section that applies and, for the user's own,
// its mode toggle. Pointed at each row in turn by its iterator.
class CardDictionary final : public Empty {
 public:
  explicit CardDictionary(const std::string* user) : user_(user) {}
  void point(const AppInfo* app) {
    app_ = app;
    if (user_ != nullptr) status_ = shareStatus(*app, *user_);
  }

 protected:
  TemplateString GetValue(const TemplateString& variable) const override {
    std::string_view name = nameOf(variable);
    if (name == "Title") return valueOf(app_->Title);
    if (name == "AppID") return valueOf(app_->AppID);
    if (name == "DeployID") return valueOf(app_->DeployID);
    if (name == "SearchText") return valueOf(app_->SearchText);
    if (name == "Name") return valueOf(labelName(*app_));
    return TemplateString("");
  }
  bool IsUnhiddenSection(const TemplateString& name) const override {
    if (user_ == nullptr) return false;
    std::string_view section = nameOf(name);
    if (status_ == ShareStatus::other) return section == "StatusOther";
    // Whatever its status: what was open in the detached copy outlives it.
    if (section == "DetachedCopyNotice") return app_->CopyDetached;
    // The user's own share: its status line, and the toggle of its mode.
    // A mounted share shows the mode its mounts have, by the mount table,
    // and the toggle that changes that; one not mounted shows the toggle of
    // its recorded mode, which applies when it is mounted again.
    if (status_ == ShareStatus::missing) {
      if (section == (app_->ReadOnly ? "MakeWritable" : "MakeReadOnly")) return true;
      return section == "StatusMissing";
    }
    if (section == (app_->MountedReadOnly ? "MakeWritable" : "MakeReadOnly")) return true;
    if (const char* owners = ownersSection(*app_); owners != nullptr && section == owners) {
      return true;
    }
    if (app_->MountedReadOnly) return section == "StatusMountedReadOnly";
    return section ==
           (writableAgainstRecord(*app_) ? "StatusWritableAgainstRecord" : "StatusMounted");
  }

 private:
  const std::string* user_;  // null: no status lines (the available section)
  const AppInfo* app_ = nullptr;
  ShareStatus status_ = ShareStatus::other;  // app_'s, on user_'s page
};

// The cards of one section, one dictionary reused for each.
class Empty::Cards final : public Iterator {
 public:
  Cards(const std::vector<AppInfo>& rows, const std::string* user)
      : next_(rows.data()), end_(rows.data() + rows.size()), card_(user) {}
  bool HasNext() const override { return next_ != end_; }
  const TemplateDictionaryInterface& Next() override {
    card_.point(next_++);
    return card_;
  }

 private:
  const AppInfo* next_;
  const AppInfo* end_;
  CardDictionary card_;
};

// The list around a section's cards: "SharedList" holds "Shared".
class ListDictionary final : public Empty {
 public:
  ListDictionary(const char* rowSection, const std::vector<AppInfo>& rows, const std::string* user)
      : rowSection_(rowSection), rows_(rows), user_(user) {}

 protected:
  bool IsUnhiddenSection(const TemplateString& name) const override {
    return nameOf(name) == rowSection_;
  }
  Iterator* CreateSectionIterator(const TemplateString& name) const override {
    if (nameOf(name) != rowSection_) return new NoChildren;
    return new Cards(rows_, user_);
  }

 private:
  std::string_view rowSection_;
  const std::vector<AppInfo>& rows_;
  const std::string* user_;
};

// The notice's values: which text and how many.
class NoticeDictionary final : public Empty {
 public:
  NoticeDictionary(const char* key, const std::string& count) : key_(key), count_(count) {}

 protected:
  TemplateString GetValue(const TemplateString& variable) const override {
    std::string_view name = nameOf(variable);
    if (name == "NoticeKey") return TemplateString(key_);
    if (name == "Count") return valueOf(count_);
    return TemplateString("");
  }

 private:
  const char* key_;
  const std::string& count_;
};

}  // namespace

IndexDictionary::IndexDictionary(const IndexPageData& data)
    : data_(data), missing_(missingShares(data)), count_(std::to_string(missing_)) {}

TemplateString IndexDictionary::GetValue(const TemplateString& variable) const {
  if (nameOf(variable) == "Error") return valueOf(data_.Error);
  return TemplateString("");
}

bool IndexDictionary::IsUnhiddenSection(const TemplateString& name) const {
  std::string_view section = nameOf(name);
  if (section == "ErrorBanner") return !data_.Error.empty();
  if (section == "MissingNotice") return missing_ > 0;
  if (section == "SaveFailedNotice") return data_.SaveFailed;
  if (section == "ModesLostNotice") return data_.ModesLost;
  if (section == "ReserveUsedNotice") return data_.ReserveUsed;
  if (section == "WritableAgainstRecordText") return anyWritableAgainstRecord(data_);
  if (section == "OwnersMappedText") return anyOwnersLine(data_, "OwnersMapped");
  if (section == "OwnersRootOwnsDataText") return anyOwnersLine(data_, "OwnersRootOwnsData");
  if (section == "OwnersCannotMapText") return anyOwnersLine(data_, "OwnersCannotMap");
  if (section == "DetachedCopyText") return anyCopyDetached(data_);
  if (section == "SharedList") return rowsOf(data_.Shared) != nullptr;
  if (section == "NoShared") return rowsOf(data_.Shared) == nullptr;
  if (section == "AvailableList") return rowsOf(data_.Available) != nullptr;
  if (section == "NoAvailable") return rowsOf(data_.Available) == nullptr;
  return false;
}

bool IndexDictionary::IsHiddenSection(const TemplateString& name) const {
  return !IsUnhiddenSection(name);
}

TemplateDictionaryInterface::Iterator* IndexDictionary::CreateSectionIterator(
    const TemplateString& name) const {
  std::string_view section = nameOf(name);
  if (section == "SharedList" && rowsOf(data_.Shared) != nullptr) {
    return new Empty::OneChild(
        std::make_unique<ListDictionary>("Shared", *data_.Shared, &data_.User));
  }
  if (section == "AvailableList" && rowsOf(data_.Available) != nullptr) {
    return new Empty::OneChild(
        std::make_unique<ListDictionary>("Available", *data_.Available, nullptr));
  }
  if (section == "MissingNotice" && missing_ > 0) {
    return new Empty::OneChild(std::make_unique<NoticeDictionary>(
        missing_ == 1 ? "missingNoticeOne" : "missingNotice", count_));
  }
  // The others are expanded once with this dictionary, or not at all.
  return new Empty::NoChildren;
}

TemplateDictionaryInterface::Iterator* IndexDictionary::CreateTemplateIterator(
    const TemplateString&) const {
  return new Empty::NoChildren;
}

void IndexDictionary::DumpToString(std::string* out, int) const {
  out->append("index page: " + std::to_string(rowsOf(data_.Shared) ? data_.Shared->size() : 0) +
              " shared, " + std::to_string(rowsOf(data_.Available) ? data_.Available->size() : 0) +
              " available\n");
}

}  // namespace korvadel
