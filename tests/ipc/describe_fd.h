// What a started program finds on a descriptor, as the peer-start and login helpers
// write it down: "closed", "other", or "<unix|inet>-<stream|other>".
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>

#include <string>

inline std::string DescribeFd(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "closed";
  if (!S_ISSOCK(st.st_mode)) return "other";
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
  len = sizeof domain;
  getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
  std::string text = domain == AF_UNIX ? "unix" : "inet";
  text += type == SOCK_STREAM ? "-stream" : "-other";
  return text;
}
