#pragma once

// The names the fleet tests against an HTTP fixture all use.

#include <gmock/gmock.h>

#include <chrono>

#include "testing/http/httpfixture.h"

namespace corvane::fleet::testutil {

using namespace std::chrono_literals;
using corvane::testing::HttpFixture;
using corvane::testing::HttpReply;
using corvane::testing::HttpRequest;
using ::testing::StartsWith;

// The server peer listens on 127.0.0.1 with a kernel-chosen port.
constexpr const char* kLocal = "127.0.0.1";

}  // namespace corvane::fleet::testutil
