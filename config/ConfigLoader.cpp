#include "config/ConfigLoader.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>
#include <string_view>
#include <vector>

#include "config/ConfigLint.h"
#include "config/ItemSettings.h"
#include "probe/HttpGet.h"
#include "model/TextFields.h"
#include "platform/PlatformPaths.h"

std::optional<double> parseScale(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  if (upperAscii(text) == "AUTO") return 0.0;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0.25 && value <= 8))
    return std::nullopt;
  return value;
}

std::string productFolder() { return xdgConfigHome() + "Tallomir/Vexilor/"; }

std::string watchedConfigFile(const std::string& configFile) {
  const std::string perUser = productFolder() + "Vexilor.ini";
  if (configFile.empty()) return perUser;
  std::error_code ec;
  const auto file = std::filesystem::absolute(configFile, ec);
  return ec ? perUser : file.lexically_normal().string();
}

std::string templateFileName() {
  const std::string beside = selfExeFolder() + "Vexilor.ini";
  const std::string installed = selfExeFolder() + "../share/vexilor/Vexilor.ini";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(beside, ec) &&
      std::filesystem::is_regular_file(installed, ec))
    return installed;
  return beside;
}

bool copyToFreeName(const std::string& src, const std::string& dst, std::error_code* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target(dst);
  for (int n = 2; fs::exists(target, ec) && n < 1000; ++n)
    target =
        fs::path(dst).parent_path() / (fs::path(dst).stem().string() + " (" + std::to_string(n) +
                                       ")" + fs::path(dst).extension().string());
  if (!fs::copy_file(src, target, fs::copy_options::none, ec)) {
    if (error) *error = ec ? ec : std::make_error_code(std::errc::file_exists);
    return false;
  }
  // The user must be able to edit the copy even when the template is read-only.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add,
                  ec);
  return true;
}

namespace {
// Copies the template to the per-user file when that does not exist. Returns
// why the file still does not exist afterwards, or "" (it exists, or was made).
std::string firstRunCopy(const std::string& file) {
  namespace fs = std::filesystem;
  const std::string product = productFolder();
  const std::string tmpl = templateFileName();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) return {};
  if (!fs::is_regular_file(tmpl, ec)) return "there is no template \"" + tmpl + "\" to copy";
  if (!makeFolders(product))
    return "the folder \"" + product + "\" cannot be made (" + std::strerror(errno) + ")";
  std::error_code copyError;
  if (!copyToFreeName(tmpl, file, &copyError))
    return "the template \"" + tmpl + "\" cannot be copied there (" + copyError.message() + ")";
  return {};
}
}  // namespace

std::string perUserConfigFile() {
  const std::string file = productFolder() + "Vexilor.ini";
  firstRunCopy(file);  // a missing file loads as empty
  return file;
}

std::string existingPerUserConfigFile() {
  const std::string file = productFolder() + "Vexilor.ini";
  const std::string why = firstRunCopy(file);
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) return file;
  if (errno != ENOENT && errno != ENOTDIR)
    throw ConfigError(configReadError(file, std::strerror(errno)));
  throw ConfigError("The configuration file \"" + file + "\" does not exist" +
                    (why.empty() ? std::string(" (it is a link to nothing)") : ", and " + why) +
                    ".");
}

