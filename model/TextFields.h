// Text helpers shared by the whole core: fields cut at delimiter characters,
// ASCII case and white space, decoding of file and reply bytes, line splitting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Fields: every delimiter character ends one field and starts the next; runs
// are not merged. Fields count from 1. Delimiters are single bytes.
int fieldCount(std::string_view text, std::string_view delimiters);
std::string extractField(int n, std::string_view text, std::string_view delimiters);
// The same field as a view into text (empty when there is none).
std::string_view fieldView(int n, std::string_view text, std::string_view delimiters);

// Calls f(field) for every field in order: one walk over the text, however
// many fields it holds, byte by byte, since fields are short (port lists)
// and a search call per field costs more.
template <class F>
void forEachField(std::string_view text, char delimiter, F&& f) {
  if (text.empty()) return;
  const char* const end = text.data() + text.size();
  for (const char* start = text.data();;) {
    const char* stop = start;
    while (stop != end && *stop != delimiter) ++stop;
    f(std::string_view(start, static_cast<std::size_t>(stop - start)));
    if (stop == end) return;
    start = stop + 1;
  }
}

// ASCII upper case; other bytes are kept.
std::string upperAscii(std::string_view s);
// Whether s begins with / holds `upper` (ASCII upper case) without regard to
// ASCII case: the tests of upperAscii(s) without the copy.
bool startsWithNoCase(std::string_view s, std::string_view upper);
bool containsNoCase(std::string_view s, std::string_view upper);
// Leading and trailing white space (space, tab, CR, LF, VT, FF) removed.
std::string trim(std::string_view s);

// Decodes bytes into UTF-8 text: a byte-order mark selects UTF-8, UTF-16 LE or
// UTF-16 BE (and is dropped); text without one is taken as UTF-8.
std::string decodeText(std::string_view bytes);
// Cuts text into lines at CR LF, CR or LF. A final line break ends the last
// line; it does not start an empty one.
std::vector<std::string> splitLines(std::string_view text);

// The URL with the password of its user information shown as "***"
// ("http://user:***@host/path"), for every text a person or a report sees;
// the request itself still uses the URL as written. Anything that is no URL
// with a password comes back unchanged.
std::string redactUrl(std::string_view url);
