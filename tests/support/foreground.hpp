// A test fixture that runs the built program in the foreground: started on
// a configuration, and at the end asked to stop by SIGTERM, which must end
// it with exit code 0 within a bound.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tls_test_pki.hpp"
#include "support/tunnel_net.hpp"

namespace ferrulink::test {

class ForegroundTest : public testing::Test {
 protected:
  // Starts the program on config, wrapped in wrap's command when one is
  // given (a shell with a ulimit, taskset, prlimit).
  void StartProgram(const std::string& config, const std::vector<std::string>& wrap = {},
                    std::chrono::milliseconds within = std::chrono::seconds(10)) {
    Command cmd = ForegroundCommand(dir_, config);
    cmd.argv.insert(cmd.argv.begin(), wrap.begin(), wrap.end());
    child_ = std::make_unique<Child>(cmd);
    ASSERT_TRUE(child_->WaitForErr("Start successfully.", within)) << child_->err();
  }

  void TearDown() override {
    if (!child_) return;
    child_->Signal(SIGTERM);
    Outcome end = child_->Wait(std::chrono::seconds(10));
    EXPECT_EQ(end.exitCode, 0) << end.err;
  }

  // The test PKI's server certificate and key, as a listen side's certs.
  nlohmann::json ServerCerts() {
    const Pki& pki = Pki::Get();
    return nlohmann::json::array(
        {{{"cert", dir_.Write("chain.pem", pki.Chain("server"))}, {"key", pki.Path("server.key")}}});
  }

  TempDir dir_;
  std::unique_ptr<Child> child_;
};

}  // namespace ferrulink::test
