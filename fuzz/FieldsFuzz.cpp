// The text helpers on arbitrary bytes, each checked against the others.
// Input: the low two bits of the first byte give a number k of delimiter
// bytes (0-3), the next k bytes are the delimiters, the rest is the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/TextFields.h"
#include "fuzz/FuzzCheck.h"

namespace {
constexpr auto npos = std::string_view::npos;
constexpr std::string_view kSpace = " \t\r\n\v\f";
// Fields compared one by one with extractField (which walks from the start
// every time): the first ones and the last.
constexpr int kFieldsCompared = 64;

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

void checkFields(std::string_view text, std::string_view delims) {
  const int count = fieldCount(text, delims);
  FUZZ_CHECK(text.empty() ? count == 0 : count >= 1);
  FUZZ_CHECK(extractField(0, text, delims).empty());
  FUZZ_CHECK(extractField(-1, text, delims).empty());
  FUZZ_CHECK(extractField(count + 1, text, delims).empty());

  // The first fields lie end to end in the text, one delimiter between two.
  std::size_t at = 0;
  for (int n = 1; n <= count && n <= kFieldsCompared; ++n) {
    const std::string field = extractField(n, text, delims);
    FUZZ_CHECK(field.find_first_of(delims) == npos);
    FUZZ_CHECK(text.substr(at, field.size()) == field);
    at += field.size();
    if (n < count) {
      FUZZ_CHECK(at < text.size() && delims.find(text[at]) != npos);
      ++at;
    } else {
      FUZZ_CHECK(at == text.size());
    }
  }

  if (delims.size() == 1) {
    // forEachField visits as many fields as fieldCount counts, the same ones
    // as extractField, and they join into the text again.
    const char d = delims[0];
    std::vector<std::string_view> fields;
    forEachField(text, d, [&](std::string_view f) { fields.push_back(f); });
    FUZZ_CHECK(fields.size() == static_cast<std::size_t>(count));
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) joined += d;
      joined += fields[i];
      const int n = static_cast<int>(i) + 1;
      if (n <= kFieldsCompared || n == count)
        FUZZ_CHECK(extractField(n, text, delims) == fields[i]);
    }
    FUZZ_CHECK(joined == text);
  } else if (!text.empty()) {
    // Each delimiter adds its own fields to the count.
    int sum = 1;
    for (std::size_t i = 0; i < delims.size(); ++i)
      if (delims.find(delims[i]) == i) sum += fieldCount(text, delims.substr(i, 1)) - 1;
    FUZZ_CHECK(sum == count);
  }
}

void checkUpperAscii(std::string_view s) {
  const std::string up = upperAscii(s);
  FUZZ_CHECK(up.size() == s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    FUZZ_CHECK(!(up[i] >= 'a' && up[i] <= 'z'));
    FUZZ_CHECK(up[i] == s[i] || (s[i] >= 'a' && s[i] <= 'z' && up[i] == s[i] - 'a' + 'A'));
  }
  FUZZ_CHECK(upperAscii(up) == up);
}

void checkTrim(std::string_view s) {
  const std::string t = trim(s);
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == npos) {
    FUZZ_CHECK(t.empty());
    return;
  }
  FUZZ_CHECK(!t.empty() && s.substr(first, t.size()) == t);
  FUZZ_CHECK(kSpace.find(t.back()) == npos);
  FUZZ_CHECK(s.find_first_not_of(kSpace, first + t.size()) == npos);
  FUZZ_CHECK(trim(t) == t);
}