namespace {
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The item's own settings in force: the time-out and interval as given (0
// and -1 when not), its retries, else the options' default.
void applySettings(WatchItem& item, const ItemSettings& own, int defaultRetries) {
  item.timeoutMs = own.timeoutMs;
  item.everyMs = own.everyMs;
  item.retries = own.retries >= 0 ? own.retries : defaultRetries;
}

// A page line: "title;URL", then settings and "contains=TEXT" last. The
// value is the whole rest of the line, since the text may hold "=" and ";".
WatchItem pageItem(const std::string& group, std::string_view line, int defaultRetries) {
  const auto eq = line.find('=');
  const std::string value(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
  const std::string title = extractField(1, value, ";");
  const std::string url = extractField(2, value, ";");
  auto bad = [&](const std::string& why) {
    WatchItem item = makePageItem(group, title, url, {});
    item.target.clear();  // never probed: down with the reason until the file is fixed
    item.status = "F";
    item.message = why;
    return item;
  };
  const auto firstSemicolon = value.find(';');
  if (firstSemicolon == std::string::npos)
    return bad("The value \"" + value +
               "\" has no \";\" between the title and the URL (write title;URL).");
  const std::string scheme = upperAscii(url.substr(0, url.find("://") + 3));
  if (scheme != "HTTP://" && scheme != "HTTPS://")
    return bad("The page \"" + url + "\" is no http:// or https:// URL.");
  const ItemSettings own = parseItemSettings(fieldsAfterTarget(value), true, "URL");
  if (!own.error.empty()) return bad(own.error);
  WatchItem item = makePageItem(group, title, url, own.contains);
  applySettings(item, own, defaultRetries);
  return item;
}

// A server line: "title;host:ports" or "title;URL", then settings. Title and
// target come from the value, which ends at a second "="; the settings from
// the whole rest of the line.
WatchItem serverItem(const std::string& group, std::string_view line, int defaultRetries) {
  const std::string_view valueView = fieldView(2, line, "=");
  const std::string title(fieldView(1, valueView, ";"));
  const std::string target(fieldView(2, valueView, ";"));
  WatchItem item;
  // Schemes are case-insensitive: "HTTP://" and "Https://" are URLs too.
  if (containsNoCase(target, "HTTP://") || containsNoCase(target, "HTTPS://")) {
    item = makeHttpAliveItem(group, title, target);
  } else if (!valueView.empty() && valueView.find(';') == std::string_view::npos) {
    return makeBadTcpItem(
        group, title, target,
        "The value \"" + std::string(valueView) +
            "\" has no \";\" between the title and the target (write title;target).");
  } else if (const TcpTarget tcp = parseTcpTarget(target); tcp.error.empty()) {
    item = makeTcpItem(group, title, tcp.host, tcp.ports);
  } else {
    return makeBadTcpItem(group, title, target, tcp.error);
  }
  const auto eq = line.find('=');
  const ItemSettings own = parseItemSettings(
      fieldsAfterTarget(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1)),
      false, "target");
  if (!own.error.empty()) {
    // Never probed (no target), so that a later fix starts afresh.
    if (item.kind == ItemKind::TcpPorts) return makeBadTcpItem(group, title, {}, own.error);
    item.target.clear();
    item.status = "F";
    item.message = own.error;
    return item;
  }
  applySettings(item, own, defaultRetries);
  return item;
}

// An import-status line: one URL (which ends at a second "=", and may hold
// ";"), then the settings that trail it.
WatchItem sourceItem(const std::string& group, std::string_view line, int defaultRetries) {
  const auto eq = line.find('=');
  std::string_view fields;
  const std::string_view rest = splitSourceSettings(
      eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1), &fields);
  const std::string url(fieldView(1, rest, "="));
  const ItemSettings own = parseItemSettings(fields, false, "URL");
  // A source that stands for nobody is not drawn: one whose settings cannot
  // be used is a down row titled with its URL instead, like a failed include.
  if (!own.error.empty()) return makeFailedInclude(group, url, own.error);
  WatchItem item = makeSensorSource(group, url);
  applySettings(item, own, defaultRetries);
  return item;
}

// Fetches an include and cuts its reply into lines, when they are no more
// than `room`. Only a 2xx reply counts: the body of any other is never taken
// as lines. On failure, `why` says what went wrong, as a phrase.
bool fetchInclude(const std::string& url, std::size_t room, std::vector<std::string>& lines,
                  std::string& why, std::int64_t& certNotAfter, std::stop_token stop) {
  std::string text;
  {
    HttpReply reply = fetchReply(url, std::string(), stop);
    certNotAfter = reply.certNotAfter;
    if (!reply.complete) {
      why = reply.reason;
      return false;
    }
    if (reply.status < 200 || reply.status > 299) {
      why = "HTTP " + std::to_string(reply.status);
      return false;
    }
    text = decodeText(reply.body);
  }
  if (countLines(text) > room) {
    why = "its lines would bring the load past " + std::string(kMaxConfigLinesText) + " lines";
    return false;
  }
  lines = splitLines(text);
  return true;
}
}  // namespace

