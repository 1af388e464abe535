// The in-memory INI reader, with this product's own rules.
#pragma once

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

// Sections keep their lines as stored (key "=" value, both trimmed); names
// and keys compare without regard to ASCII case; of two sections with the
// same name, every lookup finds the first.
class IniDocument {
 public:
  IniDocument() = default;
  // Parses text that is already UTF-8 (see decodeText).
  explicit IniDocument(std::string_view text);

  // Reads and decodes a file. A missing file gives an empty document; a file
  // that exists but cannot be read raises ConfigError naming it.
  static IniDocument fromFile(const std::string& path);

  // Section names in file order, duplicates included.
  std::vector<std::string> sections() const;
  // Lines of the first section with that name.
  std::vector<std::string> sectionLines(std::string_view section) const;
  bool hasKey(std::string_view section, std::string_view key) const;
  std::string readString(std::string_view section, std::string_view key,
                         const std::string& def) const;
  // Decimal, or hexadecimal after "0x" or "$"; anything else gives def.
  long long readInteger(std::string_view section, std::string_view key, long long def) const;
  // An integer, non-zero meaning true; anything else gives def.
  bool readBool(std::string_view section, std::string_view key, bool def) const;

 private:
  struct Section {
    std::string name;
    std::vector<std::string> lines;
  };
  const Section* find(std::string_view section) const;
  std::vector<Section> m_sections;
  // Upper-cased name -> position of the first section of that name.
  std::unordered_map<std::string, std::size_t> m_index;
};

// Parses an INI integer as the reader does; false when it is none.
bool parseIniInteger(std::string_view text, long long& value);
