// The picture of the board that vexilor-check writes with --png.
#pragma once

#include <optional>
#include <string>

#include "render/UnitRender.h"

struct TBoardPngOptions {
  std::string File;  // empty: no picture
  TBoardLayout Layout = blDashboard;
  int Width = 0, Height = 0;  // 0: the layout's default size
};

// "dashboard", "sidebar" or "dock".
std::optional<TBoardLayout> ParseBoardLayout(const std::string& text);
// "WxH", both whole numbers from 1 to kMaxBoardPngSide.
bool ParseBoardSize(const std::string& text, int& width, int& height);
inline constexpr int kMaxBoardPngSide = 8192;

// Draws ServiceList as the layout's window shows it and saves it as PNG.
// Returns an error message, or an empty text on success.
std::string WriteBoardPng(const TBoardPngOptions& opt);
