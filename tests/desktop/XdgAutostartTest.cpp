// The program's own XDG autostart entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/PlatformPaths.h"
#include "desktop/XdgAutostart.h"
#include "tests/support/TestSupport.h"

TEST(Autostart, SetCheckRemove) {
  vxtest::TempDir dir;
  vxtest::ScopedEnv env("XDG_CONFIG_HOME", dir.path());
  const auto self = selfCommand("");
  const auto wall = selfCommand("/etc/vexilor/wall.ini");
  EXPECT_EQ(self, std::vector<std::string>{selfExePath()});
  EXPECT_EQ(wall, (std::vector<std::string>{selfExePath(), "--config", "/etc/vexilor/wall.ini"}));
  EXPECT_FALSE(isAutostartEnabled("Vexilor", self));
  enableAutostart("Vexilor", wall);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/autostart/Vexilor.desktop"));
  EXPECT_TRUE(isAutostartEnabled("Vexilor", wall));
  EXPECT_FALSE(isAutostartEnabled("Vexilor", self)) << "an entry for another file";
  disableAutostart("Vexilor");
  EXPECT_FALSE(isAutostartEnabled("Vexilor", wall));
  disableAutostart("Vexilor");  // nothing there: no error
}

TEST(Autostart, OtherProgramOrHiddenEntryIsNotSet) {
  vxtest::TempDir dir;
  vxtest::ScopedEnv env("XDG_CONFIG_HOME", dir.path());
  const std::string self = selfExePath();
  const std::vector<std::string> command{self};
  dir.write("autostart/Vexilor.desktop",
            "[Desktop Entry]\nType=Application\nExec=\"/usr/bin/other\"\n");
  EXPECT_FALSE(isAutostartEnabled("Vexilor", command));
  dir.write("autostart/Vexilor.desktop",
            "[Desktop Entry]\nExec=" + quoteExecValue(self) + "\nHidden=true\n");
  EXPECT_FALSE(isAutostartEnabled("Vexilor", command));
  dir.write("autostart/Vexilor.desktop",
            "[Desktop Entry]\nExec=" + quoteExecValue(self) + " --x\n");
  EXPECT_FALSE(isAutostartEnabled("Vexilor", command));
}

TEST(Autostart, ExecQuotingRoundTrips) {
  for (std::string p :
       {"/opt/Vexilor/bin/Vexilor", "/home/a b/Vexilor", "/x/$HOME/`id`/\"q\"\\", "/x/100%/v"}) {
    std::string back;
    SCOPED_TRACE(p);
    ASSERT_TRUE(unquoteExecValue(quoteExecValue(p), back));
    EXPECT_EQ(back, p);
  }
  EXPECT_EQ(quoteExecValue("/a b/$x"), "\"/a b/\\\\$x\"");
}

TEST(Autostart, CommandLinesRoundTrip) {
  const std::vector<std::vector<std::string>> commands = {
      {"/usr/bin/Vexilor"},
      {"/usr/bin/Vexilor", "--config", "/srv/walls/hall east.ini"},
      {"/opt/a b/Vexilor", "--config", "/x/$HOME/`id`/\"q\"\\ 100%.ini"},
  };
  for (const auto& c : commands) {
    std::vector<std::string> back;
    ASSERT_TRUE(parseExecLine(execLine(c), back));
    EXPECT_EQ(back, c);
  }
  std::vector<std::string> back;
  // Plain words and quoted ones, as other programs write them.
  ASSERT_TRUE(parseExecLine("Vexilor  --config \"/a b.ini\"", back));
  EXPECT_EQ(back, (std::vector<std::string>{"Vexilor", "--config", "/a b.ini"}));
  EXPECT_FALSE(parseExecLine("Vexilor \"/open", back));
}
