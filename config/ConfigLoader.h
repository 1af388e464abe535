// The configuration file: where it lives, the first-run copy of the template,
// and loadConfig, which reads the options and rebuilds a watch list.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "config/IniDocument.h"
#include "model/WatchList.h"

// The options of one load. A running program changes them in memory only.
inline constexpr int kDefaultHistoryDays = 30;
inline constexpr int kDefaultCertWarnDays = 14;

// MaxInFlight: the default, and the largest value taken (1 is the least).
inline constexpr int kDefaultMaxInFlight = 64;
inline constexpr int kMaxInFlightLimit = 4096;

struct Settings {
  std::string align = "LEFT";  // upper-cased
  int width = 192;
  bool autoHide = false;
  bool notify = false;       // desktop notifications when items go down or come back
  int historyDays = kDefaultHistoryDays;  // days of history kept; 0 or less: no history
  int timeout = 200;         // connect time-out of a port probe, ms
  int checkInterval = 1000;  // pause between an item's probes, ms
  int retries = 0;           // tries again of a failed probe before an item shows down
  // Most probes (a port's connect, an HTTP request) in flight at once.
  int maxInFlight = kDefaultMaxInFlight;
  // HTTPS items are down when fewer days than this are left of their
  // server's certificate; 0 or less: never for that.
  int certWarnDays = kDefaultCertWarnDays;
  // How much the dashboard enlarges its board; 0: to suit the screen ("auto").
  double scale = 0;
  // Every status square carries a mark of its state (a tick, a cross, ...).
  bool marks = false;
  std::string configFile;    // full path of the file read
  // The file that was asked for; empty: the per-user file, which a reload
  // looks up again (and copies from the template when it has gone).
  std::string requestedFile;
  // Lines of the file that the loader does not use (see ConfigLint): the
  // windows say how many, and `vexilor-check --lint` which.
  std::size_t unusedLines = 0;
  // The file reads exactly as the first-run template: nothing chosen yet, so
  // the windows say how to edit it.
  bool untouchedTemplate = false;
};

// The value of Scale: 0 for "auto" (any case), a number from 0.25 to 8, or
// nullopt when it is neither (the loader then takes auto).
std::optional<double> parseScale(std::string_view text);

// Most include fetches one section may make in one load.
inline constexpr int kMaxIncludesPerSection = 64;

// <config home>/Tallomir/Vexilor/ : the folder the windows watch.
std::string productFolder();
// The file a window watches for a configuration, as an absolute path: the
// per-user file in productFolder() (configFile empty), else the named file.
// Computed only: nothing is read or made.
std::string watchedConfigFile(const std::string& configFile);
// The first-run template: <program folder>/Vexilor.ini when it exists (the
// build folder), else <program folder>/../share/vexilor/Vexilor.ini (an
// installed or relocated tree); the first when neither exists.
std::string templateFileName();
// The per-user file. When it does not exist and the template does, creates the
// folders (0700) and copies the template there first.
std::string perUserConfigFile();
// The same, for callers that must not take a missing file for an empty one:
// raises ConfigError naming the file when it does not exist even after the
// first-run copy (no template, a read-only folder, a dangling link) or
// cannot be looked at, with the reason.
std::string existingPerUserConfigFile();

// Copies src to dst; when dst is taken, to the first free "dst (n)" name.
// On failure, *error (when given) says why.
bool copyToFreeName(const std::string& src, const std::string& dst,
                    std::error_code* error = nullptr);

// Reads `configFile` (empty: the per-user file, copied from the template on
// the first run) and puts the items it lists in place of the list's items.
// When the file cannot be read, is no regular file or passes a limit of
// IniDocument.h, raises ConfigError naming it and leaves the list as it was; a
// missing per-user file loads as empty, but a file that was named and is
// missing (or a dangling link) is an error. An include that fails (no reply,
// a reply that is not 2xx, lines that would bring the load past
// kMaxConfigLines, one past kMaxIncludesPerSection) adds no lines but one
// down row in its group: its URL and the reason (makeFailedInclude). An
// HTTPS include whose certificate ends within certWarnDays adds its lines
// and such a row, with the warning as its reason. Each item gets the probe
// settings written after its target (ItemSettings.h), its retries else
// Settings::retries; one whose settings cannot be used is a down row with
// the reason and no target, never probed. A stop
// request ends include fetches in progress (they then add nothing).
// optionsRead, when given, gets the options as soon as the file has been
// read, before any include is fetched (configFile and requestedFile are set too).
Settings loadConfig(WatchList& list, const std::string& configFile = {}, std::stop_token stop = {},
                    const std::function<void(const Settings&)>& optionsRead = {});
