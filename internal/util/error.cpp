#include "internal/util/error.h"

namespace pevrax::util {

Error Error::Wrap(std::string_view context) const {
  Error wrapped(fmt::format("{}: {}", context, message_), kind_);
  wrapped.cause_ = std::make_shared<const Error>(*this);
  return wrapped;
}

}  // namespace pevrax::util
