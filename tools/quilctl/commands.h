// quilctl's commands over the client bridge's call: what each prints and the status it exits
// with. main only reads the arguments and sets the process up.
#pragma once

#include "tools/quilctl/args.h"
#include "tools/quilctl/lease_keeper.h"
#include "tools/quilctl/output.h"
#include "tools/quilctl/requests.h"

namespace quil::quilctl {

using Caller = LeaseKeeper::Caller;

// Runs the command the options name; its exit status. signals is the signalfd "run" ends on.
int Execute(const Options& o, const Caller& call, int signals);

}  // namespace quil::quilctl
