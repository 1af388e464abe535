/*
 * Parses INI text once into ordered sections of normalized lines, plus an index from each
 * upper-cased section name to its first section, and loads files into it with POSIX calls. Every
 * lookup goes through find, and readString returns the value of the first line in that section
 * whose key matches. readInteger and readBool build on readString and parseIniInteger, so any
 * value that does not parse falls back to the default. fromFile turns read failures into
 * ConfigError, except a missing file, which gives an empty document.
 */
#include "core/IniDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/TextFields.h"

namespace {
// The size check rejects most mismatches before either side is upper-cased.
bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && upperAscii(a) == upperAscii(b);
}

std::string readError(const std::string& path, const std::string& why) {
  return "The configuration file \"" + path + "\" cannot be read: " + why + ".";
}
}  // namespace


IniDocument::IniDocument(std::string_view text) {
  for (const std::string& raw : splitLines(text)) {
    std::string line = trim(raw);
    // Lines starting with ';' are comments and are dropped.
    if (line.empty() || line[0] == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // For example, "[ Main ]" gives a section named "Main"; "[]" gives a section with an empty
      // name.
      m_sections.push_back({trim(std::string_view(line).substr(1, line.size() - 2)), {}});
      // emplace does nothing if the key already exists, so a duplicate name keeps the position of
      // its first section.
      m_index.emplace(upperAscii(m_sections.back().name), m_sections.size() - 1);
      continue;
    }
    // Lines before the first header belong to no section and are dropped.
    if (m_sections.empty()) continue;
    auto eq = line.find('=');
    // "key = value" is stored as "key=value". A line without '=' is kept as it is, but no key
    // lookup can ever match it.
    if (eq != std::string::npos)
      line = trim(std::string_view(line).substr(0, eq)) + "=" +
             trim(std::string_view(line).substr(eq + 1));
    m_sections.back().lines.push_back(std::move(line));
  }
}

IniDocument IniDocument::fromFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as an empty configuration; any other failure to open throws.
    if (errno == ENOENT) return IniDocument();
    throw ConfigError(readError(path, std::strerror(errno)));
  }
  struct stat st {};
  // If fstat fails, st stays zeroed, so the message says "it is not a regular file".
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    throw ConfigError(readError(path, folder ? "it is a folder" : "it is not a regular file"));
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      throw ConfigError(readError(path, std::strerror(err)));
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return IniDocument(decodeText(bytes));
}

const IniDocument::Section* IniDocument::find(std::string_view section) const {
  const auto it = m_index.find(upperAscii(section));
  return it == m_index.end() ? nullptr : &m_sections[it->second];
}

std::vector<std::string> IniDocument::sections() const {
  std::vector<std::string> names;
  names.reserve(m_sections.size());
  for (const auto& s : m_sections) names.push_back(s.name);
  return names;
}

std::vector<std::string> IniDocument::sectionLines(std::string_view section) const {
  const Section* s = find(section);
  return s ? s->lines : std::vector<std::string>{};
}

bool IniDocument::hasKey(std::string_view section, std::string_view key) const {
  const Section* s = find(section);
  if (!s) return false;
  for (const auto& line : s->lines) {
    auto eq = line.find('=');
    if (eq != std::string::npos && equalNoCase(std::string_view(line).substr(0, eq), key)) return true;
  }
  return false;
}

std::string IniDocument::readString(std::string_view section, std::string_view key,
                                     const std::string& def) const {
  const Section* s = find(section);
  if (!s) return def;
  for (const auto& line : s->lines) {
    auto eq = line.find('=');
    // The first matching line wins. "key=" yields an empty value, not def.
    if (eq != std::string::npos && equalNoCase(std::string_view(line).substr(0, eq), key))
      return line.substr(eq + 1);
  }
  return def;
}

// Accepts one sign, then an optional "0x" or "$". For example, "$FF" gives 255. "0x" or "$" with
// no digits after it fails, because the prefix is then read as digits.
bool parseIniInteger(std::string_view t, long long& value) {
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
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
    // Checking after each digit keeps v within 32 bits, so the arithmetic cannot wrap.
    if (v > 0xFFFFFFFFull) return false;
  }
  if (base == 16) {
    // Hexadecimal fills the 32 bits: $FFFFFFFF is -1, and a sign wraps
    // within them too: -$80000000 is -2147483648.
    std::uint32_t u = static_cast<std::uint32_t>(v);
    if (neg) u = 0u - u;
    value = static_cast<long long>(static_cast<std::int32_t>(u));
    return true;
  }
  // The decimal range is -2147483648 to 2147483647. "2147483648" fails, but "-2147483648" passes.
  if (v > static_cast<unsigned long long>(std::numeric_limits<std::int32_t>::max()) + (neg ? 1 : 0))
    return false;
  const long long r = static_cast<long long>(v);
  value = neg ? -r : r;
  return true;
}

long long IniDocument::readInteger(std::string_view section, std::string_view key,
                                    long long def) const {
  long long v;
  // A missing key reads as "", which does not parse, so def is returned.
  return parseIniInteger(readString(section, key, std::string()), v) ? v : def;
}

bool IniDocument::readBool(std::string_view section, std::string_view key, bool def) const {
  // def is passed on as 1 or 0. For example, "2" gives true, while "yes" fails to parse and so
  // gives def.
  return readInteger(section, key, def ? 1 : 0) != 0;
}
