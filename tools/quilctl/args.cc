/*
 * Turns the words after the program name into Options or a one-line error. ParseArgs calls Scan
 * twice, once up to the command and once after it, and both passes fill the same Options and the
 * same set of given options. Apply checks each value as it is read; rules that depend on the
 * command, such as which options it takes and the lease range, wait until both passes are done.
 * The first error ends the parse. getopt keeps its state in process-wide variables, so two parses
 * must not run at once.
 */
#include "tools/quilctl/args.h"

#include <getopt.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <string_view>

#include "backend/contract/keepawake/reply.h"

namespace quil::quilctl {
namespace {

// The floor defaults (30 and 10) and the lease range are spelled out by hand here, so they must
// change together with Options and the limits in args.h. The 1h default is not applied by the
// parser, which leaves seconds unset when -t is absent.
constexpr char kUsage[] = R"(usage: quilctl [--json] [--root DIR] <command> [options]
       quilctl run [lease options] [--wait PID | [--] CMD [ARGS...]]

The desktop application's side of the keep-awake guard. Each command is one request of the
client bridge; the reply is summarised, or printed as it came with --json.

Holding a lease:
  run [lease options]          start a lease and show it live until it ends; on a terminal,
                               "+" extends it by its length and "q" ends it
  run [lease options] CMD...   hold a lease while CMD runs, end it when CMD ends, and exit with
                               CMD's status; when the guard restarts meanwhile, run takes a new
                               lease for the time left (it waits up to 60s for the guard)
  run --wait PID               hold a lease while process PID lives
  extend -t DURATION           extend the lease held by your "quilctl run" (from any terminal)
  end                          end the lease held by your "quilctl run"
  status                       a readable summary; exits 0 while a lease is held, 3 when none
                               is, 4 when the guard cannot be reached, 5 when a lease is stuck
                               in recovery (a line then says what finishes it)

Other guard requests:
  start [lease options]        start a lease owned by this process alone: it ends as quilctl
                               exits (use run)
  recover [--session ID]
  handoff --enabled true|false [--session ID]
  handoff-prepare [--session ID]
  handoff-abort [--session ID]
  legacy-status                status over the release channel
  legacy-recover [--session ID]
Application side:
  cached-status                the last status this process trusted
  register                     register the guard with the system
  approval-settings            open the login-items pane to approve the guard
  apps                         running applications that could be paused
  request-location             ask for location permission (needed to join a hotspot)
  save-secret --ssid NAME [--scope HEX64]
                               store the hotspot password, read from standard input
  network-status               the network status word
  batch                        one "<tag> <request JSON>" per input line; a tag starting with "&"
                               runs in the background; prints "<tag> <reply JSON>" per request

Lease options:
  -t, --seconds DURATION       length of the lease: 600, 90s, 10m, 2h or 1d (default 1h;
                               1m to 7d)
  --low-power-floor N          battery percentage for low-power mode (default 30)
  --end-floor N                battery percentage that ends the lease (default 10)
  -a, --app BUNDLE             an application to pause while the lid is closed (repeatable)
  --hotspot --ssid NAME        keep the machine joined to this personal hotspot while offline
  --scope HEX64                the 64 hex digits that key the hotspot password (default: the
                               user id as 64 hex digits)
  -w, --wait PID               (run) hold the lease while process PID lives

Options:
  --json                       print the raw reply
  --root DIR                   the system root of the guard's socket and the stand-ins' state
                               (default: the build's)
  -s, --session ID             the lease id (default: the one the guard reports for this user)
  -h, --help                   this text
  -V, --version                quilctl's version

Options take their value as "--seconds 600" or "--seconds=600".
)";

// Starts above every character code, so the value of a long-only option cannot be mistaken for a
// short option letter.
enum Opt {
  kJson = 1000,
  kRoot,
  kLowPowerFloor,
  kEndFloor,
  kHotspot,
  kSsid,
  kScope,
  kEnabled,
};

// An option with a short form returns its letter, so -t and --seconds reach the same case in Apply
// and count as one in the set of given options. The all-null entry ends the table for getopt_long.
const option kLongOptions[] = {
    {"json", no_argument, nullptr, kJson},
    {"root", required_argument, nullptr, kRoot},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"seconds", required_argument, nullptr, 't'},
    {"low-power-floor", required_argument, nullptr, kLowPowerFloor},
    {"end-floor", required_argument, nullptr, kEndFloor},
    {"app", required_argument, nullptr, 'a'},
    {"hotspot", no_argument, nullptr, kHotspot},
    {"ssid", required_argument, nullptr, kSsid},
    {"scope", required_argument, nullptr, kScope},
    {"session", required_argument, nullptr, 's'},
    {"enabled", required_argument, nullptr, kEnabled},
    {"wait", required_argument, nullptr, 'w'},
    {nullptr, 0, nullptr, 0},
};
// "+": options end at the first word that is not one, so a wrapped command keeps its own.
// ":": a missing value is told apart from an unknown option.
constexpr char kShortOptions[] = "+:hVt:a:s:w:";

// Errors use the long name even when the user typed the letter: -t is reported as --seconds. The
// letter is the fallback for a value that has no long name.
std::string OptionName(int val) {
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && o.val == val) return std::string("--") + o.name;
  }
  return std::string("-") + static_cast<char>(val);
}

