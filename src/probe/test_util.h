#pragma once

// Readable failures in the probe tests: identities and markers print as
// their JSON.

#include <ostream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "probe/probe.h"

namespace corvane::probe {

inline void PrintTo(const Identity& id, std::ostream* os) {
  nlohmann::ordered_json j = id;
  *os << base::DumpJSON(j);
}

inline void PrintTo(const Marker& m, std::ostream* os) {
  nlohmann::ordered_json j = m;
  *os << base::DumpJSON(j);
}

}  // namespace corvane::probe
