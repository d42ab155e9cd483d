/*
 * Decides whether journal storage is private enough, by comparing its owner with the effective
 * user and asking the access-list check.
 */
#include <unistd.h>

#include "backend/journal/journal.h"
#include "backend/linux/acl/private_acl.h"

namespace quil::keepawake {

bool journalOwned(const struct stat* info) {
  return info != nullptr && info->st_uid == ::geteuid();
}

bool journalPrivateACL(int fd) { return acl::Private(fd); }

}  // namespace quil::keepawake
