// A stand-in for pmset inside a sandbox root (<root>/usr/bin/pmset). It keeps the system-wide
// SleepDisabled setting and the low-power modes in a state file under the root, prints them in
// pmset's own layout, and changes them only for root. Tests steer it through the same state:
// an operation can be told to fail, to hang, or (for changes) to be ignored.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pmset_state.h"

namespace quil::pmsetsim {
namespace {

constexpr char kSuffix[] = "/usr/bin/pmset";

// The root this copy is installed under: <root>/usr/bin/pmset.
bool FindRoot(std::string* root) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string exe(buf, static_cast<size_t>(n));
  const size_t len = sizeof kSuffix - 1;
  if (exe.size() < len || exe.compare(exe.size() - len, len, kSuffix) != 0) return false;
  *root = exe.substr(0, exe.size() - len);
  if (root->empty()) *root = "/";
  return true;
}

std::string ReadTrimmed(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

struct Supplies {
  bool tree = false;      // the power-supply class could be read
  bool battery = false;   // an internal battery is present
  bool external = false;  // an adapter is online
};

Supplies ScanSupplies(const std::string& root) {
  Supplies s;
  const std::string dir = root + "/sys/class/power_supply";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return s;
  s.tree = true;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string base = dir + "/" + name;
    const std::string type = ReadTrimmed(base + "/type");
    if (type == "Battery") {
      if (ReadTrimmed(base + "/scope") != "Device" && ReadTrimmed(base + "/present") != "0") {
        s.battery = true;
      }
    } else if (type == "Mains" || type.rfind("USB", 0) == 0 || type == "Wireless") {
      if (ReadTrimmed(base + "/online") == "1") s.external = true;
    }
  }
  ::closedir(d);
  return s;
}

std::string Setting(const char* key, const std::string& value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " %-20s ", key);
  return buf + value + "\n";
}

std::string Get(const State& state, const char* key, const char* fallback) {
  auto it = state.find(key);
  return it == state.end() || it->second.empty() ? fallback : it->second;
}

std::string LiveText(const State& state, const Supplies& supplies) {
  std::string out = "System-wide power settings:\n";
  auto it = state.find(kSleepDisabled);
  if (it != state.end()) out += " SleepDisabled\t\t" + it->second + "\n";
  out += "Currently in use:\n";
  const bool on_battery = supplies.battery && !supplies.external;
  out += Setting("standby", "1");
  out += Setting("Sleep On Power Button", "1");
  out += Setting("hibernatefile", "/var/vm/sleepimage");
  out += Setting("powernap", "1");
  out += Setting("networkoversleep", "0");
  out += Setting("disksleep", "10");
  out += Setting("sleep", on_battery ? "1" : "10");
  out += Setting("hibernatemode", "3");
  out += Setting("ttyskeepawake", "1");
  out += Setting("displaysleep", on_battery ? "2" : "10");
  out += Setting("tcpkeepalive", "1");
  out += Setting("lowpowermode", Get(state, on_battery ? kBatteryLowPower : kACLowPower, "0"));
  out += Setting("womp", on_battery ? "0" : "1");
  return out;
}

std::string Section(const char* header, bool battery, const std::string& low) {
  std::string out = std::string(header) + "\n";
  out += Setting("Sleep On Power Button", "1");
  out += Setting("lowpowermode", low);
  out += Setting("standby", "1");
  out += Setting("ttyskeepawake", "1");
  out += Setting("hibernatemode", "3");
  out += Setting("powernap", battery ? "0" : "1");
  out += Setting("hibernatefile", "/var/vm/sleepimage");
  out += Setting("displaysleep", battery ? "2" : "10");
  out += Setting("womp", battery ? "0" : "1");
  out += Setting("networkoversleep", "0");
  out += Setting("sleep", battery ? "1" : "10");
  out += Setting("lessbright", battery ? "1" : "0");
  out += Setting("tcpkeepalive", "1");
  out += Setting("disksleep", "10");
  return out;
}

std::string CustomText(const State& state, const Supplies& supplies) {
  std::string out;
  // A machine without a battery has no battery settings to show.
  if (supplies.battery || !supplies.tree) {
    out += Section("Battery Power:", true, Get(state, kBatteryLowPower, "0"));
  }
  out += Section("AC Power:", false, Get(state, kACLowPower, "0"));
  return out;
}

void WriteOut(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(1, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

bool ReadOverride(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

void LogRun(const std::string& root, int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  line += '\n';
  int fd = ::open(RunsLog(root).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

int Usage() {
  std::fprintf(stderr,
               "usage: pmset -g [live|custom]\n"
               "       pmset -a disablesleep 0|1\n"
               "       pmset -b lowpowermode 0|1\n");
  return 1;
}

[[noreturn]] void Hang() {
  while (true) ::pause();
}

int Main(int argc, char** argv) {
  std::string root;
  if (!FindRoot(&root)) {
    std::fprintf(stderr, "pmset: not installed as <root>%s\n", kSuffix);
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string op;
  if ((args.size() == 1 && args[0] == "-g") ||
      (args.size() == 2 && args[0] == "-g" && args[1] == "live")) {
    op = "live";
  } else if (args.size() == 2 && args[0] == "-g" && args[1] == "custom") {
    op = "custom";
  } else if (args.size() == 3 && ((args[0] == "-a" && args[1] == "disablesleep") ||
                                  (args[0] == "-b" && args[1] == "lowpowermode"))) {
    if (args[2] != "0" && args[2] != "1") return Usage();
    op = "set";
  } else {
    return Usage();
  }
  std::string error;
  EnsureStateDir(root, &error);
  LogRun(root, argc, argv);

  State state;
  if (!Load(root, &state, &error)) {
    std::fprintf(stderr, "pmset: %s\n", error.c_str());
    return 1;
  }
  if (Listed(state, kHang, op)) Hang();
  if (Listed(state, kFail, op)) {
    std::fprintf(stderr, "pmset: simulated failure of %s\n", op.c_str());
    return 1;
  }

  if (op == "set") {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "pmset: must be run as root to change settings\n");
      return 1;
    }
    if (Get(state, kIgnore, "0") == "1") return 0;
    const std::string key = args[0] == "-a" ? kSleepDisabled : kBatteryLowPower;
    const std::string value = args[2];
    if (!Update(
            root, [&](State* s) { (*s)[key] = value; }, &error)) {
      std::fprintf(stderr, "pmset: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }

  std::string text;
  if (!ReadOverride(op == "live" ? LiveOverride(root) : CustomOverride(root), &text)) {
    Supplies supplies = ScanSupplies(root);
    text = op == "live" ? LiveText(state, supplies) : CustomText(state, supplies);
  }
  WriteOut(text);
  return 0;
}

}  // namespace
}  // namespace quil::pmsetsim

int main(int argc, char** argv) { return quil::pmsetsim::Main(argc, argv); }
