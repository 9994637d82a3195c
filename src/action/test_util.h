#pragma once

// Shared by the action tests: their peers all listen on loopback addresses,
// which a runner built by New refuses as targets.

#include <memory>

#include "action/action.h"
#include "action/detail.h"

namespace corvane::action {

// An address of the fixture's where nothing listens on TCP.
inline constexpr const char* kNobodyIP = "127.0.0.199";

inline Runner LoopbackRunner(std::shared_ptr<base::LogSink> sink = nullptr) {
  Runner r = New(std::move(sink));
  detail::RunnerAccess::allowLoopback(r, true);
  return r;
}

}  // namespace corvane::action
