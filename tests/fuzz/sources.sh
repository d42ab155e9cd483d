#!/usr/bin/env bash
# The library sources the decoders' fuzz target needs: the readers and what they stand on.
cd "$(dirname "$0")/../.." || exit 1
ls backend/contract/system/*.cc backend/contract/errors/*.cc \
   backend/primitives/{atomicfile,fsretry,secretfile,datafile,filelock,buildidentity}/*.cc \
   backend/platform/acl/*.cc backend/engine/*.cc backend/service/daemon_request.cc \
   backend/adapters/keepawake/{lid_mailbox,journal,journal_owner_unix,power}.cc \
  | grep -v '_test\.cc$'
