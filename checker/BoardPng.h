// The picture of the board that vexilor-check writes with --png.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/ConfigLoader.h"
#include "render/BoardRenderer.h"

struct BoardPngOptions {
  std::string file;  // empty: no picture
  BoardLayout layout = BoardLayout::Dashboard;
  int width = 0, height = 0;  // 0: the layout's default size
};

// "dashboard", "sidebar" or "dock".
std::optional<BoardLayout> parseBoardLayout(const std::string& text);
// "WxH", both whole numbers from 1 to kMaxBoardPngSide.
bool parseBoardSize(const std::string& text, int& width, int& height);
inline constexpr int kMaxBoardPngSide = 8192;

// Draws the items as the layout's window shows them and saves it as PNG.
// Returns an error message, or an empty text on success.
// checked tells whether the items were probed (else the state bar is grey).
std::string writeBoardPng(const BoardPngOptions& opt, const Settings& settings,
                          const std::vector<WatchItem>& items, bool checked);
