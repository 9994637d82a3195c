#pragma once

namespace corvane::base {

// Release version every program reports ("2.4.7").
extern const char kVersion[];
// Short source revision (8 hex digits), empty when built outside a checkout.
extern const char kRevision[];

}  // namespace corvane::base
