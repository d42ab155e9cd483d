/*
 * Turns one ReplyView into the text and exit status that a person or script gets. The verdicts are
 * layered: Unreachable widens NotAnswered, StatusExit asks Unreachable first, and RecoveryAdvice
 * speaks only when StatusExit gives the recovery code. The texts are layered too: StatusReport
 * draws on PhaseInWords, ClockTime and TimeLeft, while LiveLine extends ChangeLine. The current
 * time is passed in rather than read here, and the only lasting state is the constant table of
 * reason texts.
 */
#include "tools/quilctl/summary.h"

#include <ctime>
#include <initializer_list>
#include <map>
#include <string_view>
#include <vector>

namespace quil::quilctl {
namespace {

using keepawake::ReplyView;

// Reasons a person meets most; any other is shown as its word.
const std::map<std::string_view, std::string_view>& ReasonTexts() {
  // Built on first use and never destroyed, so it stays usable while the process shuts down. The
  // keys and texts are views of string literals, which live as long as the program.
  static const auto* table = new std::map<std::string_view, std::string_view>{
      {"user-ended", "ended on request"},
      {"user-recovery", "recovered on request"},
      {"deadline", "its time ran out"},
      {"client-exited", "the program that held it exited"},
      {"battery-floor", "the battery fell below the end floor"},
      {"thermal-critical", "the machine ran too hot"},
      {"boot-changed", "the machine restarted"},
      {"external-change", "someone else changed the sleep setting"},
      {"helper-restarted", "the guard restarted and is undoing it"},
      {"another-owner", "held by another process"},
      {"manual-recovery-required", "the guard needs you to act before it can finish"},
      {"recovery-failed", "undoing it failed; the guard retries"},
      {"helper-disconnected", "the connection to the guard broke"},
      {"helper-unavailable", "the guard cannot be reached"},
      {"operation-unverified", "the guard did not answer in time"},
      {"helper-registration-required", "the guard is not registered (quilctl register)"},
      {"system-approval-required", "the guard waits for approval (quilctl approval-settings)"},
      {"helper-not-packaged", "the guard is not installed"},
      {"signed-app-required", "this quilctl carries no valid signature"},
  };
  return *table;
}

// Keeps the raw word in brackets after the text so that it can still be searched for: "deadline"
// becomes "its time ran out (deadline)". A word without an entry comes back unchanged.
std::string Reason(const std::string& word) {
  const auto it = ReasonTexts().find(word);
  return it == ReasonTexts().end() ? word : std::string(it->second) + " (" + word + ")";
}

// An empty optional means the value could not be told, which must not read as a "no".
std::string YesNo(const std::optional<bool>& v, const char* yes, const char* no) {
  if (!v) return "unknown";
  return *v ? yes : no;
}

// Indents by two and fills the label to 12 columns, so values start at column 15. The label must
// have at most 12 characters, because the subtraction is unsigned and would wrap round for a
// longer one.
std::string Pad(const std::string& label) {
  return "  " + label + std::string(12 - label.size(), ' ');
}

// Joins the bundles on one line for ChangeLine, for example "com.example.a paused, com.example.b".
// No apps gives an empty string, which the caller uses to leave the field out.
std::string Apps(const ReplyView& r) {
  std::string out;
  for (const system::AppRow& row : r.apps) {
    if (!out.empty()) out += ", ";
    out += row.Bundle + (row.Paused ? " paused" : "");
  }
  return out;
}

}  // namespace

std::string ClockTime(int64_t unix_seconds, int64_t now) {
  const time_t t = static_cast<time_t>(unix_seconds), n = static_cast<time_t>(now);
  tm at{}, today{};
  localtime_r(&t, &at);
  localtime_r(&n, &today);
  char buf[64];
  // The day of the year alone would match the same date in another year, so the year is compared
  // too.
  const bool same_day = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
  std::strftime(buf, sizeof buf, same_day ? "%H:%M:%S" : "%a %e %b %H:%M", &at);
  return buf;
}

// Shows the two largest units and cuts off the rest without rounding: 7500 seconds gives h = 2 and
// m = 5, so "2h 05m", and 598 gives "9m 58s". A time already past counts as zero and prints "0s".
std::string TimeLeft(int64_t s) {
  if (s < 0) s = 0;
  char buf[48];
  const long long d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
  if (d > 0) {
    std::snprintf(buf, sizeof buf, "%lldd %lldh", d, h);
  } else if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lldh %02lldm", h, m);
  } else if (m > 0) {
    std::snprintf(buf, sizeof buf, "%lldm %02llds", m, sec);
  } else {
    std::snprintf(buf, sizeof buf, "%llds", sec);
  }
  return buf;
}

