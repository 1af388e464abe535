#include "config/ConfigLint.h"

#include <algorithm>
#include <map>
#include <optional>

#include "config/ConfigLoader.h"
#include "config/IniDocument.h"
#include "config/ItemSettings.h"
#include "model/TextFields.h"

namespace {

// The keys [Options] reads, as the documentation spells them; each is read
// from its first line only.
constexpr const char* kOptionKeys[] = {"Align",         "Width",  "AutoHide",    "Timeout",
                                       "CheckInterval", "Notify", "HistoryDays", "CertWarnDays",
                                       "Scale",         "Marks",  "Retries",     "MaxInFlight"};
// Options whose value must be an integer (switches included).
constexpr const char* kIntegerKeys[] = {"WIDTH",   "AUTOHIDE",    "TIMEOUT",      "CHECKINTERVAL",
                                        "NOTIFY",  "HISTORYDAYS", "CERTWARNDAYS", "MARKS",
                                        "RETRIES", "MAXINFLIGHT"};
// Integer options with a range; a value outside it gives the default.
struct IntegerRange {
  const char* key;
  long long low, high, fallback;
};
constexpr IntegerRange kRanges[] = {{"RETRIES", 0, kMaxItemRetries, 0},
                                    {"MAXINFLIGHT", 1, kMaxInFlightLimit, kDefaultMaxInFlight}};
// Keys of which only the beginning counts ("Server1", "Import2", "Page3").
constexpr const char* kPrefixKeys[] = {"Server", "Import", "ImportStatus", "Page"};

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Levenshtein distance of two short texts; more than `limit` is cut to limit + 1.
std::size_t editDistance(std::string_view a, std::string_view b, std::size_t limit) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return std::min(row[b.size()], limit + 1);
}

// How close an (upper-cased) name is to a known one: its edit distance when
// at most 2, or 3 when one begins with the other ("TIMEOUTMS", "CHECK");
// nothing when neither.
std::optional<std::size_t> closeness(std::string_view name, const std::string& known) {
  if (name.empty()) return std::nullopt;
  const std::size_t d = editDistance(name, known, 2);
  if (d <= 2) return d;
  if (startsWith(name, known) || (name.size() >= 3 && startsWith(known, name))) return 3;
  return std::nullopt;
}

// The known key closest to `key` (upper-cased), or "". A prefix key keeps the
// number written after it: "SEVER8" suggests "Server8".
std::string suggestKey(const std::string& key, bool inOptions) {
  std::size_t best = 4;
  std::string suggestion;
  auto consider = [&](const std::string& name, const char* known, const std::string& after) {
    const auto d = closeness(name, upperAscii(known));
    if (d && *d < best) {
      best = *d;
      suggestion = std::string(known) + after;
    }
  };
  // Digits at the end go with a prefix key.
  std::size_t stemEnd = key.size();
  while (stemEnd > 0 && key[stemEnd - 1] >= '0' && key[stemEnd - 1] <= '9') --stemEnd;
  const std::string stem = key.substr(0, stemEnd);
  for (const char* known : kPrefixKeys) consider(stem, known, key.substr(stemEnd));
  consider(key, "Title", "");
  const std::size_t bestBeforeOptions = best;
  for (const char* known : kOptionKeys) consider(key, known, "");
  if (!inOptions && best < bestBeforeOptions) suggestion += " in [Options]";
  return suggestion;
}

// What is wrong with the settings after an item line's target, as the lint
// reports it; nothing when they can be used. The split of the line is the
// loader's: all fields after a server's or page's target, only the trailing
// known ones after an import-status URL.
std::optional<UnusedLine> badItemSettings(const std::string& key, std::string_view value) {
  ItemSettings own;
  const bool page = startsWith(key, "PAGE");
  if (startsWith(key, "IMPORTSTATUS")) {
    std::string_view fields;
    splitSourceSettings(value, &fields);
    own = parseItemSettings(fields, false, "URL");
  } else if (page || startsWith(key, "SERVER")) {
    own = parseItemSettings(fieldsAfterTarget(value), page, page ? "URL" : "target");
  }
  if (own.error.empty() && own.hasContains) {
    // A page's text runs to the end of the line, so a comment written after
    // it ("contains=Add to cart   ; the shop") is text the page must hold.
    const std::string& text = own.contains;
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] != ';' || (text[i - 1] != ' ' && text[i - 1] != '\t')) continue;
      const std::size_t blanks = text.find_last_not_of(" \t", i - 1);
      const std::string kept = blanks == std::string::npos ? "" : text.substr(0, blanks + 1);
      return UnusedLine{0, {},
                        "the text after contains= ends in what looks like a comment (\"" +
                            text.substr(i) +
                            "\"), but the text runs to the end of the line, so the page must "
                            "hold that too; put a comment on a line of its own",
                        "contains=" + kept};
    }
  }
  if (own.error.empty()) return std::nullopt;
  // The loader's sentence as a phrase.
  std::string phrase = own.error;
  phrase[0] = static_cast<char>(phrase[0] - 'A' + 'a');
  if (phrase.back() == '.') phrase.pop_back();
  UnusedLine out{0, {}, "the item shows down: " + phrase, {}};
  if (own.unknownKey) {
    // A misspelt key: the known one it is closest to, with the value as written.
    const auto eq = own.field.find('=');
    const std::string name = upperAscii(trimmed(own.field.substr(0, eq)));
    std::size_t best = 4;
    for (const char* known : {"timeout", "retries", "every", "contains"}) {
      if (!page && std::string_view(known) == "contains") continue;
      const auto d = closeness(name, upperAscii(known));
      if (d && *d < best) {
        best = *d;
        out.suggestion =
            std::string(known) + "=" + (eq == std::string::npos ? "" : own.field.substr(eq + 1));
      }
    }
  }
  return out;
}

