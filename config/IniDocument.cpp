/*
 * Turns INI text into sections of stored lines, answers lookups on them, and reads a configuration
 * file into that text within size limits. parse walks the text through forEachLine: each bracketed
 * header is appended to m_sections, m_index records where the first section of each upper-cased
 * name sits, and the lines that follow go to the last section. Lookups by name go through find and
 * m_index, then findLine scans that section's lines for a key. readInteger and readBool build on
 * readString and parseIniInteger. readConfigText opens, checks and reads a file, and
 * fromConfigText parses its text under kMaxConfigLines.
 */
#include "config/IniDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "model/TextFields.h"

namespace {
constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trimView(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  // Empty or all-whitespace input has no first non-space and trims to an empty view; otherwise
  // find_last_not_of is sure to succeed.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Only a-z are folded; every other byte, UTF-8 bytes included, passes unchanged, so equalNoCase
// ignores ASCII case alone.
char upperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upperChar(a[i]) != upperChar(b[i])) return false;
  return true;
}

// Calls f(line) for each line as splitLines cuts them, until f returns false;
// false when it did.
template <class F>
bool forEachLine(std::string_view text, F&& f) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    if (!f(text.substr(start, i - start))) return false;
    // A "\r\n" pair is one break, while a lone '\r' or '\n' is one each, so "a\r\n\nb" gives "a",
    // "", "b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Text ending in a break yields no empty last line: "a\n" gives one line, and empty text gives
  // none.
  return start >= text.size() || f(text.substr(start));
}

// Closes the descriptor however the read ends.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};
}  // namespace

std::string configReadError(const std::string& path, const std::string& why) {
  return "The configuration file \"" + path + "\" cannot be read: " + why + ".";
}

std::size_t countLines(std::string_view text) {
  std::size_t n = 0;
  // The comma expression counts and returns true, so the walk never stops early.
  forEachLine(text, [&n](std::string_view) { return ++n, true; });
  return n;
}

// A limit of SIZE_MAX means this parse never stops early, so its result is not needed.
IniDocument::IniDocument(std::string_view text) { parse(text, static_cast<std::size_t>(-1)); }

bool IniDocument::parse(std::string_view text, std::size_t maxLines) {
  return forEachLine(text, [&](std::string_view raw) {
    // Each line is counted before it is looked at, blank and comment lines included, so
    // m_lineCount also counts the line that passes maxLines.
    if (++m_lineCount > maxLines) return false;
    const std::string_view line = trimView(raw);
    if (line.empty() || line[0] == ';') return true;
    // The test is made after trimming; the name is trimmed inside the brackets, so "[ Main ]" is
    // named "Main" and "[]" gives a section with an empty name.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      const std::size_t position = m_sections.size();
      m_sections.push_back({std::string(trimView(line.substr(1, line.size() - 2))), {}, position});
      // emplace leaves an existing entry alone, so a repeated name gets the earlier position: with
      // [A] at 0 and [a] at 2, section 2 gets first = 0 and m_index keeps 0.
      m_sections.back().first =
          m_index.emplace(upperAscii(m_sections.back().name), position).first->second;
      return true;
    }
    // Lines before the first header belong to no section and are dropped.
    if (m_sections.empty()) return true;
    const auto eq = line.find('=');
    std::vector<std::string>& lines = m_sections.back().lines;
    if (eq == std::string_view::npos) {
      // A line without '=' is kept trimmed; findLine skips it, but sectionLines still returns it.
      lines.emplace_back(line);
    } else {
      // The split is at the first '=', so "url = a=b" is stored as "url=a=b", whose value is
      // "a=b".
      const std::string_view key = trimView(line.substr(0, eq));
      const std::string_view value = trimView(line.substr(eq + 1));
      std::string& stored = lines.emplace_back();
      stored.reserve(key.size() + 1 + value.size());
      stored.append(key).append(1, '=').append(value);
    }
    return true;
  });
}

std::optional<std::string> readConfigText(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Only a missing file yields no text; any other open failure, such as EACCES, raises
    // ConfigError with errno's text.
    if (errno == ENOENT) return std::nullopt;
    throw ConfigError(configReadError(path, std::strerror(errno)));
  }
  FileCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ConfigError(configReadError(path, std::strerror(errno)));
  // A folder gets its own wording; devices, sockets and FIFOs are refused as not regular files.
  if (S_ISDIR(st.st_mode)) throw ConfigError(configReadError(path, "it is a folder"));
  if (!S_ISREG(st.st_mode)) throw ConfigError(configReadError(path, "it is not a regular file"));
  const std::string tooLarge =
      "it is larger than " + std::to_string(kMaxConfigFileBytes / (1024 * 1024)) + " MiB";
  // The size fstat reports is checked first, so an oversized file is refused before any byte is
  // read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileBytes)
    throw ConfigError(configReadError(path, tooLarge));
  // Reads of a regular file do not block; clearing the flag keeps them plain.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  // The file may grow while it is read: reading stops one chunk past the
  // limit, which is enough to know it is too large.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char chunk[65536];
  while (bytes.size() <= kMaxConfigFileBytes) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      throw ConfigError(configReadError(path, std::strerror(errno)));
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  // Bytes past the limit, from a large first read or from later growth, fail here rather than
  // being cut off.
  if (bytes.size() > kMaxConfigFileBytes) throw ConfigError(configReadError(path, tooLarge));
  return decodeText(bytes);
}

