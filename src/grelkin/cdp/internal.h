// Helpers shared by the package's sources.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace grelkin::cdp::internal {

// An error whose text is `before`, the cause's text and `after`, keeping the cause in the chain
// (the "before %w after" form, safe for texts that themselves contain "%w").
inline kelpwing::base::Error wrapf(const kelpwing::base::Error& cause, std::string_view before,
                                   std::string_view after) {
  std::string msg(before);
  msg += cause.Message();
  msg += after;
  return kelpwing::base::Error(std::move(msg)).WithCause(cause);
}

}  // namespace grelkin::cdp::internal
