#!/usr/bin/env bash
# The library sources the decoders' fuzz target needs: the readers and what they stand on.
cd "$(dirname "$0")/../.." || exit 1
ls backend/contract/system/*.cc backend/contract/errors/*.cc \
   backend/primitives/{atomicfile,fsretry,secretfile,datafile,filelock,buildidentity}/*.cc \
   backend/platform/acl/*.cc backend/adapters/keepawake/{engine,engine_*,process,recovery_rows}.cc \
   backend/adapters/keepawake/{handoff_prepare,lid_mailbox,daemon_request,journal,journal_owner_unix,power,reply}.cc \
  | grep -v '_test\.cc$'
