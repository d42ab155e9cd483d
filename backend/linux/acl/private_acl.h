// The access-control check of private storage.
#pragma once

namespace quil::acl {

// True when the open file (or directory) fd carries no access-control entries beyond its
// permission bits.
bool Private(int fd);

}  // namespace quil::acl
