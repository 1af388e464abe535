/*
 * Keeps a program's XDG autostart entry in step with the command that started it. selfCommand
 * builds that command and autostartNameFor picks the entry's file name from it.
 * writeAutostartEntry turns the command into an Exec= value through execLine and quoteExecValue
 * and puts the file in place with one rename. autostartEntryMatches reads the file back and splits
 * Exec= with parseExecLine, which undoes both quoting levels, so a command read back compares
 * equal to the one written. isAutostartEnabled, enableAutostart and disableAutostart only forward
 * to these.
 */
#include "desktop/XdgAutostart.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/PlatformPaths.h"

// The name goes into the path as given, with no escaping.
std::string autostartFileName(const std::string& name) {
  return xdgConfigHome() + "autostart/" + name + ".desktop";
}

// Example: the path 50%\a (one backslash) becomes "50%%\\a" at the argument level and "50%%\\\\a"
// in the value, the one backslash now four.
std::string quoteExecValue(const std::string& path) {
  // Argument level: inside double quotes, " ` $ \ take a backslash; % is doubled.
  std::string arg = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    if (c == '%') arg += '%';
    arg += c;
  }
  arg += '"';
  // Value level: backslash and control characters are escaped again.
  std::string out;
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Every argument is quoted, even a plain one, so {"/bin/app", "-v"} gives "/bin/app" "-v" with
// both quote pairs; an empty command gives an empty line.
std::string execLine(const std::vector<std::string>& command) {
  std::string line;
  for (const std::string& argument : command) {
    if (!line.empty()) line += ' ';
    line += quoteExecValue(argument);
  }
  return line;
}

// Decodes in two passes that undo quoteExecValue in reverse order: value escapes first over the
// whole line, then splitting and quote removal. A lone backslash at the very end is kept as is,
// and an empty or all-blank value gives an empty command and true.
bool parseExecLine(const std::string& value, std::vector<std::string>& command) {
  // Value level: the escapes of a string value.
  std::string arg;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      switch (n) {
        case 's': arg += ' '; break;
        case 'n': arg += '\n'; break;
        case 't': arg += '\t'; break;
        case 'r': arg += '\r'; break;
        // Any other escaped character stands for itself, so a doubled backslash gives one.
        default: arg += n;
      }
    } else {
      arg += c;
    }
  }
  // Argument level: arguments are separated by spaces; a quoted one keeps
  // them and takes a backslash before " ` $ and backslash; %% is one %.
  command.clear();
  std::size_t i = 0;
  while (i < arg.size()) {
    if (arg[i] == ' ' || arg[i] == '\t') {
      ++i;
      continue;
    }
    std::string out;
    if (arg[i] == '"') {
      for (++i; i < arg.size() && arg[i] != '"'; ++i) {
        // The character after a backslash is taken literally, a quote included, so an escaped
        // quote does not end the argument.
        if (arg[i] == '\\' && i + 1 < arg.size()) ++i;
        out += arg[i];
      }
      // command then keeps the arguments read before the unclosed one.
      if (i >= arg.size()) return false;  // no closing quote
      ++i;
    } else {
      // An unquoted argument keeps its backslashes and quotes as they stand; only %% is collapsed
      // below.
      for (; i < arg.size() && arg[i] != ' ' && arg[i] != '\t'; ++i) out += arg[i];
    }
    std::string unpct;
    for (std::size_t k = 0; k < out.size(); ++k) {
      // Applies to quoted and plain arguments alike: 100%% becomes 100%, while a single % stays.
      if (out[k] == '%' && k + 1 < out.size() && out[k + 1] == '%') ++k;
      unpct += out[k];
    }
    command.push_back(std::move(unpct));
  }
  return true;
}

// Example: the value "a b" with its quotes gives a b; two arguments or an unclosed quote give
// false and leave argument untouched.
bool unquoteExecValue(const std::string& value, std::string& argument) {
  std::vector<std::string> command;
  if (!parseExecLine(value, command) || command.size() != 1) return false;
  argument = command.front();
  return true;
}

// Reads only the [Desktop Entry] group; lines of other groups are skipped. The first Exec= counts
// while the last Hidden= wins, and any Hidden value but exactly true means not hidden. A missing
// or unreadable file gives false.
bool autostartEntryMatches(const std::string& name, const std::vector<std::string>& command) {
  std::ifstream f(autostartFileName(name));
  if (!f) return false;
  std::string line, exec;
  bool inEntry = false, hidden = false, haveExec = false;
  while (std::getline(f, line)) {
    // Drops a trailing CR so files with CRLF line ends read the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inEntry = (line == "[Desktop Entry]");
      continue;
    }
    if (!inEntry) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Spaces before and after the equals sign are dropped, so Exec = x and Exec=x read alike;
    // spaces inside the value stay.
    std::string key = line.substr(0, eq), val = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!val.empty() && val.front() == ' ') val.erase(0, 1);
    if (key == "Hidden") hidden = (val == "true");
    if (key == "Exec" && !haveExec) {
      exec = val;
      haveExec = true;
    }
  }
  std::vector<std::string> written;
  // Compared argument by argument and exactly, so another path or configuration file counts as not
  // enabled.
  return haveExec && !hidden && parseExecLine(exec, written) && written == command;
}

// The text goes to a .tmp file beside the entry, which is then renamed over it, so a reader sees
// either the old entry or the whole new one. Name= takes name as given.
bool writeAutostartEntry(const std::string& name, const std::vector<std::string>& command) {
  const std::string file = autostartFileName(name);
  if (!makeFolders(xdgConfigHome() + "autostart")) return false;
  const std::string tmp = file + ".tmp";
  {
    // The inner scope closes the stream before the rename below.
    std::ofstream f(tmp, std::ios::trunc);
    if (!f) return false;
    f << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=" << name << "\n"
      << "Exec=" << execLine(command) << "\n"
      << "X-GNOME-Autostart-enabled=true\n";
    if (!f.flush()) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  // On failure the temporary file is removed so no .tmp is left behind.
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// The result of remove is ignored: a missing entry is no error, and a failed removal goes
// unreported.
void deleteAutostartEntry(const std::string& name) { std::remove(autostartFileName(name).c_str()); }

// Example: "bar.conf" from the folder /home/u gives {own path, "--config", "/home/u/bar.conf"};
// lexically_normal drops . and .. parts. If absolute fails, the file is passed on as given.
std::vector<std::string> selfCommand(const std::string& configFile) {
  std::vector<std::string> command{selfExePath()};
  if (!configFile.empty()) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(configFile, ec);
    command.push_back("--config");
    command.push_back(ec ? configFile : absolute.lexically_normal().string());
  }
  return command;
}

// Only the argument right after the first --config is hashed, byte by byte, and written as 16
// lowercase hex digits with leading zeros after base and a dash. Without --config, or with
// --config last, base is returned unchanged.
std::string autostartNameFor(const std::string& base, const std::vector<std::string>& command) {
  const auto config = std::find(command.begin(), command.end(), std::string("--config"));
  if (config == command.end() || config + 1 == command.end()) return base;
  // FNV-1a, 64 bits: stable from build to build, unlike std::hash.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char c : *(config + 1)) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return base + "-" + hex;
}

bool isAutostartEnabled(const std::string& name, const std::vector<std::string>& command) {
  return autostartEntryMatches(name, command);
}

bool enableAutostart(const std::string& name, const std::vector<std::string>& command) {
  return writeAutostartEntry(name, command);
}

void disableAutostart(const std::string& name) { deleteAutostartEntry(name); }