IniDocument IniDocument::fromFile(const std::string& path) {
  return fromConfigText(readConfigText(path), path);
}

IniDocument IniDocument::fromConfigText(const std::optional<std::string>& text,
                                        const std::string& path) {
  // A missing file gives an empty document with lineCount 0, not an error.
  if (!text) return IniDocument();
  IniDocument doc;
  // The throw discards the partial document that parse left.
  if (!doc.parse(*text, kMaxConfigLines))
    throw ConfigError(
        configReadError(path, "it has more than " + std::string(kMaxConfigLinesText) + " lines"));
  return doc;
}

const IniDocument::Section* IniDocument::find(std::string_view section) const {
  const auto it = m_index.find(upperAscii(section));
  // The lookup is by upper-cased name, so it finds the first section of that name in any ASCII
  // case.
  return it == m_index.end() ? nullptr : &m_sections[it->second];
}

std::vector<std::string> IniDocument::sections() const {
  std::vector<std::string> names;
  names.reserve(m_sections.size());
  for (const auto& s : m_sections) names.push_back(s.name);
  return names;
}

const std::vector<std::string>& IniDocument::sectionLines(std::string_view section) const {
  // A static empty vector lets a missing section return a reference that outlives the call.
  static const std::vector<std::string> kNone;
  const Section* s = find(section);
  return s ? s->lines : kNone;
}

const std::string* IniDocument::findLine(const Section& section, std::string_view key) {
  for (const auto& line : section.lines) {
    const auto eq = line.find('=');
    // Only lines with '=' are candidates; the stored key was trimmed at parse, the given key is
    // compared as is with ASCII case ignored, and the first match wins.
    if (eq != std::string::npos && equalNoCase(std::string_view(line).substr(0, eq), key))
      return &line;
  }
  return nullptr;
}

std::string IniDocument::valueOf(const std::string* line, const std::string& def) {
  // Everything after the first '=' is the value, any further '=' included; a found line with an
  // empty value gives "", not def.
  return line ? line->substr(line->find('=') + 1) : def;
}

bool IniDocument::hasKey(std::string_view section, std::string_view key) const {
  const Section* s = find(section);
  return s && findLine(*s, key);
}

std::string IniDocument::readString(std::string_view section, std::string_view key,
                                    const std::string& def) const {
  const Section* s = find(section);
  return valueOf(s ? findLine(*s, key) : nullptr, def);
}

std::string IniDocument::readStringAt(std::size_t position, std::string_view key,
                                      const std::string& def) const {
  return valueOf(findLine(m_sections[position], key), def);
}

bool parseIniInteger(std::string_view t, long long& value) {
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // The prefix needs at least one character after it: "0x" alone stays decimal and fails at 'x',
  // and a lone "$" fails the same way.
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
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Checking after each digit keeps v within 32 bits before the next multiply, so v * 16 + 15
    // cannot overflow; "0x100000000" fails at its ninth digit.
    if (v > 0xFFFFFFFFull) return false;
  }
  if (base == 16) {
    // Hexadecimal fills the 32 bits: $FFFFFFFF is -1, and a sign wraps
    // within them too: -$80000000 is -2147483648.
    std::uint32_t u = static_cast<std::uint32_t>(v);
    // For "-0x10", u becomes 0 - 16 = 0xFFFFFFF0, which reads as -16 in 32 bits.
    if (neg) u = 0u - u;
    value = static_cast<long long>(static_cast<std::int32_t>(u));
    return true;
  }
  // Decimal must fit 32 signed bits: at most 2147483647, or 2147483648 with a minus sign, which
  // gives -2147483648.
  if (v > static_cast<unsigned long long>(std::numeric_limits<std::int32_t>::max()) + (neg ? 1 : 0))
    return false;
  const long long r = static_cast<long long>(v);
  value = neg ? -r : r;
  return true;
}

long long IniDocument::readInteger(std::string_view section, std::string_view key,
                                   long long def) const {
  long long v;
  // A missing key reads as "", which parseIniInteger rejects, so def comes back, as it does for
  // "12abc" or "1.5".
  return parseIniInteger(readString(section, key, std::string()), v) ? v : def;
}

bool IniDocument::readBool(std::string_view section, std::string_view key, bool def) const {
  // "2" and "-1" read as true and "0" as false; "yes" and "true" are not integers and give def.
  return readInteger(section, key, def ? 1 : 0) != 0;
}
