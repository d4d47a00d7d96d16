// Checks shared by the tests that drive a whole Collector.
#pragma once

#include <stdexcept>

#include "collector/collector.hpp"

namespace ambrel::test {

// The collector's status; throws (failing the test) with the error's message
// when it cannot be read.
inline CollectorStatus status_of(Collector& c) {
    auto s = c.status();
    if (!s.ok()) throw std::runtime_error(s.error().message);
    return std::move(s).value();
}

}  // namespace ambrel::test
