/*
 * Reads the INI configuration and turns it into option globals and a new list of watched items.
 * GetConfigFileName picks the file: the override if set, or else the per-user file, first copied
 * from the template beside the program when it is missing. TIniDocument::FromFile decodes and
 * parses it. LoadConfig then reads [Options] and walks every section's lines, fetching include
 * URLs and making an item for each server and status line. Section names and keys compare without
 * ASCII case through EqualNoCase, and every integer option goes through ParseIniInteger.
 */
#include "core/UnitLoadConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include "core/HttpGet.h"
#include "core/UnitLibCheckThread.h"
#include "core/UnitLibUtils.h"
#include "platform/PlatformPaths.h"

// These initial values equal the defaults LoadConfig passes, so before the first load the globals
// read as they would for a file that omits every key.
TSharedString ConfigFileName;
TSharedString OptionAlign{"LEFT"};
std::atomic<int> OptionWidth{192};
std::atomic<bool> OptionAutoHide{false};
std::atomic<int> OptionTimeout{200};
std::atomic<int> OptionCheckInterval{1000};

namespace {
// Guards gConfigOverride, so a call to SetConfigFileOverride and a read in GetConfigFileName may
// run on different threads.
std::mutex gOverrideLock;
std::string gConfigOverride;

// The length test comes first, so the two upper-case copies are made only for strings that could
// match.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && UpperAscii(a) == UpperAscii(b);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::string ReadError(const std::string& path, const std::string& why) {
  return "The configuration file \"" + path + "\" cannot be read: " + why + ".";
}
}  // namespace

// ---- INI reader ----

TIniDocument::TIniDocument(std::string_view text) {
  // Blank lines and ';' lines are dropped, a bracketed line opens a section, and lines before the
  // first section are dropped. A key line is stored as its trimmed key, '=' and trimmed value,
  // split at the first '=', so '  Width = 200 ' becomes 'Width=200'. A line without '=' is kept,
  // trimmed.
  for (const std::string& raw : SplitLines(text)) {
    std::string line = Trim(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // A repeated section name adds a second entry; Find still returns the first.
      FSections.push_back({Trim(std::string_view(line).substr(1, line.size() - 2)), {}});
      continue;
    }
    if (FSections.empty()) continue;
    auto eq = line.find('=');
    if (eq != std::string::npos)
      line = Trim(std::string_view(line).substr(0, eq)) + "=" +
             Trim(std::string_view(line).substr(eq + 1));
    FSections.back().Lines.push_back(std::move(line));
  }
}