// Decodes one UTF-8 sequence at s[i]; false when there is none (malformed,
// overlong, a surrogate or beyond U+10FFFF).
bool nextCodePoint(std::string_view s, std::size_t& i, std::uint32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  int extra;
  if (c < 0x80) {
    cp = c, extra = 0;
  } else if ((c & 0xE0) == 0xC0) {
    cp = c & 0x1F, extra = 1;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F, extra = 2;
  } else if ((c & 0xF8) == 0xF0) {
    cp = c & 0x07, extra = 3;
  } else {
    return false;
  }
  if (i + static_cast<std::size_t>(extra) >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
  i += static_cast<std::size_t>(extra) + 1;
  return true;
}

// The UTF-16 units of valid UTF-8 text, as bytes in the given order.
std::string toUtf16(std::string_view utf8, bool bigEndian) {
  std::string out;
  const auto unit = [&](std::uint32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  };
  std::size_t i = 0;
  std::uint32_t cp = 0;
  while (i < utf8.size() && nextCodePoint(utf8, i, cp)) {
    if (cp < 0x10000) {
      unit(cp);
    } else {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

void checkDecodeText(std::string_view bytes) {
  const std::string text = decodeText(bytes);
  const bool le = bytes.substr(0, 2) == "\xFF\xFE", be = bytes.substr(0, 2) == "\xFE\xFF";
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    FUZZ_CHECK(text == bytes.substr(3));
  } else if (le || be) {
    // Valid UTF-8 whatever the units; without replaced lone surrogates it
    // encodes back to the same units (an odd last byte is dropped).
    std::size_t i = 0;
    std::uint32_t cp = 0;
    while (i < text.size()) FUZZ_CHECK(nextCodePoint(text, i, cp));
    const std::string_view units = bytes.substr(2, (bytes.size() - 2) & ~std::size_t{1});
    if (text.find("\xEF\xBF\xBD") == npos) FUZZ_CHECK(toUtf16(text, be) == units);
  } else {
    FUZZ_CHECK(text == bytes);
  }
}

void checkSplitLines(std::string_view text) {
  const std::vector<std::string> lines = splitLines(text);
  // Every break, CR LF counted once, ends a line; the lines hold everything else.
  std::string expected;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    expected += isLineBreak(text[i]) ? '\n' : text[i];
  }
  if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(lines[i].find_first_of("\r\n") == npos);
    if (i) joined += '\n';
    joined += lines[i];
  }
  FUZZ_CHECK(joined == expected);
  FUZZ_CHECK(lines.empty() == text.empty());

  // Without CR, the lines are the fields at LF, less the empty one after a final break.
  if (text.find('\r') == npos) {
    std::vector<std::string_view> fields;
    forEachField(text, '\n', [&](std::string_view f) { fields.push_back(f); });
    if (!text.empty() && text.back() == '\n') fields.pop_back();
    FUZZ_CHECK(fields.size() == lines.size());
    for (std::size_t i = 0; i < fields.size(); ++i) FUZZ_CHECK(fields[i] == lines[i]);
  }
}

// A URL's password hidden: only the text between the user name's ":" and
// the host's "@" changes, to "***", and hiding twice changes nothing more.
void checkRedactUrl(std::string_view text) {
  const std::string shown = redactUrl(text);
  FUZZ_CHECK(redactUrl(shown) == shown);
  if (shown == text) return;
  bool found = false;
  for (std::size_t i = shown.find("***"); i != std::string::npos && !found;
       i = shown.find("***", i + 1)) {
    const std::string_view rest = std::string_view(shown).substr(i + 3);
    found = i > 0 && shown[i - 1] == ':' && shown.compare(0, i, text.substr(0, i)) == 0 &&
            !rest.empty() && rest[0] == '@' && text.size() >= i + rest.size() &&
            text.substr(text.size() - rest.size()) == rest;
  }
  FUZZ_CHECK(found);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.empty()) return 0;
  const std::size_t k = static_cast<unsigned char>(bytes[0]) & 3u;
  const std::string_view delims = bytes.substr(1, k);
  const std::string_view text = bytes.substr(std::min(bytes.size(), 1 + k));

  checkFields(text, delims);
  checkUpperAscii(text);
  checkTrim(text);
  checkDecodeText(text);
  checkSplitLines(text);
  checkSplitLines(decodeText(text));
  checkRedactUrl(text);
  return 0;
}
