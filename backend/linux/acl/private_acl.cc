// Whether an open file carries access-control entries beyond its permission bits. Linux keeps a
// file's access list and a directory's inherited (default) list apart; both count, since entries
// a directory passes on would reach every file later created in it.
#include "backend/linux/acl/private_acl.h"

#include <errno.h>
#include <sys/acl.h>
#include <sys/xattr.h>

namespace {

bool NoListSupported(int err) { return err == ENOENT || err == ENOTSUP || err == EOPNOTSUPP; }

// 1 when the access list holds only the owner, group and other entries that mirror the
// permission bits, else 0.
int AccessListPrivate(int fd) {
  errno = 0;
  acl_t acl = acl_get_fd(fd);
  if (acl == nullptr) return NoListSupported(errno) ? 1 : 0;
  int answer = 1;
  if (acl_valid(acl) != 0) {
    answer = 0;
  } else {
    acl_entry_t entry;
    int got = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry);
    for (; got == 1; got = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
      acl_tag_t tag;
      if (acl_get_tag_type(entry, &tag) != 0 ||
          (tag != ACL_USER_OBJ && tag != ACL_GROUP_OBJ && tag != ACL_OTHER)) {
        answer = 0;
        break;
      }
    }
    if (got < 0) answer = 0;
  }
  acl_free(acl);
  return answer;
}

// 1 when no inherited list is attached (files never have one), else 0.
int DefaultListAbsent(int fd) {
  errno = 0;
  ssize_t size = fgetxattr(fd, "system.posix_acl_default", nullptr, 0);
  if (size > 0) return 0;
  if (size == 0) return 1;
  return (errno == ENODATA || NoListSupported(errno)) ? 1 : 0;
}

}  // namespace

namespace quil::acl {

bool Private(int fd) { return AccessListPrivate(fd) == 1 && DefaultListAbsent(fd) == 1; }

}  // namespace quil::acl
