// The INI reader and the loader on arbitrary file bytes. The reader gets the
// decoded bytes and answers every lookup; the loader gets the same text from
// a file, less its include lines, so that it never fetches anything.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/ConfigLint.h"
#include "config/ConfigLoader.h"
#include "config/IniDocument.h"
#include "model/TextFields.h"
#include "model/WatchList.h"
#include "fuzz/FuzzCheck.h"

namespace {
// Keys of a section looked up one by one.
constexpr std::size_t kKeysLookedUp = 32;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A stored line's key as the loader sees it: upper case, up to the first "=".
std::string loaderKey(std::string_view line) { return upperAscii(line.substr(0, line.find('='))); }

bool isInclude(std::string_view line) {
  const std::string key = loaderKey(trim(line));
  return startsWith(key, "IMPORT") && !startsWith(key, "IMPORTSTATUS");
}

// A folder of this process's own for the file the loader reads; removed at exit.
class TempFolder {
 public:
  TempFolder() {
    m_path = (std::filesystem::temp_directory_path() / "vexilor-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(m_path.data()) != nullptr);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  std::string file(const char* name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

const std::string& configPath() {
  static const TempFolder folder;
  static const std::string path = folder.file("Vexilor.ini");
  return path;
}

void checkLookups(const IniDocument& ini) {
  for (const std::string& name : ini.sections()) {
    FUZZ_CHECK(name == trim(name));
    const std::vector<std::string> lines = ini.sectionLines(name);
    // Names compare without regard to ASCII case.
    FUZZ_CHECK(ini.sectionLines(upperAscii(name)) == lines);
    std::size_t keysLookedUp = 0;
    for (const std::string& line : lines) {
      FUZZ_CHECK(!line.empty() && line == trim(line) && line[0] != ';');
      const std::size_t eq = line.find('=');
      // Each lookup walks the section from its start: the first keys only.
      if (eq == std::string::npos || ++keysLookedUp > kKeysLookedUp) continue;
      const std::string key = line.substr(0, eq);
      FUZZ_CHECK(key == trim(key));
      FUZZ_CHECK(ini.hasKey(name, key));
      const std::string value = ini.readString(name, key, "");
      FUZZ_CHECK(value == trim(value));
      long long parsed = 0;
      const bool isInteger = parseIniInteger(value, parsed);
      const long long n = ini.readInteger(name, key, 7);
      FUZZ_CHECK(isInteger ? n == parsed : n == 7);
      FUZZ_CHECK(!isInteger || (parsed >= -2147483648LL && parsed <= 2147483647LL));
      FUZZ_CHECK(ini.readBool(name, key, false) == (isInteger && parsed != 0));
    }
  }
  for (const char* key : {"Align", "Width", "AutoHide", "Timeout", "CheckInterval", "Title"}) {
    ini.readString("Options", key, "");
    ini.readInteger("Options", key, 0);
  }
}

void checkLoader(const std::string& text) {
  // Without its include lines, written with a UTF-8 byte-order mark so that
  // the loader decodes exactly this text.
  std::string kept = "\xEF\xBB\xBF";
  for (const std::string& line : splitLines(text)) {
    if (isInclude(line)) continue;
    kept += line;
    kept += '\n';
  }
  const IniDocument ini(std::string_view(kept).substr(3));
  // The lines the loader makes items of, in every section (a repeated name
  // reads the first section of that name again).
  std::size_t expected = 0;
  for (const std::string& name : ini.sections())
    for (const std::string& line : ini.sectionLines(name)) {
      FUZZ_CHECK(!isInclude(line));  // the loader must not fetch anything here
      const std::string key = loaderKey(line);
      if (startsWith(key, "SERVER") || startsWith(key, "IMPORTSTATUS") || startsWith(key, "PAGE"))
        ++expected;
    }

  {
    std::ofstream out(configPath(), std::ios::binary | std::ios::trunc);
    out.write(kept.data(), static_cast<std::streamsize>(kept.size()));
    FUZZ_CHECK(out.good());
  }
  WatchList list;
  const Settings settings = loadConfig(list, configPath());
  FUZZ_CHECK(settings.configFile == configPath());
  FUZZ_CHECK(settings.align == upperAscii(settings.align));
  FUZZ_CHECK(settings.retries >= 0 && settings.retries <= 10);
  FUZZ_CHECK(settings.maxInFlight >= 1 && settings.maxInFlight <= 4096);
  const std::vector<WatchItem> items = list.items();
  FUZZ_CHECK(items.size() == expected);
  for (const WatchItem& item : items) {
    // The item's own settings, each within its range or not given.
    FUZZ_CHECK(item.timeoutMs >= 0 && item.timeoutMs <= 600000);
    FUZZ_CHECK(item.everyMs >= -1 && item.everyMs <= 86400000);
    FUZZ_CHECK(item.retries >= 0 && item.retries <= 10);
    // Nothing is up before it was probed: not checked yet ("?" per port
    // entry, "T" for an empty one, which is no port), or down from the
    // start with the reason (a target that cannot be probed, or settings
    // after it that cannot be used).
    if (item.kind == ItemKind::TcpPorts && !item.message.empty()) {
      FUZZ_CHECK(item.status == "F" && item.ports.empty() && isItemDown(item));
    } else if (item.kind == ItemKind::TcpPorts) {
      std::string status;
      forEachField(item.ports, ',', [&](std::string_view p) { status += p.empty() ? 'T' : '?'; });
      FUZZ_CHECK(item.status == status && !item.target.empty() &&
                 itemState(item) == ItemState::Unknown);
    }
    else if (!item.message.empty())
      // Any other line that cannot be probed: down from the start, never probed.
      FUZZ_CHECK(item.status == "F" && item.target.empty() && isItemDown(item));
    else
      FUZZ_CHECK(item.status == "?" && item.ports.empty() && item.message.empty());
    FUZZ_CHECK(item.kind != ItemKind::Sensor);
  }
}

// The lines the lint names: in order, within the text.
void checkLint(const std::string& text) {
  const std::vector<std::string> lines = splitLines(text);
  std::size_t last = 0;
  for (const UnusedLine& u : findUnusedLines(text)) {
    FUZZ_CHECK(u.number > last && u.number <= lines.size());
    last = u.number;
    FUZZ_CHECK(u.text == trim(lines[u.number - 1]) && !u.text.empty() && u.text[0] != ';');
    FUZZ_CHECK(!u.reason.empty());
    describeUnusedLine(u);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = decodeText(std::string_view(reinterpret_cast<const char*>(data), size));
  checkLookups(IniDocument(text));
  checkLoader(text);
  checkLint(text);
  return 0;
}
