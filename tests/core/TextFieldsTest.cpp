/*
 * Tests the text helpers, the abortable wait, version reading and the autostart entry. The DelayMs
 * tests set the shared DelayAbort flag before each call and check that the call leaves it cleared.
 * The autostart tests point XDG_CONFIG_HOME at a temporary folder through ScopedEnv, so entries
 * are written there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/UnitLibUtils.h"
#include "platform/XdgAutostart.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono;

// One table row: the text, the set of delimiter characters, the expected field count, a 1-based
// field index N and the field expected at N.
struct FieldCase {
  const char* Text;
  const char* Delims;
  int Count;
  int N;
  const char* Field;
};

TEST(Fields, CountAndExtract) {
  // Fields are 1-based. Index 0, a negative index or one past the count gives an empty string.
  // Empty text has 0 fields, but a delimiter at an edge or twice in a row makes empty fields:
  // "80,,443" has 3 fields and field 2 is "". Every character of Delims splits, so "a;b:c" has 3
  // fields.
  const FieldCase cases[] = {
      {"25,110,143", ",", 3, 2, "110"}, {"80,443", ",", 2, 1, "80"},
      {"80,,443", ",", 3, 2, ""},       {"80,,443", ",", 3, 3, "443"},
      {",80", ",", 2, 1, ""},           {"80,", ",", 2, 2, ""},
      {"", ",", 0, 1, ""},              {"=value", "=", 2, 1, ""},
      {"=value", "=", 2, 2, "value"},   {"a,b", ",", 2, 4, ""},
      {"a,b", ",", 2, 0, ""},           {"a,b", ",", 2, -1, ""},
      {"k=v=w", "=", 3, 2, "v"},        {"a;b:c", ";:", 3, 3, "c"},
      {"h\xC3\xA9llo,x", ",", 2, 1, "h\xC3\xA9llo"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share one test.
    SCOPED_TRACE(std::string(c.Text) + " field " + std::to_string(c.N));
    EXPECT_EQ(FieldCount(c.Text, c.Delims), c.Count);
    EXPECT_EQ(ExtractField(c.N, c.Text, c.Delims), c.Field);
  }
}

TEST(DelayMs, ReturnsAtOnceForZeroOrLess) {
  DelayAbort = true;  // cleared on return even when nothing was waited
  auto t0 = steady_clock::now();
  DelayMs(0);
  DelayMs(-5);
  EXPECT_LT(steady_clock::now() - t0, milliseconds(5));
  EXPECT_FALSE(DelayAbort.load());
}

TEST(DelayMs, AlreadySetAbortEndsAfterOneStepAndIsCleared) {
  DelayAbort = true;
  auto t0 = steady_clock::now();
  // The preset flag ends a 1000 ms wait well under 200 ms, so it is read before or during the
  // first wait step.
  DelayMs(1000);
  EXPECT_LT(steady_clock::now() - t0, milliseconds(200));
  EXPECT_FALSE(DelayAbort.load());
}

TEST(DelayMs, AbortFromAnotherThreadCutsTheWaitShort) {
  DelayAbort = false;
  // The jthread joins when it goes out of scope, so the setter has finished before the test ends.
  std::jthread setter([] {
    std::this_thread::sleep_for(milliseconds(300));
    DelayAbort = true;
  });
  auto t0 = steady_clock::now();
  DelayMs(5000);
  auto took = steady_clock::now() - t0;
  // The wait lasts until the flag is set at about 300 ms. It ends far below the 5000 ms asked for,
  // which shows the flag cut it short.
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, milliseconds(2000));
  EXPECT_FALSE(DelayAbort.load());
}

TEST(DelayMs, WaitsTheFullTime) {
  DelayAbort = false;
  auto t0 = steady_clock::now();
  DelayMs(30);
  EXPECT_GE(steady_clock::now() - t0, milliseconds(30));
}

TEST(Text, DecodeByByteOrderMark) {
  EXPECT_EQ(DecodeText("\xEF\xBB\xBF" "a\xC3\xA9"), "a\xC3\xA9");
  // FF FE marks UTF-16 little-endian and FE FF big-endian. Either way U+00E9 comes out as the
  // UTF-8 bytes C3 A9.
  EXPECT_EQ(DecodeText(std::string("\xFF\xFE" "a\0\xE9\0", 6)), "a\xC3\xA9");
  EXPECT_EQ(DecodeText(std::string("\xFE\xFF\0a\0\xE9", 6)), "a\xC3\xA9");
  // A surrogate pair (U+1F600) and a lone surrogate.
  EXPECT_EQ(DecodeText(std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)), "\xF0\x9F\x98\x80");
  // A high surrogate with no low half becomes U+FFFD, the replacement character.
  EXPECT_EQ(DecodeText(std::string("\xFF\xFE\x3D\xD8", 4)), "\xEF\xBF\xBD");
  EXPECT_EQ(DecodeText("plain"), "plain");
}

TEST(Text, SplitLinesAtEveryKindOfBreak) {
  EXPECT_EQ(SplitLines("a\r\nb\rc\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  // A break at the end adds no empty last line, but an empty line between two breaks is kept.
  EXPECT_EQ(SplitLines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitLines(""), std::vector<std::string>{});
  EXPECT_EQ(SplitLines("  x  "), std::vector<std::string>{"  x  "});
}

TEST(Version, ProgramWithTheNote) {
  EXPECT_EQ(GetVersionText(VEXILOR_CHECK_PATH), VEXILOR_VERSION_TEXT);
}

TEST(Version, FilesWithoutTheNoteGiveZero) {
  vxtest::TempDir dir;
  EXPECT_EQ(GetVersionText(NO_NOTE_PROGRAM_PATH), "0");
  EXPECT_EQ(GetVersionText(dir.write("text.txt", "hello")), "0");
  EXPECT_EQ(GetVersionText(dir.write("empty", "")), "0");
  // An ELF header that claims more than the file holds.
  std::string elf = "\x7f" "ELF\x02\x01\x01";
  // Pads the header to the 64 bytes of an ELF64 header, filling each field with 0xFF.
  elf.resize(64, '\xff');
  EXPECT_EQ(GetVersionText(dir.write("broken", elf)), "0");
  EXPECT_EQ(GetVersionText(dir.path() + "/missing"), "0");
  // A folder is not a program either, so it also gives "0".
  EXPECT_EQ(GetVersionText(dir.path()), "0");
}

TEST(Autostart, SetCheckRemove) {
  vxtest::TempDir dir;
  vxtest::ScopedEnv env("XDG_CONFIG_HOME", dir.path());
  EXPECT_FALSE(IsAutostart("Vexilor"));
  SetAutostart("Vexilor");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/autostart/Vexilor.desktop"));
  EXPECT_TRUE(IsAutostart("Vexilor"));
  RemoveAutostart("Vexilor");
  EXPECT_FALSE(IsAutostart("Vexilor"));
  RemoveAutostart("Vexilor");  // nothing there: no error
}

TEST(Autostart, OtherProgramOrHiddenEntryIsNotSet) {
  vxtest::TempDir dir;
  vxtest::ScopedEnv env("XDG_CONFIG_HOME", dir.path());
  const std::string self = GetProgramPath();
  // Each of the three entries below is rejected for its own reason: a different program in Exec,
  // Hidden=true, or an argument after the program.
  dir.write("autostart/Vexilor.desktop",
            "[Desktop Entry]\nType=Application\nExec=\"/usr/bin/other\"\n");
  EXPECT_FALSE(IsAutostart("Vexilor"));
  dir.write("autostart/Vexilor.desktop",
            "[Desktop Entry]\nExec=" + QuoteExecValue(self) + "\nHidden=true\n");
  EXPECT_FALSE(IsAutostart("Vexilor"));
  dir.write("autostart/Vexilor.desktop", "[Desktop Entry]\nExec=" + QuoteExecValue(self) + " --x\n");
  EXPECT_FALSE(IsAutostart("Vexilor"));
}

TEST(Autostart, ExecQuotingRoundTrips) {
  for (std::string p : {"/opt/Vexilor/bin/Vexilor", "/home/a b/Vexilor", "/x/$HOME/`id`/\"q\"\\",
                        "/x/100%/v"}) {
    std::string back;
    SCOPED_TRACE(p);
    ASSERT_TRUE(UnquoteExecValue(QuoteExecValue(p), back));
    EXPECT_EQ(back, p);
  }
  // Inside the quotes, $ takes a backslash. That backslash is then doubled by the entry's string
  // escaping, so "$x" is written as \\$x.
  EXPECT_EQ(QuoteExecValue("/a b/$x"), "\"/a b/\\\\$x\"");
}
