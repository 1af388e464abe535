// Shortens the HTTP time limits for the life of the object, so that a test of
// a hanging peer waits a fraction of a second instead of the programs' limits.
#pragma once

#include "probe/HttpGet.h"

namespace vxtest {

class ShortHttpLimits {
 public:
  explicit ShortHttpLimits(HttpLimits limits = {kConnectMs, kTotalMs}) : m_old(httpLimits()) {
    setHttpLimits(limits);
  }
  ~ShortHttpLimits() { setHttpLimits(m_old); }
  ShortHttpLimits(const ShortHttpLimits&) = delete;
  ShortHttpLimits& operator=(const ShortHttpLimits&) = delete;

  // Long enough for any loopback reply on a loaded machine, far below the
  // programs' 5 s and 10 s.
  static constexpr long kConnectMs = 400;
  static constexpr long kTotalMs = 1500;

 private:
  HttpLimits m_old;
};

}  // namespace vxtest