namespace {

// The guard never answered: the status beside such an error is the bridge's own stand-in.
bool NotAnswered(const ReplyView& r) {
  return r.error == "helper-unavailable" || r.error == "operation-unverified" ||
         r.error == "invalid-code-requirement" || r.error == "reply-not-written";
}

}  // namespace

// Besides replies that were never answered, this takes in the phases in which no guard is at work
// yet, and a reply without a phase.
bool Unreachable(const ReplyView& r) {
  if (NotAnswered(r)) return true;
  return r.phase == keepawake::kPhaseUnsupported || r.phase == keepawake::kPhaseNeedsRegistration ||
         r.phase == keepawake::kPhaseNeedsApproval || r.phase.empty();
}

// The order matters: a reply for an unreached guard can carry the phase "recovery-needed", and
// must give 4 rather than 5. Whatever phase is left after the checks and is not off counts as
// held, including starting, ending and the error phase of another owner.
int StatusExit(const ReplyView& r) {
  if (Unreachable(r)) return kExitUnreachable;
  if (r.phase == keepawake::kPhaseRecoveryNeeded) return kExitRecoveryNeeded;
  return r.phase == keepawake::kPhaseOff ? kExitNoLease : kExitLeaseHeld;
}

std::string RecoveryAdvice(const ReplyView& r) {
  if (StatusExit(r) != kExitRecoveryNeeded) return "";
  const std::string recover =
      "quilctl recover" + (r.sessionId.empty() ? std::string() : " --session " + r.sessionId);
  // The error is added only when it says more than the reason, so a reply that repeats one word in
  // both fields does not print it twice.
  const std::string why = r.reason + (r.error.empty() || r.error == r.reason ? "" : ": " + r.error);
  // For other reasons the guard keeps trying, so the command is only a shortcut. The manual case
  // below needs the user to act first.
  if (r.reason != keepawake::kReasonManualRecovery) {
    return "quilctl: the lease is stuck in recovery (" + why +
           "); the guard retries by itself, and this finishes it now: " + recover;
  }
  // What the guard would not touch because it cannot tell who changed it: named by the error
  // when the status carries one, else read off the status.
  auto named = [&](std::initializer_list<const char*> words) {
    for (const char* w : words) {
      if (r.error.find(w) != std::string::npos) return true;
    }
    return false;
  };
  // One known word in the error makes the error decide all three steps below, and the status flags
  // are then ignored. With "sleep-ownership-unverified" and low-power mode on, only the sleep step
  // is listed. An error with none of these words leaves the decision to the status.
  const bool by_error =
      named({"sleep-ownership-unverified", "permanent-handoff-unverified",
             "low-power-ownership-unverified", "pause-unverified", "process-tree-changed"});
  std::vector<std::string> first;
  if (by_error ? named({"sleep-ownership-unverified", "permanent-handoff-unverified"})
               : r.power && r.power->SleepDisabled) {
    first.push_back("allow sleep again (sudo pmset -a disablesleep 0)");
  }
  // An unknown low-power state counts as off here, so no step is suggested on a guess.
  if (by_error ? named({"low-power-ownership-unverified"})
               : r.power && r.power->LowPower.value_or(false)) {
    first.push_back("switch low-power mode off (sudo pmset -b lowpowermode 0)");
  }
  if (by_error ? named({"pause-unverified", "process-tree-changed"}) : !r.PausedBundles().empty()) {
    first.push_back("let the paused applications continue (kill -CONT their processes)");
  }
  std::string todo;
  // Puts " and " before the last step and commas between earlier ones: three steps read "A, B and
  // C", two read "A and B".
  for (size_t i = 0; i < first.size(); ++i) {
    todo += (i == 0 ? "" : i + 1 == first.size() ? " and " : ", ") + first[i];
  }
  // Neither the error nor the status named anything, so the advice lists all that may need putting
  // back instead of leaving a gap in the sentence.
  if (todo.empty())
    todo =
        "put back what the guard left changed (sleep, low-power mode, paused "
        "applications)";
  return "quilctl: the guard cannot finish undoing the lease by itself (" + why + "): " + todo +
         ", then run: " + recover;
}

