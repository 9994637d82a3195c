#include "base/version.h"

namespace corvane::base {

const char kVersion[] = CORVANE_VERSION_TEXT;

}  // namespace corvane::base
