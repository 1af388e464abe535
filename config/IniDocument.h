// The in-memory INI reader, with this product's own rules.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Raised when the configuration exists but cannot be read.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Limits of one configuration load: the file's size, and the lines read in
// all (the file's, each repeated read of a section's and every include's).
inline constexpr std::size_t kMaxConfigFileBytes = 16u * 1024u * 1024u;
inline constexpr std::size_t kMaxConfigLines = 1'000'000;
inline constexpr char kMaxConfigLinesText[] = "1,000,000";  // for messages

// The text of a ConfigError: the file named, then why it cannot be read.
std::string configReadError(const std::string& path, const std::string& why);

// The text of a configuration file, decoded (see decodeText), read without
// ever blocking on it; nothing when it does not exist. Anything else that is
// no regular file, a file larger than kMaxConfigFileBytes, or one that cannot
// be read raises ConfigError naming it.
std::optional<std::string> readConfigText(const std::string& path);

// Sections keep their lines as stored (key "=" value, both trimmed); names
// and keys compare without regard to ASCII case; of two sections with the
// same name, every lookup finds the first.
class IniDocument {
 public:
  IniDocument() = default;
  // Parses text that is already UTF-8 (see decodeText).
  explicit IniDocument(std::string_view text);

  // Reads and decodes a file without ever blocking on it. A missing file gives
  // an empty document; anything else that is no regular file, a file larger
  // than kMaxConfigFileBytes or with more than kMaxConfigLines lines, or one
  // that cannot be read raises ConfigError naming it.
  static IniDocument fromFile(const std::string& path);
  // The same for a text that readConfigText gave for `path`.
  static IniDocument fromConfigText(const std::optional<std::string>& text,
                                    const std::string& path);

  // Lines of the text read, empty lines and comments included.
  std::size_t lineCount() const { return m_lineCount; }

  // Section names in file order, duplicates included.
  std::vector<std::string> sections() const;
  // Lines of the first section with that name; empty when there is none.
  // Valid as long as the document.
  const std::vector<std::string>& sectionLines(std::string_view section) const;
  bool hasKey(std::string_view section, std::string_view key) const;
  std::string readString(std::string_view section, std::string_view key,
                         const std::string& def) const;

  // Sections by position in file order, duplicates included, for a walk
  // without lookups by name. The lookup position of a section is that of the
  // first section of its name: the one every lookup of the name finds.
  std::size_t sectionCount() const { return m_sections.size(); }
  const std::string& sectionName(std::size_t position) const { return m_sections[position].name; }
  std::size_t lookupPosition(std::size_t position) const { return m_sections[position].first; }
  const std::vector<std::string>& sectionLinesAt(std::size_t position) const {
    return m_sections[position].lines;
  }
  std::string readStringAt(std::size_t position, std::string_view key,
                           const std::string& def) const;

  // Decimal, or hexadecimal after "0x" or "$"; anything else gives def.
  long long readInteger(std::string_view section, std::string_view key, long long def) const;
  // An integer, non-zero meaning true; anything else gives def.
  bool readBool(std::string_view section, std::string_view key, bool def) const;

 private:
  struct Section {
    std::string name;
    std::vector<std::string> lines;
    std::size_t first;  // lookup position
  };
  // Parses text; false (the document then incomplete) when it has more
  // than maxLines lines.
  bool parse(std::string_view text, std::size_t maxLines);
  const Section* find(std::string_view section) const;
  // The first line with that key; null when there is none.
  static const std::string* findLine(const Section& section, std::string_view key);
  // The value of that line, or def when there is none.
  static std::string valueOf(const std::string* line, const std::string& def);
  std::vector<Section> m_sections;
  std::size_t m_lineCount = 0;
  // Upper-cased name -> position of the first section of that name.
  std::unordered_map<std::string, std::size_t> m_index;
};

// Parses an INI integer as the reader does; false when it is none.
bool parseIniInteger(std::string_view text, long long& value);

// How many lines splitLines would cut text into.
std::size_t countLines(std::string_view text);