TIniDocument TIniDocument::FromFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as a missing file and gives an empty document; any other open failure,
    // such as EACCES, raises.
    if (errno == ENOENT) return TIniDocument();
    throw EConfigError(ReadError(path, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // st starts zeroed, so when fstat itself fails the folder test is false and the message says
    // the file is not a regular file.
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    throw EConfigError(ReadError(path, folder ? "it is a folder" : "it is not a regular file"));
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read cut short by a signal is retried instead of ending the file early.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      throw EConfigError(ReadError(path, std::strerror(err)));
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The bytes are decoded as a whole, so a byte-order mark at the start selects the encoding.
  return TIniDocument(DecodeText(bytes));
}

// A linear search without regard to case; the first of two sections with the same name wins, and
// every lookup below relies on this.
const TIniDocument::Section* TIniDocument::Find(std::string_view section) const {
  for (const auto& s : FSections)
    if (EqualNoCase(s.Name, section)) return &s;
  return nullptr;
}

std::vector<std::string> TIniDocument::Sections() const {
  std::vector<std::string> names;
  names.reserve(FSections.size());
  for (const auto& s : FSections) names.push_back(s.Name);
  return names;
}

std::vector<std::string> TIniDocument::SectionLines(std::string_view section) const {
  const Section* s = Find(section);
  return s ? s->Lines : std::vector<std::string>{};
}

bool TIniDocument::HasKey(std::string_view section, std::string_view key) const {
  const Section* s = Find(section);
  if (!s) return false;
  for (const auto& line : s->Lines) {
    auto eq = line.find('=');
    if (eq != std::string::npos && EqualNoCase(std::string_view(line).substr(0, eq), key)) return true;
  }
  return false;
}

std::string TIniDocument::ReadString(std::string_view section, std::string_view key,
                                     const std::string& def) const {
  const Section* s = Find(section);
  if (!s) return def;
  // The first line whose key matches wins. A line without '=' never matches.
  for (const auto& line : s->Lines) {
    auto eq = line.find('=');
    if (eq != std::string::npos && EqualNoCase(std::string_view(line).substr(0, eq), key))
      return line.substr(eq + 1);
  }
  return def;
}

// Accepts an optional sign, then decimal digits, or hexadecimal digits after '0x' or '$', with no
// spaces; reader values are already trimmed. A digit that pushes the magnitude past 0xFFFFFFFF
// fails the parse.
bool ParseIniInteger(std::string_view t, long long& value) {
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // The size checks need at least one digit after a prefix: '0x' alone is read as decimal and
  // fails at 'x', and '$' alone fails as a non-digit.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  } else if (t.size() > 1 && t[0] == '$') {
    base = 16;
    t.remove_prefix(1);
  }
  if (t.empty()) return false;
  unsigned long long v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFull) return false;
  }
  long long r;
  // Example: '$80000000' gives -2147483648, and '-$FFFFFFFF' gives -1 here, which the sign then
  // turns into 1.
  if (base == 16) {
    // Hexadecimal fills the 32 bits: $FFFFFFFF is -1.
    r = static_cast<long long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
  } else {
    // Decimal allows up to 2147483647, or 2147483648 after a minus, so '-2147483648' parses while
    // '2147483648' fails and the caller gets its default.
    if (v > static_cast<unsigned long long>(std::numeric_limits<std::int32_t>::max()) + (neg ? 1 : 0))
      return false;
    r = static_cast<long long>(v);
  }
  value = neg ? -r : r;
  return true;
}

long long TIniDocument::ReadInteger(std::string_view section, std::string_view key,
                                    long long def) const {
  long long v;
  // A missing key reads as the empty string, which fails to parse, so def is returned.
  return ParseIniInteger(ReadString(section, key, std::string()), v) ? v : def;
}

bool TIniDocument::ReadBool(std::string_view section, std::string_view key, bool def) const {
  // Example: 'AutoHide=2' is true, while 'AutoHide=yes' gives def because only integers are read.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

// ---- paths and the first-run copy ----

std::string GetAppDataFolder() { return XdgConfigHome(); }

std::string GetProductFolder() { return GetAppDataFolder() + "Tallomir/Vexilor/"; }

std::string GetTemplateFileName() { return GetProgramFolder() + "Vexilor.ini"; }

void SetConfigFileOverride(const std::string& path) {
  std::lock_guard<std::mutex> g(gOverrideLock);
  gConfigOverride = path;
}

bool ShellCopyFile(const std::string& src, const std::string& dst) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target(dst);
  // Tries dst, then 'stem (2).ext' up to 'stem (999).ext', so a taken 'Vexilor.ini' becomes
  // 'Vexilor (2).ini'. An error from exists ends the search at the current name.
  for (int n = 2; fs::exists(target, ec) && n < 1000; ++n)
    target = fs::path(dst).parent_path() /
             (fs::path(dst).stem().string() + " (" + std::to_string(n) + ")" +
              fs::path(dst).extension().string());
  // copy_options::none fails on an existing target, so nothing is overwritten; when every name up
  // to 999 is taken, false is returned.
  if (!fs::copy_file(src, target, fs::copy_options::none, ec)) return false;
  // The user must be able to edit the copy even when the template is read-only.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
  return true;
}