// What each option means to say when its value is missing or wrong.
std::string ValueHint(int val) {
  // Each phrase must read well after both "needs" and "want", because Scan uses it for a missing
  // value and for a refused one.
  switch (val) {
    case 't':
      return "a duration such as 600, 90s, 10m, 2h or 1d";
    case kLowPowerFloor:
    case kEndFloor:
      return "a battery percentage (0 to 100)";
    case 'a':
      return "a bundle identifier";
    case kSsid:
      return "a network name";
    case kScope:
      return "64 hex digits";
    case 's':
      return "a lease id";
    case kEnabled:
      return "true or false";
    case 'w':
      return "a process id";
    case kRoot:
      return "a directory";
    default:
      return "a value";
  }
}

// Options that only some commands take; the others are taken everywhere.
const std::map<int, std::set<std::string_view>>& CommandsTaking() {
  // Allocated once and never freed, so the table stays usable while the process exits. An option
  // missing from it is accepted with every command, so a new command-specific option needs an
  // entry here.
  static const auto* table = new std::map<int, std::set<std::string_view>>{
      {'t', {"start", "run", "extend"}},
      {kLowPowerFloor, {"start", "run"}},
      {kEndFloor, {"start", "run"}},
      {'a', {"start", "run"}},
      {kHotspot, {"start", "run"}},
      {kSsid, {"start", "run", "save-secret"}},
      {kScope, {"start", "run", "save-secret"}},
      {'s',
       {"extend", "end", "recover", "handoff", "handoff-prepare", "handoff-abort",
        "legacy-recover"}},
      {kEnabled, {"handoff"}},
      {'w', {"run"}},
  };
  return *table;
}

bool KnownCommand(std::string_view c) {
  return c == "run" || c == "batch" || c == "help" || keepawake::FindMethod(c) != nullptr;
}

// Levenshtein distance computed in a single row. After round i, row[j] is the cost of turning the
// first i characters of a into the first j of b. A swap of neighbours costs two: "stauts" to
// "status" is 2.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's value for j - 1, which the write to row[j - 1] has already
    // replaced.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string UnknownCommand(const std::string& word) {
  std::string best;
  // The comparison is strict, so a suggestion is at most two edits away, and among equally close
  // names the first one considered stays.
  size_t best_distance = 3;  // a typo, not another word
  auto consider = [&](std::string_view candidate) {
    const size_t d = EditDistance(word, candidate);
    if (d < best_distance) {
      best_distance = d;
      best = candidate;
    }
  };
  consider("run");
  for (const keepawake::MethodInfo& m : keepawake::kMethods) consider(m.name);
  std::string message = "unknown command \"" + word + "\"";
  if (!best.empty()) message += " (did you mean \"" + best + "\"?)";
  return message;
}

// ParseDuration alone would accept "1m" as 60, so the digit test refuses units. 0 and 100 are
// accepted, 101 is not, and *out keeps its value on failure.
bool ParsePercent(const std::string& text, int64_t* out) {
  const std::optional<int64_t> n = ParseDuration(text);
  if (!n || text.find_first_not_of("0123456789") != std::string::npos || *n > 100) return false;
  *out = *n;
  return true;
}

