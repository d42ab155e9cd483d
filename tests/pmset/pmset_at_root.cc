// The unit tests' pmset: the same command over the root it is installed under
// (<root>/usr/bin/pmset), so that a build whose system root is the machine itself can test pmset
// in scratch roots without ever touching the machine. Never installed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/pmset/pmset.h"

int main(int argc, char** argv) {
  constexpr std::string_view kSuffix = "/usr/bin/pmset";
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string exe(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (exe.size() <= kSuffix.size() ||
      exe.compare(exe.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    std::fprintf(stderr, "pmset: not installed as <root>%s under a scratch root\n", kSuffix.data());
    return 2;
  }
  return quil::pmset::Main(exe.substr(0, exe.size() - kSuffix.size()), argc, argv);
}
