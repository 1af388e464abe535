// The history's arithmetic without a database: uptime over a window, samples
// thinned for a chart, and where the history file lives.
#include <gtest/gtest.h>

#include "store/HistoryReader.h"
#include "platform/PlatformPaths.h"
#include "tests/support/TestSupport.h"

namespace {
using S = ItemState;
constexpr HistoryTime kH = 3600000;  // an hour in ms

TEST(HistoryUptime, ShareOfTheWindowUpFromTheChanges) {
  struct Case {
    const char* what;
    std::optional<ItemState> atFrom;
    std::vector<std::pair<HistoryTime, ItemState>> changes;
    HistoryTime knownUntil;
    HistoryTime up, down, unknown;  // hours of the window [0, 24h)
  } cases[] = {
      {"nothing recorded: all unknown, not up", std::nullopt, {}, 24 * kH, 0, 0, 24},
      {"up before the window and since", S::Up, {}, 24 * kH, 24, 0, 0},
      {"down half-way", S::Up, {{12 * kH, S::Down}}, 24 * kH, 12, 12, 0},
      {"first seen after the start", std::nullopt, {{6 * kH, S::Up}}, 24 * kH, 18, 0, 6},
      {"unknown in between is not up",
       S::Up,
       {{4 * kH, S::Unknown}, {6 * kH, S::Up}, {20 * kH, S::Down}},
       24 * kH,
       18,
       4,
       2},
      {"nothing known after the record ends", S::Up, {{10 * kH, S::Down}}, 16 * kH, 10, 6, 8},
      {"the record ended before the window", S::Up, {}, -kH, 0, 0, 24},
      {"a change at the start sets the state", S::Down, {{0, S::Up}}, 24 * kH, 24, 0, 0},
      {"changes after the window do not count", S::Up, {{30 * kH, S::Down}}, 24 * kH, 24, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HistoryUptime u = computeUptime(c.atFrom, c.changes, 0, 24 * kH, c.knownUntil);
    EXPECT_EQ(u.upMs, c.up * kH);
    EXPECT_EQ(u.downMs, c.down * kH);
    EXPECT_EQ(u.unknownMs, c.unknown * kH);
    EXPECT_EQ(u.windowMs, 24 * kH);
    EXPECT_DOUBLE_EQ(*u.percent(), 100.0 * static_cast<double>(c.up) / 24.0);
  }
  EXPECT_FALSE(computeUptime(S::Up, {}, 5, 5, 10).percent().has_value());  // an empty window
}

HistorySamplePoint minute(HistoryTime m, std::int64_t count, std::int64_t missing,
                          std::optional<double> low, std::optional<double> high,
                          std::optional<double> average) {
  return {m * 60000, (m + 1) * 60000, count, missing, low, high, average};
}

// Merging keeps every sample counted and the average weighted by samples
// with a time; spans are whole minutes of equal length from the window start.
TEST(HistorySamples, ThinningMergesMinutesIntoEqualSpans) {
  const std::vector<HistorySamplePoint> minutes{
      minute(0, 60, 0, 10, 30, 20.0),
      minute(1, 60, 30, 40, 40, 40.0),
      minute(2, 60, 60, std::nullopt, std::nullopt, std::nullopt),
      minute(5, 10, 0, 1, 5, 2.0),
  };
  const auto thin = thinSamples(minutes, 0, 6 * 60000, 3);  // 2 minutes per point
  ASSERT_EQ(thin.size(), 3u);
  EXPECT_EQ(thin[0].from, 0);
  EXPECT_EQ(thin[0].to, 2 * 60000);
  EXPECT_EQ(thin[0].count, 120);
  EXPECT_EQ(thin[0].missing, 30);
  EXPECT_EQ(thin[0].lowMs, 10.0);
  EXPECT_EQ(thin[0].highMs, 40.0);
  EXPECT_DOUBLE_EQ(*thin[0].averageMs, (60 * 20.0 + 30 * 40.0) / 90);
  EXPECT_EQ(thin[1].from, 2 * 60000);
  EXPECT_EQ(thin[1].count, 60);
  EXPECT_FALSE(thin[1].averageMs.has_value());  // samples, none with a time
  EXPECT_EQ(thin[2].from, 4 * 60000);
  EXPECT_EQ(thin[2].count, 10);
  // Few enough points come back as they are; a window not starting on a
  // minute still gives at most maxPoints spans.
  EXPECT_EQ(thinSamples(minutes, 0, 6 * 60000, 4).size(), 4u);
  EXPECT_LE(thinSamples(minutes, 30000, 6 * 60000, 2).size(), 2u);
}

TEST(HistoryFile, StateHomeOnlyWhenSetAndAbsolute) {
  const vxtest::ScopedEnv home("HOME", "/home/someone");
  {
    const vxtest::ScopedEnv state("XDG_STATE_HOME", "/var/state");
    EXPECT_EQ(historyFilePath(), "/var/state/vexilor/history.sqlite");
  }
  {
    const vxtest::ScopedEnv state("XDG_STATE_HOME", "relative/state");
    EXPECT_EQ(historyFilePath(), "/home/someone/.local/state/vexilor/history.sqlite");
  }
  {
    const vxtest::ScopedEnv state("XDG_STATE_HOME", "");
    EXPECT_EQ(xdgStateHome(), "/home/someone/.local/state/");
  }
}
}  // namespace