// What getopt reported as unknown, named as the user wrote it; a value given to a long option
// that takes none is said so.
std::string UnknownOption(char* const* argv) {
  std::string word = argv[optind - 1];
  // optopt names a bad short option. It is also set when a long option gets a value it does not
  // take, so words starting with "--" are kept whole: "--json=yes" must reach the lookup below and
  // become "--json takes no value".
  if (optopt != 0 && word.rfind("--", 0) != 0) word = std::string("-") + char(optopt);
  if (const size_t eq = word.find('='); eq != std::string::npos) {
    const std::string bare = word.substr(0, eq);
    for (const option& known : kLongOptions) {
      if (known.name != nullptr && bare == std::string("--") + known.name) {
        return bare + " takes no value";
      }
    }
    // An unknown long option is named without its value: "--bogus=1" is reported as "--bogus".
    word = bare;
  }
  return "unknown option " + word;
}

// Accepts plain digits from 1 to INT_MAX. The bound is checked on the 64-bit value, before the
// cast could cut it down.
bool ParsePid(const std::string& value, std::optional<pid_t>* out) {
  const std::optional<int64_t> pid = ParseDuration(value);
  if (!pid || value.find_first_not_of("0123456789") != std::string::npos || *pid < 1 ||
      *pid > INT_MAX) {
    return false;
  }
  *out = static_cast<pid_t>(*pid);
  return true;
}

// Takes one option's value into o; false when the value is not one the option accepts.
bool Apply(int c, const std::string& value, Options* o) {
  // Scan turns a false return into the error text. A repeated option overwrites its earlier value,
  // except for apps, which accumulate in the order given.
  switch (c) {
    case kJson:
      o->json = true;
      return true;
    case kRoot:
      o->root = value;
      return !value.empty();
    case 'h':
      o->help = true;
      return true;
    case 'V':
      o->version = true;
      return true;
    case 't': {
      // Only the form is checked here. "10" is stored as 10 seconds and refused later by
      // ParseArgs, whose message depends on the command.
      const std::optional<int64_t> s = ParseDuration(value);
      if (s) o->seconds = *s;
      return s.has_value();
    }
    case kLowPowerFloor:
      return ParsePercent(value, &o->low_power_floor);
    case kEndFloor:
      return ParsePercent(value, &o->end_floor);
    case 'a':
      if (value.empty()) return false;
      o->apps.push_back(value);
      return true;
    case kHotspot:
      o->hotspot = true;
      return true;
    case kSsid:
      o->ssid = value;
      return true;
    case kScope:
      o->scope = value;
      return true;
    case 's':
      o->session = value;
      return true;
    case kEnabled:
      if (value != "true" && value != "false") return false;
      o->enabled = value == "true";
      return true;
    case 'w':
      return ParsePid(value, &o->wait_pid);
  }
  return true;
}

// One getopt_long pass over words (the program name first); stops at the first non-option.
// Returns the index of the first word it did not take, or -1 with *error set.
int Scan(std::vector<std::string>& words, Options* o, std::set<int>* given, std::string* error) {
  // The pointers lead into the strings of words, so words must not change while getopt runs.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  // ParseArgs scans twice, and without this the second pass would go on from the first one's
  // index.
  optind = 0;  // a full restart of getopt's own state
  // Keeps getopt from printing to stderr; the caller gets the message through *error.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr)) != -1) {
    if (c == '?') {
      *error = UnknownOption(argv.data());
      return -1;
    }
    if (c == ':') {
      *error = OptionName(optopt) + " needs " + ValueHint(optopt);
      return -1;
    }
    // Records that the option was written at all, which its value cannot show: a floor of 30 may
    // be the default or typed.
    given->insert(c);
    const std::string value = optarg != nullptr ? optarg : "";
    if (!Apply(c, value, o)) {
      *error = OptionName(c) + " \"" + value + "\": want " + ValueHint(c);
      return -1;
    }
  }
  // The index counts the program name, and a "--" that ended the options is already passed.
  return optind;
}

// Restates kMinLeaseSeconds and kMaxLeaseSeconds as text, so it must change with them.
std::string HumanRange() { return "1m to 7d (60 to 604800 seconds)"; }

}  // namespace

