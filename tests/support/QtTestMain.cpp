// main() of every window test: one QApplication for the whole run, on the
// offscreen platform unless the environment chose another (Xvfb runs).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <system_error>

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The windows keep a history: in a folder of this run's own, never the
  // user's, and not shared with tests running beside this one.
  char state[] = "/tmp/vexilor-test-state-XXXXXX";
  if (mkdtemp(state)) setenv("XDG_STATE_HOME", state, 1);
  int status = 0;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    status = RUN_ALL_TESTS();
  }
  std::error_code ignored;
  std::filesystem::remove_all(state, ignored);
  return status;
}