std::string GetConfigFileName() {
  {
    // The lock is held only for the override check, in its own scope, so the filesystem work below
    // runs unlocked.
    std::lock_guard<std::mutex> g(gOverrideLock);
    if (!gConfigOverride.empty()) return gConfigOverride;
  }
  namespace fs = std::filesystem;
  const std::string product = GetProductFolder();
  const std::string file = product + "Vexilor.ini";
  const std::string tmpl = GetTemplateFileName();
  std::error_code ec;
  // symlink_status counts a link, even a dangling one, as an existing file, so nothing is copied
  // onto it. The template is copied only when it is a regular file.
  if (!fs::exists(fs::symlink_status(file, ec)) && fs::is_regular_file(tmpl, ec)) {
    if (MakeFolders(product)) ShellCopyFile(tmpl, file);  // the result is not needed
  }
  // The path is returned even if making the folders or the copy failed; FromFile then reads a
  // missing file as an empty document.
  return file;
}

// ---- the loader ----

void LoadConfig(std::stop_token stop) {
  // ConfigFileName is set before the read, so it names the file even when FromFile raises.
  const std::string fileName = GetConfigFileName();
  ConfigFileName.Set(fileName);
  const TIniDocument ini = TIniDocument::FromFile(fileName);  // may raise; nothing changed yet

  auto readInt = [&](const char* key, int def) {
    // ParseIniInteger keeps values within the 32-bit signed range, and so do the defaults, so the
    // cast loses nothing.
    return static_cast<int>(ini.ReadInteger("Options", key, def));
  };
  // The default 'Left' becomes 'LEFT', the global's initial value.
  OptionAlign.Set(UpperAscii(ini.ReadString("Options", "Align", "Left")));
  OptionWidth = readInt("Width", 192);
  OptionAutoHide = ini.ReadBool("Options", "AutoHide", false);
  OptionTimeout = readInt("Timeout", 200);
  OptionCheckInterval = readInt("CheckInterval", 1000);

  TServiceVector items;
  // Every section is scanned, [Options] included; only lines whose key starts with IMPORT, SERVER
  // or IMPORTSTATUS make anything.
  for (const std::string& section : ini.Sections()) {
    std::vector<std::string> work = ini.SectionLines(section);
    // A Title key names the group; without one, the section name does.
    const std::string group =
        ini.HasKey(section, "Title") ? ini.ReadString(section, "Title", "") : section;
    std::set<std::string> fetched;  // each include URL at most once per section
    int fetches = 0;
    // Indexed because fetched lines are appended to work and scanned in this same loop. Included
    // text can therefore include more, bounded by kMaxIncludesPerSection and by fetched, which
    // skips a URL already fetched in this section.
    for (std::size_t i = 0; i < work.size(); ++i) {
      const std::string line = work[i];  // a copy: appending may move the vector
      const std::string key = ExtractField(1, UpperAscii(line), "=");
      const std::string value = ExtractField(2, line, "=");
      if (StartsWith(key, "IMPORT") && !StartsWith(key, "IMPORTSTATUS")) {
        // A fetch counts even when it fails; a repeated URL is skipped without counting.
        if (fetches < kMaxIncludesPerSection && fetched.insert(value).second) {
          ++fetches;
          std::vector<std::string> reply;
          if (FetchText(value, reply, std::string(), stop))
            work.insert(work.end(), reply.begin(), reply.end());
        }
      }
      if (StartsWith(key, "SERVER")) {
        const std::string title = ExtractField(1, value, ";");
        const std::string target = ExtractField(2, value, ";");
        if (target.find("http://") != std::string::npos ||
            target.find("https://") != std::string::npos)
          items.push_back(MakeHttpAliveItem(group, title, target));
        else
          items.push_back(MakePortScannerItem(group, title, ExtractField(1, target, ":"),
                                              ExtractField(2, target, ":")));
      }
      // These keys also start with IMPORT but were kept out of fetching above.
      if (StartsWith(key, "IMPORTSTATUS")) items.push_back(MakeImportStatusDef(group, value));
    }
  }
  // The list changes once, after every section is built, so a raise from FromFile leaves it as it
  // was.
  if (!ServiceList) ServiceList = std::make_unique<TServiceList>();
  ServiceList->Replace(std::move(items));
}
