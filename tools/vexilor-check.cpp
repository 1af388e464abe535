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
#include "tools/BoardPng.h"
#include "tools/CheckReport.h"

namespace {
constexpr int kExitOk = 0, kExitDown = 2, kExitUsage = 3;

const char kUsage[] =
    "usage: vexilor-check [--config FILE] [--passes N] [--json]\n"
    "                     [--png FILE [--layout dashboard|sidebar|dock] [--size WxH]]\n"
    "  --config FILE  load FILE instead of the per-user configuration\n"
    "  --passes N     probe everything N times before reporting (0: only load; default 1)\n"
    "  --json         print the state as one JSON object\n"
    "  --png FILE     also draw the board as that window shows it into a PNG file\n"
    "  --layout L     the window to draw: dashboard (default), sidebar or dock\n"
    "  --size WxH     picture size in pixels (default 1340x930 for the dashboard,\n"
    "                 the configured Width x 930 for the others)\n";

struct TOptions {
  std::string Config;
  long Passes = 1;
  bool Json = false;
  TBoardPngOptions Png;
  bool PngShape = false;  // --layout or --size given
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
    } else if (a == "--png") {
      if (!value(opt.Png.File) || opt.Png.File.empty()) return Usage("--png needs a file name.");
    } else if (a == "--layout") {
      const auto layout = value(v) ? ParseBoardLayout(v) : std::nullopt;
      if (!layout) return Usage("--layout needs dashboard, sidebar or dock.");
      opt.Png.Layout = *layout;
      opt.PngShape = true;
    } else if (a == "--size") {
      if (!value(v) || !ParseBoardSize(v, opt.Png.Width, opt.Png.Height))
        return Usage("--size needs WIDTHxHEIGHT, each from 1 to " +
                     std::to_string(kMaxBoardPngSide) + " pixels, such as 1340x930.");
      opt.PngShape = true;
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return kExitOk;
    } else {
      return Usage("unknown argument \"" + a + "\".");
    }
  }

  if (opt.Png.File.empty() && opt.PngShape) return Usage("--layout and --size need --png.");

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
  if (!opt.Png.File.empty()) {
    std::cout.flush();
    if (const std::string error = WriteBoardPng(opt.Png); !error.empty()) {
      std::cerr << "vexilor-check: " << error << "\n";
      return kExitUsage;
    }
  }
  ServiceList.reset();
  return CountDown(items) > 0 ? kExitDown : kExitOk;
}
