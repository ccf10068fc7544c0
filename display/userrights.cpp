#include "display/userrights.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <unistd.h>

// setfsuid answers the previous id whatever happens; the group goes first so that the
// switch back to a raised user id is still allowed to change it.
UserRightsScope::UserRightsScope() {
  savedGid = (gid_t)setfsgid(getgid());
  savedUid = (uid_t)setfsuid(getuid());
}

UserRightsScope::~UserRightsScope() {
  setfsuid(savedUid);
  setfsgid(savedGid);
}

int UserRights_Open(const char *path, int flags) {
  UserRightsScope scope;
  return open(path, flags | O_CLOEXEC);
}