struct Section {
  std::size_t header = 0;     // line number of its header
  std::string name;           // trimmed
  std::string headerText;     // the header line as written, trimmed
  bool options = false;       // [Options]
  std::size_t firstOf = 0;    // header line of the first section of this name; 0: this is it
  bool used = false;          // the loader uses one of its lines
  std::map<std::string, std::size_t> keysSeen;  // upper-cased key -> first line
};

}  // namespace

std::vector<UnusedLine> findUnusedLines(std::string_view text) {
  std::vector<UnusedLine> out;
  std::map<std::string, std::size_t> sectionsSeen;  // upper-cased name -> header line
  std::optional<Section> section;

  auto report = [&](std::size_t number, std::string_view line, std::string reason,
                    std::string suggestion = {}) {
    out.push_back({number, std::string(line), std::move(reason), std::move(suggestion)});
  };
  auto endSection = [&] {
    if (section && !section->used && !section->options && section->firstOf == 0) {
      const auto d = closeness(upperAscii(section->name), "OPTIONS");
      UnusedLine h{section->header, section->headerText,
                   "the section holds nothing the loader uses", d ? "[Options]" : ""};
      // Keep the order of lines: the header goes before its section's lines.
      const auto at = std::find_if(out.begin(), out.end(), [&](const UnusedLine& u) {
        return u.number > section->header;
      });
      out.insert(at, std::move(h));
    }
  };

  std::size_t number = 0;
  auto handle = [&](std::string_view raw) {
    ++number;
    const std::string_view line = trimmed(raw);
    if (line.empty() || line[0] == ';') return;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      endSection();
      section.emplace();
      section->header = number;
      section->headerText = std::string(line);
      section->name = std::string(trimmed(line.substr(1, line.size() - 2)));
      const std::string upper = upperAscii(section->name);
      section->options = upper == "OPTIONS";
      const auto [it, isNew] = sectionsSeen.emplace(upper, number);
      if (!isNew) {
        section->firstOf = it->second;
        report(number, line,
               "a section of this name begins at line " + std::to_string(it->second) +
                   ": its lines are read again here, and this one's never");
      }
      return;
    }
    if (!section) {
      report(number, line, "it stands before the first section, which is never read");
      return;
    }
    if (section->firstOf != 0) {
      report(number, line,
             "it belongs to a repeated section: the lines of the one at line " +
                 std::to_string(section->firstOf) + " are read instead");
      return;
    }
    const auto eq = line.find('=');
    const std::string key = upperAscii(trimmed(line.substr(0, eq)));
    // Item lines: the loader takes any line whose key begins so, "=" or not.
    if (startsWith(key, "SERVER") || startsWith(key, "IMPORT") || startsWith(key, "PAGE")) {
      section->used = true;
      // The item is made, but shown down when its settings cannot be used.
      if (eq != std::string_view::npos)
        if (auto bad = badItemSettings(key, trimmed(line.substr(eq + 1))))
          report(number, line, std::move(bad->reason), std::move(bad->suggestion));
      return;
    }
    if (eq == std::string_view::npos) {
      report(number, line, "it is no key=value line", suggestKey(key, section->options));
      return;
    }
    const bool isOption =
        std::any_of(std::begin(kOptionKeys), std::end(kOptionKeys),
                    [&](const char* k) { return upperAscii(k) == key; });
    if (key == "TITLE" || (isOption && section->options)) {
      const auto [it, isNew] = section->keysSeen.emplace(key, number);
      if (!isNew) {
        report(number, line,
               "line " + std::to_string(it->second) + " sets this key already, and the first counts");
        return;
      }
      const bool integer = std::any_of(std::begin(kIntegerKeys), std::end(kIntegerKeys),
                                       [&](const char* k) { return key == k; });
      long long value = 0;
      if (integer && !parseIniInteger(trimmed(line.substr(eq + 1)), value)) {
        report(number, line, "the value is no integer, so the default is used");
        return;
      }
      for (const IntegerRange& range : kRanges)
        if (key == range.key && (value < range.low || value > range.high)) {
          report(number, line,
                 "the value is not from " + std::to_string(range.low) + " to " +
                     std::to_string(range.high) + ", so the default " +
                     std::to_string(range.fallback) + " is used");
          return;
        }
      if (key == "SCALE" && !parseScale(trimmed(line.substr(eq + 1)))) {
        report(number, line, "the value is neither auto nor a number from 0.25 to 8, so auto is used");
        return;
      }
      section->used = true;
      return;
    }
    if (isOption) {
      report(number, line, "options are read from [Options] only", "[Options]");
      return;
    }
    report(number, line, key.empty() ? "it has no key" : "the key is not known",
           suggestKey(key, section->options));
  };

  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    handle(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) handle(text.substr(start));
  endSection();
  return out;
}

std::vector<UnusedLine> lintConfigFile(const std::string& path) {
  const std::optional<std::string> text = readConfigText(path);
  if (!text) throw ConfigError("The configuration file \"" + path + "\" does not exist.");
  return findUnusedLines(*text);
}

std::string describeUnusedLine(const UnusedLine& line) {
  // Long lines are cut, and control characters shown as spaces, so that one
  // line stays one line.
  constexpr std::size_t kShown = 120;
  std::string text = line.text.substr(0, kShown);
  if (line.text.size() > kShown) text += "...";
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  std::string out = std::to_string(line.number) + ": " + text + " - " + line.reason;
  if (!line.suggestion.empty()) out += "; did you mean " + line.suggestion + "?";
  return out;
}
