#pragma once

// The agent's local HTTP API: the records both ends exchange
// (api/records.h) and the server with its data provider (api/server.h).

#include "api/records.h"  // IWYU pragma: export
#include "api/server.h"   // IWYU pragma: export
