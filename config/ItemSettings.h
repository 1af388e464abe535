// The probe settings an item line may carry after its target, as
// ";key=value" fields: timeout=, retries= and every= (and contains= on page
// lines, which takes the rest of the line). The loader applies them, the
// lint names the lines whose settings cannot be used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Limits of the settings, in ms or tries.
inline constexpr long long kMaxItemTimeoutMs = 10LL * 60 * 1000;     // 10 min
inline constexpr long long kMaxItemEveryMs = 24LL * 60 * 60 * 1000;  // 24 h
inline constexpr int kMaxItemRetries = 10;

// A duration: digits with an optional unit ms, s, m or h (none: ms), in ms.
// Nothing when the text is none; a value too large for any limit comes back
// as kMaxItemEveryMs + 1 rather than wrapping.
std::optional<long long> parseSettingDuration(std::string_view text);

// The settings of one item line as read.
struct ItemSettings {
  int timeoutMs = 0;  // 0: not given
  int retries = -1;   // -1: not given
  int everyMs = -1;   // -1: not given
  // Page lines: contains= was given, and its text (the rest of the line).
  bool hasContains = false;
  std::string contains;
  // Why the settings cannot be used, as a sentence; "" when they can. The
  // item is then shown down and never probed.
  std::string error;
  // The field at fault as written (trimmed), and whether its key is not known
  // at all (the lint then looks for the key probably meant).
  std::string field;
  bool unknownKey = false;
};

// Reads the fields after an item's target (the text after the ";" that ends
// it). Fields are "key=value" with keys in any case; empty fields are
// skipped. With `page`, a contains= field ends them: the rest of the text,
// ";" and "=" included, is the text to look for. `after` names what the
// fields follow in messages ("target", "URL").
ItemSettings parseItemSettings(std::string_view fields, bool page, std::string_view after);

// An import-status value is one URL, which may hold ";" itself: only the
// trailing ";key=value" fields whose key is timeout, retries or every are
// settings. Returns the URL part; *settings gets the fields after it
// (empty when there are none).
std::string_view splitSourceSettings(std::string_view value, std::string_view* settings);

// The text after an item line's target: after the second ";" of its value,
// or "" when it has fewer.
std::string_view fieldsAfterTarget(std::string_view value);
