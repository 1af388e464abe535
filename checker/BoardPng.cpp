/*
 * Parses the checker's layout and size options and draws the board as a PNG file. writeBoardPng
 * fills in a default size, starts an offscreen Qt GUI application, renders the items with
 * renderBoardImage, encodes the PNG in memory and writes it with writeFileAtomically, returning
 * the error text.
 */
#include "checker/BoardPng.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <cstdlib>

#include "render/BoardFrame.h"
#include "platform/AtomicWrite.h"

std::optional<BoardLayout> parseBoardLayout(const std::string& text) {
  if (text == "dashboard") return BoardLayout::Dashboard;
  if (text == "sidebar") return BoardLayout::SideBar;
  if (text == "dock") return BoardLayout::DockPanel;
  return std::nullopt;
}

namespace {
bool parseSide(const std::string& s, int& out) {
  // Five digits at most keeps stoi within int; signs and spaces are refused, so "12000" parses but
  // then fails the range check.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = std::stoi(s);
  return out >= 1 && out <= kMaxBoardPngSide;
}
}  // namespace

bool parseBoardSize(const std::string& text, int& width, int& height) {
  // Splits at the first 'x': "800x600" gives 800 and 600, while "800x600x2" fails on "600x2".
  // width and height change only when both sides pass.
  const auto x = text.find('x');
  if (x == std::string::npos) return false;
  int w = 0, h = 0;
  if (!parseSide(text.substr(0, x), w) || !parseSide(text.substr(x + 1), h)) return false;
  width = w;
  height = h;
  return true;
}

std::string writeBoardPng(const BoardPngOptions& opt, const Settings& settings,
                          const std::vector<WatchItem>& items, bool checked) {
  int width = opt.width, height = opt.height;
  // Width 0 means no size was given. The height is then 930 whatever opt.height holds, and the
  // configured width may fall outside the range.
  if (width == 0) {
    width = opt.layout == BoardLayout::Dashboard ? 1340 : settings.width;
    height = 930;
    if (width < 1 || width > kMaxBoardPngSide)
      return "the configured Width " + std::to_string(width) +
             " cannot be the picture's width; give one with --size.";
  }
  // The tool never shows a window: draw on Qt's offscreen platform, with or
  // without a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // argc and argv must stay valid while the application object lives.
  static int argc = 1;
  static char name[] = "vexilor-check";
  static char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  const QImage image =
      renderBoardImage(items, opt.layout, QSize(width, height), settings.autoHide, checked,
                       nullptr, settings.scale, settings.marks);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  // Encoding into memory first leaves any existing file untouched when encoding fails.
  if (!image.save(&buffer, "PNG")) return "cannot encode the picture.";
  // Readers see the old picture or the new one, never half of one.
  return writeFileAtomically(opt.file,
                             std::string(png.constData(), static_cast<std::size_t>(png.size())));
}
