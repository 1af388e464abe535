#include "core/ConfigLoader.h"

#include <filesystem>
#include <iterator>
#include <set>
#include <string_view>
#include <vector>

#include "core/HttpGet.h"
#include "core/TextFields.h"
#include "platform/PlatformPaths.h"

namespace {
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}
}  // namespace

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

bool copyToFreeName(const std::string& src, const std::string& dst) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target(dst);
  for (int n = 2; fs::exists(target, ec) && n < 1000; ++n)
    target =
        fs::path(dst).parent_path() / (fs::path(dst).stem().string() + " (" + std::to_string(n) +
                                       ")" + fs::path(dst).extension().string());
  if (!fs::copy_file(src, target, fs::copy_options::none, ec)) return false;
  // The user must be able to edit the copy even when the template is read-only.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add,
                  ec);
  return true;
}

std::string perUserConfigFile() {
  namespace fs = std::filesystem;
  const std::string product = productFolder();
  const std::string file = product + "Vexilor.ini";
  const std::string tmpl = templateFileName();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec)) && fs::is_regular_file(tmpl, ec)) {
    if (makeFolders(product)) copyToFreeName(tmpl, file);  // the result is not needed
  }
  return file;
}

namespace {
// Fetches an include and cuts its reply into lines, when they are no more
// than `room`; otherwise it fails like a fetch that got no reply.
bool fetchInclude(const std::string& url, std::size_t room, std::vector<std::string>& lines,
                  std::stop_token stop) {
  std::string text;
  {
    std::string body;
    if (!fetchStream(url, body, stop)) return false;
    text = decodeText(body);
  }
  if (countLines(text) > room) return false;
  lines = splitLines(text);
  return true;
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
  const IniDocument ini = IniDocument::fromFile(settings.configFile);

  auto readInt = [&](const char* key, int def) {
    return static_cast<int>(ini.readInteger("Options", key, def));
  };
  settings.align = upperAscii(ini.readString("Options", "Align", "Left"));
  settings.width = readInt("Width", 192);
  settings.autoHide = ini.readBool("Options", "AutoHide", false);
  settings.notify = ini.readBool("Options", "Notify", false);
  settings.timeout = readInt("Timeout", 200);
  settings.checkInterval = readInt("CheckInterval", 1000);
  if (optionsRead) optionsRead(settings);

  // Every line read counts: the file's, a section's lines read again for a
  // later section of the same name, and every include's.
  std::size_t linesRead = ini.lineCount();
  std::vector<bool> walked(ini.sectionCount());
  std::vector<WatchItem> items;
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
    std::vector<std::string> included;  // lines of this section's includes, in order

    // Key and value are taken before an include appends to `included`.
    auto take = [&](std::string_view line) {
      const std::string key = extractField(1, upperAscii(line), "=");
      const std::string value = extractField(2, line, "=");
      if (startsWith(key, "IMPORT") && !startsWith(key, "IMPORTSTATUS")) {
        if (fetches < kMaxIncludesPerSection && fetched.insert(value).second) {
          ++fetches;
          std::vector<std::string> reply;
          if (fetchInclude(value, kMaxConfigLines - linesRead, reply, stop)) {
            linesRead += reply.size();
            included.insert(included.end(), std::make_move_iterator(reply.begin()),
                            std::make_move_iterator(reply.end()));
          }
        }
      }
      if (startsWith(key, "SERVER")) {
        const std::string title = extractField(1, value, ";");
        const std::string target = extractField(2, value, ";");
        if (target.find("http://") != std::string::npos ||
            target.find("https://") != std::string::npos)
          items.push_back(makeHttpAliveItem(group, title, target));
        else if (const TcpTarget tcp = parseTcpTarget(target); tcp.error.empty())
          items.push_back(makeTcpItem(group, title, tcp.host, tcp.ports));
        else
          items.push_back(makeBadTcpItem(group, title, target, tcp.error));
      }
      if (startsWith(key, "IMPORTSTATUS")) items.push_back(makeSensorSource(group, value));
    };
    for (const std::string& line : own) take(line);
    // Included lines may include more; the walk goes on to the last appended.
    for (std::size_t i = 0; i < included.size(); ++i) take(std::string(included[i]));
  }
  list.replace(std::move(items));
  return settings;
}
