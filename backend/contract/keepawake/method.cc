/*
 * Finds a method's table row by name and tells whether the guard serves it.
 */
#include "backend/contract/keepawake/method.h"

namespace quil::keepawake {

const MethodInfo* FindMethod(std::string_view name) {
  for (const MethodInfo& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Compares enumerator order, so a method the guard serves must stand no later than kHandoffAbort.
bool GuardServes(Method m) { return m <= Method::kHandoffAbort; }

}  // namespace quil::keepawake