std::optional<int64_t> ParseDuration(const std::string& text) {
  if (text.empty()) return std::nullopt;
  int64_t unit = 1;
  // The unit letter is cut off and the rest must be digits: "10m" gives "10" times 60, or 600. "m"
  // leaves nothing and is refused; "10M" keeps its letter and fails the digit test.
  std::string digits = text;
  switch (text.back()) {
    case 's':
      digits.pop_back();
      break;
    case 'm':
      unit = 60;
      digits.pop_back();
      break;
    case 'h':
      unit = 3600;
      digits.pop_back();
      break;
    case 'd':
      unit = 86400;
      digits.pop_back();
      break;
  }
  if (digits.empty() || digits.size() > 12 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // The largest product, twelve nines in days, is about 8.6e16, well below the int64_t limit of
  // about 9.2e18.
  return std::stoll(digits) * unit;  // at most 12 digits: no overflow
}

// With an error set, the options hold just what was read before it, so callers must look at error
// first.
Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  Options& o = p.options;
  std::set<int> given;
  // getopt skips the first word, so each pass gets a program name. It also keeps next at 1 or
  // more, which makes words[next - 1] valid below.
  std::vector<std::string> words = {"quilctl"};
  words.insert(words.end(), args.begin(), args.end());
  int next = Scan(words, &o, &given, &p.error);
  if (next < 0) return p;
  std::vector<std::string> rest(words.begin() + next, words.end());
  if (!rest.empty() && words[next - 1] != "--") {
    o.command = rest.front();
    // For "run -t 10m make -j2" the first pass stops at "run". This list becomes "quilctl -t 10m
    // make -j2", the second pass stops at index 3, and "make -j2" is left for the wrapped command.
    std::vector<std::string> after = {"quilctl"};
    after.insert(after.end(), rest.begin() + 1, rest.end());
    next = Scan(after, &o, &given, &p.error);
    if (next < 0) return p;
    rest.assign(after.begin() + next, after.end());
  } else if (!rest.empty()) {
    p.error = "a command is needed before \"--\"";
    return p;
  }
  // Comes before the checks on the command, so "extend --help" works without a duration. An option
  // error found by Scan still comes first.
  if (o.help || o.version) return p;
  if (o.command.empty()) {
    p.error = "no command given";
    return p;
  }
  if (o.command == "help") {
    o.help = true;
    return p;
  }
  if (!KnownCommand(o.command)) {
    p.error = UnknownCommand(o.command);
    return p;
  }
  // The map is ordered by option value, so when several options do not fit, letters are reported
  // before long-only ones.
  for (const auto& [opt, commands] : CommandsTaking()) {
    if (given.count(opt) != 0 && commands.count(o.command) == 0) {
      p.error = o.command + " does not take " + OptionName(opt);
      return p;
    }
  }
  if (o.command == "run") {
    // May be empty: run without a command is valid.
    o.wrapped = rest;
    if (o.wait_pid && !o.wrapped.empty()) {
      p.error = "run takes --wait PID or a command, not both";
      return p;
    }
  } else if (!rest.empty()) {
    p.error = "unexpected argument \"" + rest.front() + "\"";
    return p;
  }
  // Both ends are allowed: 60 and 604800 pass, while 8d is 691200 and fails. Unset seconds pass
  // here, and extend refuses them just below.
  if (o.seconds && (*o.seconds < kMinLeaseSeconds || *o.seconds > kMaxLeaseSeconds)) {
    p.error = "--seconds " + std::to_string(*o.seconds) + "s is out of range: a " +
              (o.command == "extend" ? "lease is extended by " : "lease lasts ") + HumanRange();
    return p;
  }
  if (o.command == "extend" && !o.seconds) {
    p.error = "extend needs -t/--seconds DURATION (e.g. extend -t 10m)";
  } else if (o.command == "handoff" && !o.enabled) {
    p.error = "handoff needs --enabled true|false";
  } else if (o.command == "save-secret" && !o.ssid) {
    p.error = "save-secret needs --ssid NAME";
  } else if (o.hotspot && !o.ssid) {
    // Only start and run get this far with --hotspot; the table check has refused it for other
    // commands.
    p.error = "--hotspot needs --ssid NAME";
  }
  return p;
}

const char* UsageText() { return kUsage; }

}  // namespace quil::quilctl
