// Whether a share's mount is the one its owners call for, over the mounts
// that builds and owners leave: a plain bind, a mount with nosuid and nodev,
// and idmapped mounts whose root shows the home's owner or someone else.
// What a mount's root shows is stood in for by a folder owned by that
// owner: fstat of an idmapped mount's root gives the mapped owner just as
// fstat of a folder gives its own.
#include "share/mount/owner_fit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "absl/strings/match.h"
#include "share/base/unique_fd.h"

namespace korvadel {
namespace {

TEST(OwnerFit, AMountFitsWhenItIsMadeAsTheOwnersNowCallFor) {
  char dir[] = "/tmp/owner-fit-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const Owner root{0, 0}, app{1000, 1000}, user{1001, 1001}, other{1002, 1002};
  struct Case {
    const char* name;
    Owner writer;
    Owner dataOwner;
    std::string options;
    // Whom the mount's root shows as.
    Owner shows;
    // Empty when the mount fits; else a word of why it does not.
    std::string because;
  };
  const Case cases[] = {
      {"a plain bind of one owner's", app, app, "rw,relatime", app, ""},
      {"a plain bind of root's", root, root, "rw,relatime", root, ""},
      {"a mapping where none is called for", app, app, "rw,nosuid,nodev,idmapped", app,
       "maps owners"},
      {"root's data behind nosuid and nodev", user, root, "rw,nosuid,nodev,relatime", root, ""},
      {"root's data in an older build's plain bind", user, root, "rw,relatime", root, "nosuid"},
      {"root's data mapped", user, root, "rw,nosuid,nodev,idmapped", user, "maps owners"},
      {"a mapping showing the home's owner", root, app, "rw,nosuid,nodev,relatime,idmapped", root,
       ""},
      {"an older build's plain bind where a mapping is called for", root, app, "rw,relatime", app,
       "does not map"},
      {"a mount that could not be mapped then", root, app, "rw,nosuid,nodev", app, "does not map"},
      {"a mapping made for another home's owner", other, app, "rw,nosuid,nodev,idmapped", root,
       "other owners"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chown(dir, c.shows.Uid, c.shows.Gid), 0);
    UniqueFd mountRoot(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(mountRoot.get(), 0);
    MountEntry entry;
    entry.mountPoint = "/tovapp/run/home/u1/Korvadel/app1";
    entry.options = c.options;
    absl::StatusOr<std::string> why =
        whyNotForOwners(entry, mountRoot.get(), decideOwners(c.writer, c.dataOwner));
    ASSERT_TRUE(why.ok()) << why.status();
    if (c.because.empty()) {
      EXPECT_EQ(*why, "");
    } else {
      EXPECT_TRUE(absl::StrContains(*why, c.because)) << *why;
    }
  }
  rmdir(dir);
}

}  // namespace
}  // namespace korvadel
