/*
 * Builds the error for a replaced file with an unconfirmed flush and finds it again by type inside
 * other errors.
 */
#include "backend/primitives/atomicfile/published.h"

#include <memory>

namespace quil::atomicfile {

// The text reads the members, declared before text_ and so already set; the parameters have been
// moved from.
PublishedError::PublishedError(std::string path, Error err)
    : Path(std::move(path)),
      Err(std::move(err)),
      text_("file published, durability unconfirmed for " + Path + ": " + Err.Text()) {}

Error NewPublishedError(std::string path, Error err) {
  return Error(std::make_shared<PublishedError>(std::move(path), std::move(err)));
}

bool IsPublished(const Error& err) { return As<PublishedError>(err) != nullptr; }

}  // namespace quil::atomicfile
