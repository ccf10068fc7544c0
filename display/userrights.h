// UserRights: file access with the rights of the user who started the program.
//
// The display program may run with raised rights (it needs them for the real VGA adapter
// and the virtual terminals). A path that a setting names (a keymap file, a host mouse
// device) belongs to the user, so it is opened with the user's own rights: the file-system
// ids of the process are switched to the real ids for the length of the open and back.
// Owns nothing beyond that switch.
#pragma once

#include <sys/types.h>

// While one lives, every file access of the process is checked against the real user
// and group ids. Nests; single-threaded like the rest of the program.
struct UserRightsScope {
  UserRightsScope();
  ~UserRightsScope();
  UserRightsScope(const UserRightsScope &) = delete;
  UserRightsScope &operator=(const UserRightsScope &) = delete;

 private:
  uid_t savedUid;
  gid_t savedGid;
};

// open(2) of a path that a setting named, with the user's own rights; the descriptor is
// close-on-exec. -1 with errno on failure.
int UserRights_Open(const char *path, int flags);
