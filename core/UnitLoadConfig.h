// The configuration file: where it lives, how it is read, and LoadConfig,
// which sets the option globals and rebuilds ServiceList.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// A string global that one thread writes while another reads it.
class TSharedString {
 public:
  explicit TSharedString(std::string v = {}) : FValue(std::move(v)) {}
  std::string Get() const {
    std::lock_guard<std::mutex> g(FLock);
    return FValue;
  }
  void Set(std::string v) {
    std::lock_guard<std::mutex> g(FLock);
    FValue = std::move(v);
  }

 private:
  mutable std::mutex FLock;
  std::string FValue;
};

// Option globals, all written by every successful load.
extern TSharedString ConfigFileName;          // full path of the file read
extern TSharedString OptionAlign;             // upper-cased; default "LEFT"
extern std::atomic<int> OptionWidth;          // default 192
extern std::atomic<bool> OptionAutoHide;      // default off
extern std::atomic<int> OptionTimeout;        // connect time-out, ms; default 200
extern std::atomic<int> OptionCheckInterval;  // pause between passes, ms; default 1000

// Most include fetches one section may make in one load.
inline constexpr int kMaxIncludesPerSection = 64;

// Raised by LoadConfig when the file exists but cannot be read.
class EConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The in-memory INI reader. Sections keep their lines as stored (key "=" value,
// both trimmed); names and keys compare without regard to ASCII case; of two
// sections with the same name, every lookup finds the first.
class TIniDocument {
 public:
  TIniDocument() = default;
  // Parses text that is already UTF-8 (see DecodeText).
  explicit TIniDocument(std::string_view text);

  // Reads and decodes a file. A missing file gives an empty document; a file
  // that exists but cannot be read raises EConfigError naming it.
  static TIniDocument FromFile(const std::string& path);

  // Section names in file order, duplicates included.
  std::vector<std::string> Sections() const;
  // Lines of the first section with that name.
  std::vector<std::string> SectionLines(std::string_view section) const;
  bool HasKey(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& def) const;
  // Decimal, or hexadecimal after "0x" or "$"; anything else gives def.
  long long ReadInteger(std::string_view section, std::string_view key, long long def) const;
  // An integer, non-zero meaning true; anything else gives def.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

 private:
  struct Section {
    std::string Name;
    std::vector<std::string> Lines;
  };
  const Section* Find(std::string_view section) const;
  std::vector<Section> FSections;
};

// Parses an INI integer as the reader does; false when it is none.
bool ParseIniInteger(std::string_view text, long long& value);

// The user's configuration folder ($XDG_CONFIG_HOME or ~/.config), with "/".
std::string GetAppDataFolder();
// <app data>/Tallomir/Vexilor/ : the folder the windows watch.
std::string GetProductFolder();
// <program folder>/Vexilor.ini
std::string GetTemplateFileName();
// The per-user file. When it does not exist and the template does, creates the
// folders (0700) and copies the template there first. With an override set,
// returns the override and copies nothing.
std::string GetConfigFileName();
// Makes every later load read `path` instead of the per-user file ("" undoes).
void SetConfigFileOverride(const std::string& path);

// Copies src to dst; when dst is taken, to the first free "dst (n)" name.
bool ShellCopyFile(const std::string& src, const std::string& dst);

// Reads the configuration and puts a new list in place of ServiceList's items.
// When the file exists but cannot be read, raises EConfigError and leaves the
// list and the options as they were. A missing file loads as empty. A stop
// request ends include fetches in progress (they then add nothing).
void LoadConfig(std::stop_token stop = {});
