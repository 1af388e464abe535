// vexilor-check: loads a configuration, optionally probes it, and reports.
// Exit status: 0 nothing down, 2 something down, 3 wrong arguments or an
// unreadable configuration.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/HttpGet.h"
#include "core/UnitLibCheckThread.h"
#include "core/UnitLoadConfig.h"
#include "tools/CheckReport.h"

namespace {
constexpr int kExitOk = 0, kExitDown = 2, kExitUsage = 3;

const char kUsage[] =
    "usage: vexilor-check [--config FILE] [--passes N] [--json]\n"
    "  --config FILE  load FILE instead of the per-user configuration\n"
    "  --passes N     probe everything N times before reporting (0: only load; default 1)\n"
    "  --json         print the state as one JSON object\n";

struct TOptions {
  std::string Config;
  long Passes = 1;
  bool Json = false;
};

int Usage(const std::string& why) {
  std::cerr << "vexilor-check: " << why << "\n" << kUsage;
  return kExitUsage;
}

bool ParseCount(const std::string& s, long& out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = std::stol(s);
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  TOptions opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--json") {
      opt.Json = true;
    } else if (a == "--config") {
      if (!value(opt.Config) || opt.Config.empty()) return Usage("--config needs a file name.");
    } else if (a == "--passes") {
      if (!value(v) || !ParseCount(v, opt.Passes))
        return Usage("--passes needs a whole number of 0 or more.");
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return kExitOk;
    } else {
      return Usage("unknown argument \"" + a + "\".");
    }
  }

  HttpGlobalInit();
  if (!opt.Config.empty()) SetConfigFileOverride(opt.Config);
  ServiceList = std::make_unique<TServiceList>();
  try {
    LoadConfig();
  } catch (const EConfigError& e) {
    std::cerr << "vexilor-check: " << e.what() << "\n";
    return kExitUsage;
  }

  if (opt.Passes > 0) {
    // The real check thread, N passes with the configured pauses; it ends on
    // its own after the last pass and is joined before the list is read.
    // A failed reload (none is requested here) would be written to stderr.
    LoopCounter = 0;
    TCheckThread thread;
    thread.SetMaxPasses(opt.Passes);
    thread.Init(ServiceList.get(), OptionTimeout.load(), nullptr);
    thread.Join();
  }

  const auto items = ServiceList->Snapshot();
  std::cout << (opt.Json ? ReportJson(items) : ReportText(items));
  ServiceList.reset();
  return CountDown(items) > 0 ? kExitDown : kExitOk;
}
