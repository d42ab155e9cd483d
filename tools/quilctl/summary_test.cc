/*
 * Checks the exit codes and the recovery advice against replies built from JSON. View assembles a
 * status and passes it through ReplyView::Of, so the tests also depend on how that reads the keys.
 * The first test runs phases, reasons and errors through StatusExit and ties RecoveryAdvice to the
 * same codes; the second compares whole advice texts word for word, so a change of wording in
 * summary.cc must be made here as well.
 */
#include "tools/quilctl/summary.h"

#include <gtest/gtest.h>

namespace quil::quilctl {
namespace {

using keepawake::JSONDictionary;
using keepawake::ReplyView;

// Merges extra into the status last, so a key given there replaces the default of the same name.
// The error sits beside the status, not inside it.
ReplyView View(const std::string& phase, const std::string& reason, const std::string& error,
               JSONDictionary extra = JSONDictionary::object()) {
  JSONDictionary status = {{"phase", phase}, {"reason", reason}, {"supported", true}};
  status.update(extra);
  return ReplyView::Of(JSONDictionary{{"status", status}, {"error", error}});
}

// Several rows share the phase "recovery-needed" and differ in their error: with
// "helper-unavailable" the code is 4, without an error it is 5. This pins down that the check for
// an unreached guard comes first.
TEST(StatusExitTest, EachStateItsCode) {
  struct Case {
    const char* phase;
    const char* reason;
    const char* error;
    int code;
  };
  for (const Case& c : {
           Case{"running", "", "", kExitLeaseHeld},
           Case{"error", "another-owner", "", kExitLeaseHeld},
           Case{"off", "deadline", "", kExitNoLease},
           Case{"recovery-needed", "recovery-failed", "", kExitRecoveryNeeded},
           Case{"recovery-needed", "manual-recovery-required", "", kExitRecoveryNeeded},
           Case{"recovery-needed", "helper-restarted", "", kExitRecoveryNeeded},
           // The bridge's own stand-ins for a guard it did not reach are no lease of the guard's.
           Case{"recovery-needed", "helper-disconnected", "helper-unavailable", kExitUnreachable},
           Case{"recovery-needed", "operation-unverified", "operation-unverified",
                kExitUnreachable},
           Case{"needs-approval", "system-approval-required", "", kExitUnreachable},
       }) {
    // Names the row in a failure message, since all rows fail at the same source line.
    SCOPED_TRACE(std::string(c.phase) + " " + c.reason);
    EXPECT_EQ(StatusExit(View(c.phase, c.reason, c.error)), c.code);
    // Advice must be present exactly when the code is the recovery one, so both functions have to
    // agree on every row.
    EXPECT_EQ(RecoveryAdvice(View(c.phase, c.reason, c.error)).empty(),
              c.code != kExitRecoveryNeeded);
  }
}

TEST(StatusExitTest, RecoveryAdviceNamesWhatFinishesTheLease) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* reason;
    const char* error;
    JSONDictionary status;
    std::string advice;
  };
  // The reason paired with this status is not the manual one, so the disabled sleep must not lead
  // to a step for the user.
  const JSONDictionary sleep_off = {{"sessionId", id}, {"power", {{"sleepDisabled", true}}}};
  // Sleep is allowed here, while low-power mode is on and one app is paused. With a sleep error
  // only the sleep step may appear, and without an error only the other two. Together the two rows
  // show that a known error overrides the status.
  const JSONDictionary paused = {{"sessionId", id},
                                 {"apps", {{{"bundle", "com.example.a"}, {"paused", true}}}},
                                 {"power", {{"sleepDisabled", false}, {"lowPower", true}}}};
  // The rows cover automatic recovery with and without a session id, then the manual reason with
  // steps taken from the error, from the status, and from neither.
  const Case cases[] = {
      {"recovery-failed", "sleep-restore-unverified", sleep_off,
       "quilctl: the lease is stuck in recovery (recovery-failed: sleep-restore-unverified); the "
       "guard retries by itself, and this finishes it now: quilctl recover --session " +
           id},
      {"helper-restarted", "", JSONDictionary::object(),
       "quilctl: the lease is stuck in recovery (helper-restarted); the guard retries by itself, "
       "and this finishes it now: quilctl recover"},
      {"manual-recovery-required", "sleep-ownership-unverified", paused,
       "quilctl: the guard cannot finish undoing the lease by itself (manual-recovery-required: "
       "sleep-ownership-unverified): allow sleep again (sudo pmset -a disablesleep 0), then run: "
       "quilctl recover --session " +
           id},
      // Without an error the status shows what is still changed.
      {"manual-recovery-required", "", paused,
       "quilctl: the guard cannot finish undoing the lease by itself (manual-recovery-required): "
       "switch low-power mode off (sudo pmset -b lowpowermode 0) and let the paused "
       "applications continue (kill -CONT their processes), then run: quilctl recover "
       "--session " +
           id},
      {"manual-recovery-required",
       "",
       {{"sessionId", id}},
       "quilctl: the guard cannot finish undoing the lease by itself (manual-recovery-required): "
       "put back what the guard left changed (sleep, low-power mode, paused applications), then "
       "run: quilctl recover --session " +
           id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reason) + " " + c.error);
    EXPECT_EQ(RecoveryAdvice(View("recovery-needed", c.reason, c.error, c.status)), c.advice);
  }
}

}  // namespace
}  // namespace quil::quilctl
