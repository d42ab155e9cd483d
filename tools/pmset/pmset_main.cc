// pmset for Linux, over the build's system root: the machine itself in a normal build, the
// sandbox root in a sandbox build.
#include "backend/primitives/sysroot/sysroot.h"
#include "pmset.h"

int main(int argc, char** argv) {
  return quil::pmset::Main(std::string(quil::sysroot::Root()), argc, argv);
}
