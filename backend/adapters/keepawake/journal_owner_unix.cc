/*
 * Checks that a journal file belongs to the effective user and that its descriptor passes the
 * private ACL check.
 */
#include <unistd.h>

#include "backend/adapters/keepawake/journal.h"
#include "backend/linux/acl/private_acl.h"

namespace quil::keepawake {

bool journalOwned(const struct stat* info) {
  return info != nullptr && info->st_uid == ::geteuid();
}

bool journalPrivateACL(int fd) { return quilGuardPrivateACL(fd) == 1; }

}  // namespace quil::keepawake
