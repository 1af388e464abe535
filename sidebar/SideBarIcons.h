// The pictures of the side bar's buttons, drawn in code: white strokes on a
// transparent ground, sharp at device pixel ratios 1 and 2.
#pragma once

#include <QIcon>

enum class SideBarGlyph { Close, About, Settings };

// Side of the icon in device-independent pixels.
inline constexpr int kSideBarIconSize = 14;

QIcon sideBarIcon(SideBarGlyph glyph);
