// vexilor-check --png: the picture's size and colours per window, and the
// usage errors of its options. Runs the real tool with real files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/checker/ToolSupport.h"

using namespace vxtest;

namespace {

// Runs vexilor-check with these arguments.
ProgramRun runCheck(const std::vector<std::string>& args) {
  return runProgram(buildProgram("vexilor-check"), args);
}

// Splits a 0xRRGGBB value into channels: 0x400000 becomes red 64, green 0, blue 0.
QRgb qrgb(unsigned c) { return qRgb((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF); }

// A [Web] group with one Site item on portLine. width becomes the Width option, which the side-bar
// case uses as the picture width.
std::string config(const std::string& portLine, int width = 150) {
  return "[Options]\nWidth=" + std::to_string(width) + "\nTimeout=200\n[Web]\nTitle=Web\n" +
         "Server1=Site;" + portLine + "\n";
}

// With --passes 0 nothing is checked, so each run exits 3. The status bar at the left, bar pixels
// wide, is grey. The rest is black. The dock case has no bar, so only the black checks apply to
// it.
TEST(PngToolTest, PicturePerLayout) {
  TempDir dir;
  const std::string ini = dir.write("Vexilor.ini", config("127.0.0.1:80,443"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int width, height, bar;
  };
  const Case cases[] = {
      {"dashboard by default", {}, 1340, 930, 25},
      {"side bar at the configured width", {"--layout", "sidebar"}, 150, 930, 5},
      {"dock panel at a given size", {"--layout", "dock", "--size", "300x200"}, 300, 200, 0},
      {"dashboard at a given size", {"--layout", "dashboard", "--size", "640x480"}, 640, 480, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = dir.path() + "/board.png";
    // Removing the picture before each case keeps an earlier case's file from passing for this
    // one.
    std::remove(png.c_str());
    std::vector<std::string> args = {"--config", ini, "--passes", "0", "--png", png};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun r = runCheck(args);
    EXPECT_EQ(r.exitCode, 3) << r.err;  // nothing was checked
    QImage image(QString::fromStdString(png));
    ASSERT_FALSE(image.isNull()) << r.err;
    EXPECT_EQ(image.width(), c.width);
    EXPECT_EQ(image.height(), c.height);
    if (c.bar > 0) {  // grey: nothing was checked
      EXPECT_EQ(image.pixel(0, c.height / 2), qrgb(0x808080));
      EXPECT_EQ(image.pixel(c.bar - 1, c.height - 1), qrgb(0x808080));
    }
    EXPECT_EQ(image.pixel(c.bar, 0), qrgb(0x000000));
    EXPECT_EQ(image.pixel(c.width - 1, c.height - 1), qrgb(0x000000));
  }
}

// After the probes a refused port turns the bar red and the background dark red.
TEST(PngToolTest, DownItemTurnsThePictureRed) {
  TempDir dir;
  const ClosedPort closed;
  const std::string ini = dir.write("Vexilor.ini", config("127.0.0.1:" + closed.text()));
  const std::string png = dir.path() + "/board.png";
  const ProgramRun r = runCheck({"--config", ini, "--passes", "1", "--png", png});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  QImage image(QString::fromStdString(png));
  ASSERT_FALSE(image.isNull()) << r.err;
  // x = 10 lies inside the 25-pixel bar of the default 1340x930 dashboard, and (1339, 929) is its
  // bottom-right background corner.
  EXPECT_EQ(image.pixel(10, 500), qrgb(0xFF0000));
  EXPECT_EQ(image.pixel(1339, 929), qrgb(0x400000));
}

TEST(PngToolTest, BadPictureOptionsAreUsageErrors) {
  TempDir dir;
  const std::string ini = dir.write("Vexilor.ini", config("127.0.0.1:80"));
  const std::string png = dir.path() + "/board.png";
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--png", png, "--layout", "metro"}, "--layout"},
      {{"--png", png, "--layout"}, "--layout"},
      {{"--png", png, "--size", "0x100"}, "--size"},
      {{"--png", png, "--size", "100x"}, "--size"},
      {{"--png", png, "--size", "100X100"}, "--size"},
      {{"--png", png, "--size", "-5x100"}, "--size"},
      {{"--png", png, "--size", "100000x100"}, "--size"},
      {{"--size", "100x100"}, "need --png"},
      {{"--png"}, "--png"},
      {{"--png", dir.path() + "/no/such/folder/board.png"}, "/no/such/folder/board.png"},
  };
  // Each bad option exits 3, names itself in the message, and leaves no picture: QImage on a
  // missing file has width 0.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--config", ini, "--passes", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    const ProgramRun r = runCheck(args);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(QImage(QString::fromStdString(png)).width() > 0);
  }
}

// The picture replaces a regular file in one step (a temporary file, then a
// rename), and anything else in its place is refused and left alone.
TEST(PngToolTest, WrittenInOneStepAndOnlyOverARegularFile) {
  TempDir dir;
  const std::string ini = dir.write("Vexilor.ini", config("127.0.0.1:80"));
  // A second name of the old file keeps the old bytes: nothing was written in place.
  const std::string png = dir.write("board.png", "old picture");
  const std::string other = dir.path() + "/other-name.png";
  // A hard link shares the file's bytes. Writing in place would change what other-name.png reads,
  // while a rename only repoints board.png and leaves "old picture" under the other name.
  ASSERT_EQ(::link(png.c_str(), other.c_str()), 0);
  ProgramRun r = runCheck({"--config", ini, "--passes", "0", "--png", png});
  ASSERT_EQ(r.exitCode, 3) << r.err;  // nothing checked
  EXPECT_GT(QImage(QString::fromStdString(png)).width(), 0);
  std::FILE* f = std::fopen(other.c_str(), "rb");
  ASSERT_TRUE(f);
  char buf[32] = {};
  std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_STREQ(buf, "old picture");

  const std::string victim = dir.write("victim.txt", "keep me");
  const std::string link = dir.path() + "/link.png";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  const std::string fifo = dir.path() + "/fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A symlink, a FIFO and a directory are each refused with the same message naming the target.
  for (const std::string& target : {link, fifo, dir.path()}) {
    SCOPED_TRACE(target);
    r = runCheck({"--config", ini, "--passes", "0", "--png", target});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("\"" + target + "\": it is not a regular file"), std::string::npos)
        << r.err;
  }
  // The refused entries are still what they were, and the file behind the symlink still holds its
  // bytes.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  f = std::fopen(victim.c_str(), "rb");
  ASSERT_TRUE(f);
  std::fill(std::begin(buf), std::end(buf), '\0');
  std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_STREQ(buf, "keep me");
  // No temporary file stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

// A configured side-bar width that cannot be a picture width asks for --size.
TEST(PngToolTest, UnusableConfiguredWidth) {
  TempDir dir;
  // Width=0 cannot be a side-bar picture width, so the tool asks for --size. With --size 40x60 it
  // draws at that size and exits 3, since nothing was checked.
  const std::string ini = dir.write("Vexilor.ini", config("127.0.0.1:80", 0));
  const std::string png = dir.path() + "/board.png";
  ProgramRun r = runCheck({"--config", ini, "--passes", "0", "--png", png, "--layout", "sidebar"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("--size"), std::string::npos) << r.err;
  r = runCheck(
      {"--config", ini, "--passes", "0", "--png", png, "--layout", "sidebar", "--size", "40x60"});
  EXPECT_EQ(r.exitCode, 3) << r.err;  // not checked, but drawn
  EXPECT_FALSE(QImage(QString::fromStdString(png)).isNull());
  EXPECT_EQ(QImage(QString::fromStdString(png)).size(), QSize(40, 60));
}

}  // namespace