// Picks words for the phase, then appends the reason: "off" with "deadline" gives "no lease: its
// time ran out (deadline)". A phase without words of its own is shown as it is.
std::string PhaseInWords(const ReplyView& r) {
  std::string what;
  if (r.phase == keepawake::kPhaseOff) {
    what = "no lease";
  } else if (r.phase == keepawake::kPhaseRunning) {
    what = r.owned ? "a lease runs (held by this process)" : "a lease runs";
  } else if (r.phase == keepawake::kPhaseStarting) {
    what = "a lease is starting";
  } else if (r.phase == keepawake::kPhaseEnding) {
    what = "a lease is ending";
  } else if (r.phase == keepawake::kPhaseRecoveryNeeded) {
    what = "a lease is being undone";
  } else if (r.phase == keepawake::kPhaseError && r.reason == "another-owner") {
    // Returns early because the sentence already says what the reason "another-owner" would add.
    return "a lease of another user runs";
  } else {
    what = r.phase.empty() ? "unknown" : r.phase;
  }
  if (!r.reason.empty()) what += ": " + Reason(r.reason);
  return what;
}

std::string StatusReport(const ReplyView& r, int64_t now) {
  // Tests NotAnswered and not Unreachable: a reply with a phase such as needs-approval still gets
  // the full report, although StatusExit gives 4 for it.
  if (NotAnswered(r)) return "Guard       not reached (" + r.error + "): no lease can be told\n";
  std::string out =
      "Lease       " + PhaseInWords(r) + "  [" + (r.phase.empty() ? "-" : r.phase) + "]\n";
  // A deadline of zero or less means there is none to show.
  if (r.deadline > 0) {
    out +=
        Pad("Ends") + ClockTime(r.deadline, now) + " (" + TimeLeft(r.deadline - now) + " left)\n";
  }
  if (!r.sessionId.empty()) out += Pad("Lease id") + r.sessionId + "\n";
  if (r.power) {
    const system::Power& p = *r.power;
    out += Pad("Sleep") +
           (p.SleepDisabled ? (r.sleepManaged ? "held off by the guard" : "held off") : "allowed") +
           "\n";
    out += Pad("Low power") + YesNo(p.LowPower, "on", "off") + "\n";
    std::string battery = "none";
    // Percent is read only with a battery present, and may still be unknown then. A machine
    // without a battery can be on the charger, which gets its own wording.
    if (p.Battery) {
      battery = p.Percent ? std::to_string(*p.Percent) + " %" : "level unknown";
      battery += p.Charging ? ", on the charger" : ", on battery";
    } else if (p.Charging) {
      battery = "none, on the charger";
    }
    out += Pad("Battery") + battery + "\n";
    out += Pad("Lid") + YesNo(p.LidClosed, "closed", "open") + "\n";
    static const char* kThermal[] = {"nominal", "fair", "serious", "critical"};
    // Values outside the four names are printed as numbers, which also keeps the array index in
    // range.
    out += Pad("Thermal") +
           (p.Thermal >= 0 && p.Thermal <= 3 ? kThermal[p.Thermal] : std::to_string(p.Thermal)) +
           "\n";
  }
  if (!r.network.empty()) out += Pad("Network") + r.network + "\n";
  if (!r.apps.empty()) {
    out += "Apps\n";
    for (const system::AppRow& row : r.apps) {
      // The name is left out when it is empty or merely repeats the bundle. A running app shows
      // its reason in place of "paused".
      out += "  " + row.Bundle +
             (row.Name.empty() || row.Name == row.Bundle ? "" : " (" + row.Name + ")") + ": " +
             (row.Paused ? "paused" : row.Reason) + "\n";
    }
  }
  if (r.Failed()) out += Pad("Error") + r.error + "\n";
  return out;
}

// Gives the deadline as a clock time and not as time left, so the text does not tick with each
// second. It uses the raw phase and reason words, and leaves out what is empty, unknown or false.
std::string ChangeLine(const ReplyView& r, int64_t now) {
  std::string line = r.phase.empty() ? "-" : r.phase;
  if (!r.reason.empty()) line += " (" + r.reason + ")";
  if (r.deadline > 0) line += "  until " + ClockTime(r.deadline, now);
  if (r.power && r.power->LowPower.value_or(false)) line += "  low-power";
  if (r.power && r.power->LidClosed.value_or(false)) line += "  lid closed";
  if (!r.network.empty()) line += "  network " + r.network;
  if (const std::string apps = Apps(r); !apps.empty()) line += "  apps " + apps;
  if (r.Failed()) line += "  error " + r.error;
  return line;
}

std::string LiveLine(const ReplyView& r, int64_t now) {
  std::string line = ChangeLine(r, now);
  // The countdown is added only while the lease runs; in the other phases the deadline from
  // ChangeLine stands alone.
  if (r.deadline > 0 && r.phase == keepawake::kPhaseRunning) {
    line += "  (" + TimeLeft(r.deadline - now) + " left)";
  }
  return line;
}

}  // namespace quil::quilctl
