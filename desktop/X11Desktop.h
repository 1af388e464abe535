// What the windows need of an X11 desktop beyond Qt: the window manager's
// hints (EWMH, through xcb-ewmh) on the application's own X connection, and
// the checks made before Qt starts.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <QSize>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class QWidget;

// The X connection Qt runs on, with the window manager's atoms interned once.
class X11Desktop {
 public:
  // Only on Qt's xcb platform; null elsewhere or when the atoms cannot be had.
  static std::unique_ptr<X11Desktop> ofApplication();
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  xcb_connection_t* connection() const { return m_ewmh.connection; }
  // The EWMH atoms (_NET_WM_STATE, _NET_WORKAREA, ...).
  const xcb_ewmh_connection_t& ewmh() const { return m_ewmh; }
  // The ICCCM WM_STATE atom, which a window manager keeps on what it manages.
  xcb_atom_t wmState() const { return m_wmState; }

  // The root window of the screen `window` is on (of the first screen for none).
  xcb_window_t rootOf(xcb_window_t window) const;
  QSize rootSize(xcb_window_t root) const;
  // Adds `mask` to the events this connection takes from `window`, keeping
  // the rest (Qt selects events on the root window too). False when the
  // window is gone.
  bool addEventMask(xcb_window_t window, std::uint32_t mask) const;
  // True while a window manager manages `window`: it keeps WM_STATE on it,
  // and deletes it or sets it to withdrawn (0) when it lets go.
  bool isManaged(xcb_window_t window) const;
  bool isMapped(xcb_window_t window) const;

  // Adds states (_NET_WM_STATE_...). A window that is not mapped gets them
  // merged into its property, which the window manager reads when it maps
  // the window (and drops on every unmap); a mapped one asks the window
  // manager for them.
  void addStates(xcb_window_t window, std::initializer_list<xcb_atom_t> states) const;
  // A dock on all desktops, above ordinary windows, off the task bar and the
  // pager: set before the window is mapped, when the window manager reads it.
  void markAsDock(xcb_window_t window) const;

  // The strip a window reserves at the screen edges: _NET_WM_STRUT_PARTIAL
  // (12 values, relative to the root window) and _NET_WM_STRUT (the first 4).
  using PartialStrut = std::array<std::uint32_t, 12>;
  void setStrut(xcb_window_t window, const PartialStrut& values) const;
  void deleteStrut(xcb_window_t window) const;

  // The windows the window manager manages (_NET_CLIENT_LIST), as it lists
  // them: in the order it mapped them, oldest first. A window withdrawn and
  // mapped again moves to the end.
  std::vector<xcb_window_t> clients(xcb_window_t root) const;
  // What each window reserves: its partial strut when it has one, else its
  // full strut (left, right, top, bottom), else nothing.
  struct Reservation {
    enum class Kind { None, Partial, Full } kind = Kind::None;
    PartialStrut values{};  // Full: the first four
  };
  std::vector<Reservation> reservations(const std::vector<xcb_window_t>& windows) const;

 private:
  X11Desktop() = default;
  int screenOf(xcb_window_t root) const;

  xcb_ewmh_connection_t m_ewmh{};
  xcb_atom_t m_wmState = XCB_ATOM_NONE;
};

// Keeps a top-level window off the task bar and pager (_NET_WM_STATE_SKIP_*):
// best called while the window is not mapped (in a show event at the latest:
// the window manager drops the states on every unmap). Does nothing off X11.
void setSkipTaskbar(QWidget* window);

// True when a display can be opened the way Qt would open it. Checked before
// QApplication exists, so that a missing display gives a message, not an abort.
bool displayAvailable();

// The display the windows show on, as named to the user and as part of the
// side bar's single-instance key: on Qt's xcb platform (qpaPlatform unset,
// empty or "xcb..."; the side bar asks for it on Wayland) the X display
// without a ".screen" suffix (":0.0" and ":0" are one display); on Wayland
// "wayland:" and the Wayland display; else the platform ("offscreen").
std::string displayName(const char* qpaPlatform, const char* display, const char* waylandDisplay);

// True when Qt should be asked for its xcb platform (XWayland) before
// QApplication exists: no platform was chosen (qpaPlatform unset or empty)
// and a Wayland session runs (waylandDisplay set, or sessionType "wayland").
// Windows that rely on X11 window properties need this on Wayland desktops.
bool xcbWantedOnWayland(const char* qpaPlatform, const char* waylandDisplay,
                        const char* sessionType);
