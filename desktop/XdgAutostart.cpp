#include "desktop/XdgAutostart.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/PlatformPaths.h"

std::string autostartFileName(const std::string& name) {
  return xdgConfigHome() + "autostart/" + name + ".desktop";
}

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

bool unquoteExecValue(const std::string& value, std::string& path) {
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
        default: arg += n;
      }
    } else {
      arg += c;
    }
  }
  std::string out;
  std::size_t i = 0;
  if (!arg.empty() && arg[0] == '"') {
    for (i = 1; i < arg.size() && arg[i] != '"'; ++i) {
      if (arg[i] == '\\' && i + 1 < arg.size()) ++i;
      out += arg[i];
    }
    if (i >= arg.size()) return false;  // no closing quote
    ++i;
  } else {
    for (; i < arg.size() && arg[i] != ' ' && arg[i] != '\t'; ++i) out += arg[i];
  }
  if (i != arg.size()) return false;  // more than one argument
  std::string unpct;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (out[k] == '%' && k + 1 < out.size() && out[k + 1] == '%') ++k;
    unpct += out[k];
  }
  path = unpct;
  return true;
}

bool autostartEntryMatches(const std::string& name, const std::string& programPath) {
  std::ifstream f(autostartFileName(name));
  if (!f) return false;
  std::string line, exec;
  bool inEntry = false, hidden = false, haveExec = false;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inEntry = (line == "[Desktop Entry]");
      continue;
    }
    if (!inEntry) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), val = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!val.empty() && val.front() == ' ') val.erase(0, 1);
    if (key == "Hidden") hidden = (val == "true");
    if (key == "Exec" && !haveExec) {
      exec = val;
      haveExec = true;
    }
  }
  std::string path;
  return haveExec && !hidden && unquoteExecValue(exec, path) && path == programPath;
}

bool writeAutostartEntry(const std::string& name, const std::string& programPath) {
  const std::string file = autostartFileName(name);
  if (!makeFolders(xdgConfigHome() + "autostart")) return false;
  const std::string tmp = file + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    if (!f) return false;
    f << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=" << name << "\n"
      << "Exec=" << quoteExecValue(programPath) << "\n"
      << "X-GNOME-Autostart-enabled=true\n";
    if (!f.flush()) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

void deleteAutostartEntry(const std::string& name) { std::remove(autostartFileName(name).c_str()); }

bool isAutostartEnabled(const std::string& name) { return autostartEntryMatches(name, selfExePath()); }

bool enableAutostart(const std::string& name) { return writeAutostartEntry(name, selfExePath()); }

void disableAutostart(const std::string& name) { deleteAutostartEntry(name); }
