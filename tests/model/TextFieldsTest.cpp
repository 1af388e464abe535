#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/TextFields.h"

struct FieldCase {
  const char* text;
  const char* delims;
  int count;
  int n;
  const char* field;
};

TEST(Fields, CountAndExtract) {
  const FieldCase cases[] = {
      {"25,110,143", ",", 3, 2, "110"},
      {"80,443", ",", 2, 1, "80"},
      {"80,,443", ",", 3, 2, ""},
      {"80,,443", ",", 3, 3, "443"},
      {",80", ",", 2, 1, ""},
      {"80,", ",", 2, 2, ""},
      {"", ",", 0, 1, ""},
      {"=value", "=", 2, 1, ""},
      {"=value", "=", 2, 2, "value"},
      {"a,b", ",", 2, 4, ""},
      {"a,b", ",", 2, 0, ""},
      {"a,b", ",", 2, -1, ""},
      {"k=v=w", "=", 3, 2, "v"},
      {"a;b:c", ";:", 3, 3, "c"},
      {"h\xC3\xA9llo,x", ",", 2, 1, "h\xC3\xA9llo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " field " + std::to_string(c.n));
    EXPECT_EQ(fieldCount(c.text, c.delims), c.count);
    EXPECT_EQ(extractField(c.n, c.text, c.delims), c.field);
  }
}

TEST(Text, DecodeByByteOrderMark) {
  EXPECT_EQ(decodeText("\xEF\xBB\xBF"
                       "a\xC3\xA9"),
            "a\xC3\xA9");
  EXPECT_EQ(decodeText(std::string("\xFF\xFE"
                                   "a\0\xE9\0",
                                   6)),
            "a\xC3\xA9");
  EXPECT_EQ(decodeText(std::string("\xFE\xFF\0a\0\xE9", 6)), "a\xC3\xA9");
  // A surrogate pair (U+1F600) and a lone surrogate.
  EXPECT_EQ(decodeText(std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)), "\xF0\x9F\x98\x80");
  EXPECT_EQ(decodeText(std::string("\xFF\xFE\x3D\xD8", 4)), "\xEF\xBF\xBD");
  EXPECT_EQ(decodeText("plain"), "plain");
}

TEST(Text, SplitLinesAtEveryKindOfBreak) {
  EXPECT_EQ(splitLines("a\r\nb\rc\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(splitLines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(splitLines(""), std::vector<std::string>{});
  EXPECT_EQ(splitLines("  x  "), std::vector<std::string>{"  x  "});
}

TEST(Fields, RedactUrlHidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://monitor:S3cretPw@host/alive", "http://monitor:***@host/alive"},
      {"Https://u:p@h:8080?x=1", "Https://u:***@h:8080?x=1"},
      {"http://u:p@ss@h/", "http://u:***@h/"},  // the host follows the last "@"
      {"proxy:http://u:pw@h/", "proxy:http://u:***@h/"},
      {"http://user@host/", "http://user@host/"},  // no password
      {"http://u:@host/", "http://u:@host/"},
      {"http://host/a:b@c", "http://host/a:b@c"},  // "@" in the path is no user information
      {"mailhost", "mailhost"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redactUrl(url), shown) << url;
}
