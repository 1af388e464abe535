// Shared by the tests that run vexilor-check: a state folder of the run's own
// (so that no test reads or writes the user's acknowledgements or history),
// and the Prometheus report read back by a real parser of the format.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/TestSupport.h"

namespace vxtest {

// XDG_STATE_HOME in a temporary folder for the whole test program; fixtures
// set one of each test's own on top.
class PrivateStateHome : public ::testing::Environment {
 public:
  void SetUp() override { m_env = std::make_unique<ScopedEnv>("XDG_STATE_HOME", m_dir.path()); }
  void TearDown() override { m_env.reset(); }

 private:
  TempDir m_dir;
  std::unique_ptr<ScopedEnv> m_env;
};
inline ::testing::Environment* const kPrivateStateHome =
    ::testing::AddGlobalTestEnvironment(new PrivateStateHome);

// Parses a Prometheus text file with the prometheus_client parser and returns
// its samples as a JSON list of [family, type, name, labels, value]; the
// parser raises (and the test fails) on anything the format does not allow.
inline nlohmann::json parsePrometheus(const std::string& file) {
  const char* script =
      "import sys, json\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "text = open(sys.argv[1], encoding='utf-8').read()\n"
      "out = []\n"
      "for f in text_string_to_metric_families(text):\n"
      "    for s in f.samples:\n"
      "        out.append([f.name, f.type, s.name, s.labels, s.value])\n"
      "print(json.dumps(out))\n";
  const auto r = runProgram("/usr/bin/python3", {"-c", script, file});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.exitCode == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::array();
}

}  // namespace vxtest