namespace {
// The template itself is not the file being read: a template that cannot be
// read is taken as different.
bool readsAsTemplate(const std::string& text) {
  try {
    const std::optional<std::string> templateText = readConfigText(templateFileName());
    return templateText && *templateText == text;
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

Settings loadConfig(WatchList& list, const std::string& configFile, std::stop_token stop,
                    const std::function<void(const Settings&)>& optionsRead) {
  Settings settings;
  settings.requestedFile = configFile;
  settings.configFile = configFile.empty() ? perUserConfigFile() : configFile;
  if (!configFile.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(configFile, ec))
      throw ConfigError("The configuration file \"" + configFile + "\" does not exist.");
  }
  // May raise; nothing has changed yet.
  const std::optional<std::string> text = readConfigText(settings.configFile);
  const IniDocument ini = IniDocument::fromConfigText(text, settings.configFile);
  if (text) settings.unusedLines = findUnusedLines(*text).size();
  if (text) settings.untouchedTemplate = readsAsTemplate(*text);

  auto readInt = [&](const char* key, int def) {
    return static_cast<int>(ini.readInteger("Options", key, def));
  };
  settings.align = upperAscii(ini.readString("Options", "Align", "Left"));
  settings.width = readInt("Width", 192);
  settings.autoHide = ini.readBool("Options", "AutoHide", false);
  settings.notify = ini.readBool("Options", "Notify", false);
  settings.historyDays = readInt("HistoryDays", kDefaultHistoryDays);
  settings.timeout = readInt("Timeout", 200);
  settings.checkInterval = readInt("CheckInterval", 1000);
  // Out of range: the default.
  settings.retries = readInt("Retries", 0);
  if (settings.retries < 0 || settings.retries > kMaxItemRetries) settings.retries = 0;
  settings.maxInFlight = readInt("MaxInFlight", kDefaultMaxInFlight);
  if (settings.maxInFlight < 1 || settings.maxInFlight > kMaxInFlightLimit)
    settings.maxInFlight = kDefaultMaxInFlight;
  settings.certWarnDays = readInt("CertWarnDays", kDefaultCertWarnDays);
  settings.scale = parseScale(ini.readString("Options", "Scale", "auto")).value_or(0);
  settings.marks = ini.readBool("Options", "Marks", false);
  if (optionsRead) optionsRead(settings);

  // Every line read counts: the file's, a section's lines read again for a
  // later section of the same name, and every include's.
  std::size_t linesRead = ini.lineCount();
  std::vector<bool> walked(ini.sectionCount());
  std::vector<WatchItem> items;
  // At most one item per line that the sections read, before any include.
  std::size_t sectionLines = 0;
  for (std::size_t s = 0; s < ini.sectionCount(); ++s)
    sectionLines += ini.sectionLinesAt(ini.lookupPosition(s)).size();
  items.reserve(sectionLines);
  for (std::size_t s = 0; s < ini.sectionCount(); ++s) {
    // A section of a repeated name reads the lines of the first of that name.
    const std::size_t found = ini.lookupPosition(s);
    const std::vector<std::string>& own = ini.sectionLinesAt(found);
    if (walked[found]) {
      linesRead += own.size();
      if (linesRead > kMaxConfigLines)
        throw ConfigError(configReadError(
            settings.configFile,
            "with the lines its sections of repeated names read again, it has more than " +
                std::string(kMaxConfigLinesText) + " lines"));
    }
    walked[found] = true;
    const std::string group = ini.readStringAt(found, "Title", ini.sectionName(s));
    std::set<std::string> fetched;  // each include URL at most once per section
    int fetches = 0;
    bool overCap = false;  // an include past the cap has been reported
    std::vector<std::string> included;  // lines of this section's includes, in order

    // Key and value are taken before an include appends to `included`.
    auto take = [&](std::string_view line) {
      // Views into the line, which stays put: `included` is not read here.
      const std::string_view key = fieldView(1, line, "=");
      const std::string_view valueView = fieldView(2, line, "=");
      const bool isImport = startsWithNoCase(key, "IMPORT");
      const bool isImportStatus = isImport && startsWithNoCase(key, "IMPORTSTATUS");
      if (isImport && !isImportStatus) {
        const std::string value(valueView);
        // A URL already included in this section adds nothing new.
        if (fetched.count(value) == 0) {
          if (fetches >= kMaxIncludesPerSection) {
            if (!overCap)
              items.push_back(makeFailedInclude(
                  group, value,
                  "The section has more than " + std::to_string(kMaxIncludesPerSection) +
                      " includes: this one and any later ones were not fetched."));
            overCap = true;
          } else {
            fetched.insert(value);
            ++fetches;
            std::vector<std::string> reply;
            std::string why;
            std::int64_t certNotAfter = 0;
            if (fetchInclude(value, kMaxConfigLines - linesRead, reply, why, certNotAfter, stop)) {
              linesRead += reply.size();
              included.insert(included.end(), std::make_move_iterator(reply.begin()),
                              std::make_move_iterator(reply.end()));
              // Its lines count, and a certificate about to end shows as a down row.
              const std::string warning =
                  certificateWarning(certNotAfter, settings.certWarnDays, unixNow());
              if (!warning.empty()) {
                items.push_back(makeFailedInclude(group, value, warning));
                items.back().certNotAfter = certNotAfter;
              }
            } else {
              items.push_back(makeFailedInclude(group, value, "The include failed: " + why + "."));
            }
          }
        }
      }
      if (startsWithNoCase(key, "SERVER"))
        items.push_back(serverItem(group, line, settings.retries));
      if (isImportStatus) items.push_back(sourceItem(group, line, settings.retries));
      if (startsWithNoCase(key, "PAGE")) items.push_back(pageItem(group, line, settings.retries));
    };
    for (const std::string& line : own) take(line);
    // Included lines may include more; the walk goes on to the last appended.
    // A copy of each: an include appends to `included`, which may move it.
    for (std::size_t i = 0; i < included.size(); ++i) take(std::string(included[i]));
  }
  // Rows that are never probed have no settings of their own: the default.
  for (WatchItem& item : items)
    if (item.target.empty()) item.retries = settings.retries;
  list.replace(std::move(items));
  return settings;
}
