#pragma once

// Shared by the agent's tests against the stand-in management server (they
// link corvane_testing_mgmt; the other tests need only test_util.h).

#include <gtest/gtest.h>

#include <memory>

#include "svc/test_util.h"
#include "testing/mgmt/mgmt_server.h"

namespace corvane::svc {

// A started management server and an agent bed pointed at it. A fixture that
// adds to SetUp calls this one first and returns on a fatal failure.
class MgmtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::MgmtServer::Start();
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    bed.cfg.ServerURL = server->URL();
  }

  AgentBed bed;
  std::unique_ptr<testing::MgmtServer> server;
};

}  // namespace corvane::svc
