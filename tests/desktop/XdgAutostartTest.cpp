// The program's own XDG autostart entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/PlatformPaths.h"
#include "desktop/XdgAutostart.h"
#include "tests/support/TestSupport.h"

TEST(Autostart, SetCheckRemove) {
  vxtest::TempDir dir;
  vxtest::ScopedEnv env("XDG_CONFIG_HOME", dir.path());
  EXPECT_FALSE(isAutostartEnabled("Vexilor"));
  enableAutostart("Vexilor");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/autostart/Vexilor.desktop"));
  EXPECT_TRUE(isAutostartEnabled("Vexilor"));
  disableAutostart("Vexilor");
  EXPECT_FALSE(isAutostartEnabled("Vexilor"));
  disableAutostart("Vexilor");  // nothing there: no error
}

TEST(Autostart, OtherProgramOrHiddenEntryIsNotSet) {
  vxtest::TempDir dir;
  vxtest::ScopedEnv env("XDG_CONFIG_HOME", dir.path());
  const std::string self = selfExePath();
  dir.write("autostart/Vexilor.desktop",
            "[Desktop Entry]\nType=Application\nExec=\"/usr/bin/other\"\n");
  EXPECT_FALSE(isAutostartEnabled("Vexilor"));
  dir.write("autostart/Vexilor.desktop",
            "[Desktop Entry]\nExec=" + quoteExecValue(self) + "\nHidden=true\n");
  EXPECT_FALSE(isAutostartEnabled("Vexilor"));
  dir.write("autostart/Vexilor.desktop",
            "[Desktop Entry]\nExec=" + quoteExecValue(self) + " --x\n");
  EXPECT_FALSE(isAutostartEnabled("Vexilor"));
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
