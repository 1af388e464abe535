/*
 * Parses the ";key=value" probe settings of item lines and splits them off URLs and targets.
 * parseItemSettings cuts the fields at ';', checks each key with isSettingKey, reads retries with
 * parseIniInteger and durations with parseSettingDuration, and stops at the first bad field,
 * recording it in error and field. splitSourceSettings finds where trailing settings begin in a
 * URL that may hold ';' itself, and fieldsAfterTarget gives the text after an item line's second
 * ';'.
 */
#include "config/ItemSettings.h"

#include "config/IniDocument.h"
#include "model/TextFields.h"

namespace {
constexpr std::string_view kBlank = " \t";

// Only spaces and tabs are trimmed, not line breaks.
std::string_view trimBlank(std::string_view s) {
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// The key of a "key=value" field, upper-cased and trimmed; "" without "=".
std::string keyOf(std::string_view field) {
  const auto eq = field.find('=');
  return eq == std::string_view::npos ? std::string() : upperAscii(trimBlank(field.substr(0, eq)));
}

bool isSettingKey(const std::string& key) {
  return key == "TIMEOUT" || key == "RETRIES" || key == "EVERY";
}
}  // namespace

std::optional<long long> parseSettingDuration(std::string_view text) {
  std::size_t i = 0;
  long long value = 0;
  constexpr long long kTooLarge = kMaxItemEveryMs + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value >= kTooLarge ? kTooLarge : value * 10 + (text[i] - '0');
  // Without a leading digit there is no duration: "", "s", " 5" and "-5" all fail.
  if (i == 0) return std::nullopt;
  const std::string unit = upperAscii(text.substr(i));
  long long factor = 0;
  // The unit must follow the digits directly: "5 s" leaves " S" and fails.
  if (unit.empty() || unit == "MS")
    factor = 1;
  else if (unit == "S")
    factor = 1000;
  else if (unit == "M")
    factor = 60 * 1000;
  else if (unit == "H")
    factor = 60 * 60 * 1000;
  else
    return std::nullopt;
  // Comparing with kTooLarge / factor + 1 keeps the multiply from overflowing: with h, kTooLarge
  // is 86400001 and the bound is 25, so "24h" gives 86400000 and "25h" gives kTooLarge.
  return value >= kTooLarge / factor + 1 ? kTooLarge : value * factor;
}

ItemSettings parseItemSettings(std::string_view fields, bool page, std::string_view after) {
  ItemSettings out;
  auto fail = [&](std::string_view field, const std::string& why) {
    out.field = std::string(field);
    out.error = "The setting \"" + out.field + "\" after the " + std::string(after) + " " + why;
    return out;
  };
  std::size_t start = 0;
  // Using <= lets a final field after the last ';' be read; setting start to size + 1 ends the
  // loop after the field that has no ';'.
  while (start <= fields.size()) {
    const std::size_t end = fields.find(';', start);
    const std::string_view raw =
        fields.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::string_view field = trimBlank(raw);
    start = end == std::string_view::npos ? fields.size() + 1 : end + 1;
    if (field.empty()) continue;
    const std::string key = keyOf(field);
    // For a field without '=', npos + 1 wraps to 0 and value is the whole field, but such a field
    // has key "" and fails below as unknown.
    const std::string_view value = trimBlank(field.substr(field.find('=') + 1));
    // Only page lines know contains=; on other lines it is an unknown key.
    if (page && key == "CONTAINS") {
      // The text is everything after "contains=", to the end of the line.
      const std::size_t at =
          static_cast<std::size_t>(raw.data() - fields.data()) + raw.find('=') + 1;
      out.hasContains = true;
      out.contains = std::string(fields.substr(at));
      break;
    }
    if (!isSettingKey(key)) {
      out.unknownKey = true;
      return fail(field, page ? "is not known; known are timeout=, retries=, every= and "
                                "contains= (the last one)."
                              : "is not known; known are timeout=, retries= and every=.");
    }
    // The defaults double as not-given marks: a timeout is never stored as 0, and retries and
    // every are never stored as negative, so a repeat is caught even after every=0.
    if ((key == "TIMEOUT" && out.timeoutMs != 0) || (key == "RETRIES" && out.retries >= 0) ||
        (key == "EVERY" && out.everyMs >= 0)) {
      const char* name = key == "TIMEOUT" ? "timeout=" : key == "RETRIES" ? "retries=" : "every=";
      return fail(field, "gives " + std::string(name) + " a second time; give each setting once.");
    }
    if (key == "RETRIES") {
      long long n = 0;
      // retries= takes whatever parseIniInteger takes, so "$A" means 10.
      if (!parseIniInteger(value, n))
        return fail(field, "is no whole number; write a number of tries from 0 to " +
                               std::to_string(kMaxItemRetries) + ".");
      if (n < 0 || n > kMaxItemRetries)
        return fail(field, "is out of range: from 0 to " + std::to_string(kMaxItemRetries) +
                               " tries again.");
      out.retries = static_cast<int>(n);
      continue;
    }
    const std::optional<long long> ms = parseSettingDuration(value);
    if (!ms)
      return fail(field,
                  "is no duration: write digits with ms, s, m or h (none: ms), such as 500, 3s "
                  "or 1m.");
    if (key == "TIMEOUT") {
      if (*ms <= 0 || *ms > kMaxItemTimeoutMs)
        return fail(field, "is out of range: a time-out is more than 0 and at most 10 min.");
      out.timeoutMs = static_cast<int>(*ms);
    } else {
      if (*ms > kMaxItemEveryMs)
        return fail(field, "is out of range: an interval is from 0 to 24 h.");
      out.everyMs = static_cast<int>(*ms);
    }
  }
  return out;
}

std::string_view splitSourceSettings(std::string_view value, std::string_view* settings) {
  // Walk back over the trailing fields, empty ones and known settings; the
  // URL ends before the leftmost known setting so found.
  std::size_t urlEnd = value.size();
  for (std::size_t end = value.size(); end > 0;) {
    const std::size_t semicolon = value.rfind(';', end - 1);
    if (semicolon == std::string_view::npos) break;
    const std::string_view field = trimBlank(value.substr(semicolon + 1, end - semicolon - 1));
    if (!field.empty() && !isSettingKey(keyOf(field))) break;
    if (!field.empty()) urlEnd = semicolon;
    end = semicolon;
  }
  *settings = urlEnd < value.size() ? value.substr(urlEnd + 1) : std::string_view();
  return value.substr(0, urlEnd);
}

std::string_view fieldsAfterTarget(std::string_view value) {
  const std::size_t first = value.find(';');
  if (first == std::string_view::npos) return {};
  const std::size_t second = value.find(';', first + 1);
  return second == std::string_view::npos ? std::string_view() : value.substr(second + 1);
}
