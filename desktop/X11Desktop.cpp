/*
 * Wraps the X connection Qt already runs on, with the xcb-ewmh atoms and WM_STATE interned once,
 * and answers window-manager questions through request/reply pairs whose replies are freed by
 * Reply. Only ofApplication builds an X11Desktop, and every member works through m_ewmh, whose
 * connection field also tells the destructor whether there is anything to wipe. The free functions
 * need no desktop object: setSkipTaskbar builds a short-lived one, and the display checks read
 * environment texts (displayAvailable also opens a throwaway connection) so they can run before
 * QApplication exists.
 */
#include "desktop/X11Desktop.h"

#include <QGuiApplication>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// xcb replies are allocated with malloc, so Reply frees them with std::free rather than delete.
struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// "On all desktops" for _NET_WM_DESKTOP.
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;
}  // namespace

std::unique_ptr<X11Desktop> X11Desktop::ofApplication() {
  if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = native ? native->connection() : nullptr;
  if (!c) return nullptr;
  std::unique_ptr<X11Desktop> desktop(new X11Desktop);
  const char kWmState[] = "WM_STATE";
  // The WM_STATE lookup is sent before the EWMH lookups so that all of them are in flight
  // together; its reply is only collected after the EWMH replies. sizeof minus 1 drops the
  // terminating NUL, giving 8 characters.
  const auto stateCookie = xcb_intern_atom(c, 0, sizeof kWmState - 1, kWmState);
  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(c, &desktop->m_ewmh);
  // ewmh is false when no cookies came back, so the replies are never awaited on a null cookie
  // array.
  const bool ewmh = cookies && xcb_ewmh_init_atoms_replies(&desktop->m_ewmh, cookies, nullptr);
  Reply<xcb_intern_atom_reply_t> state(xcb_intern_atom_reply(c, stateCookie, nullptr));
  if (!ewmh) {
    desktop->m_ewmh.connection = nullptr;  // nothing to wipe
    return nullptr;
  }
  // When WM_STATE could not be interned, m_wmState stays XCB_ATOM_NONE.
  if (state) desktop->m_wmState = state->atom;
  return desktop;
}

X11Desktop::~X11Desktop() {
  if (m_ewmh.connection) xcb_ewmh_connection_wipe(&m_ewmh);
}

// Linear search over the screens xcb-ewmh knows; a root that matches none falls back to screen 0.
int X11Desktop::screenOf(xcb_window_t root) const {
  for (int i = 0; i < m_ewmh.nb_screens; ++i)
    if (m_ewmh.screens[i]->root == root) return i;
  return 0;
}

// A geometry reply names the window's root. For XCB_NONE or a vanished window the first screen's
// root is returned, and XCB_NONE only when there are no screens.
xcb_window_t X11Desktop::rootOf(xcb_window_t window) const {
  if (window != XCB_NONE) {
    Reply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(connection(), xcb_get_geometry(connection(), window), nullptr));
    if (g) return g->root;
  }
  return m_ewmh.nb_screens > 0 ? m_ewmh.screens[0]->root : XCB_NONE;
}

QSize X11Desktop::rootSize(xcb_window_t root) const {
  Reply<xcb_get_geometry_reply_t> g(
      xcb_get_geometry_reply(connection(), xcb_get_geometry(connection(), root), nullptr));
  // An empty QSize when the root cannot be queried.
  return g ? QSize(g->width, g->height) : QSize();
}

// The current mask is read first because setting the event mask replaces it: current 0x1 with mask
// 0x4 becomes 0x5, and when all of mask's bits are already set no request is sent.
bool X11Desktop::addEventMask(xcb_window_t window, std::uint32_t mask) const {
  Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(
      connection(), xcb_get_window_attributes(connection(), window), nullptr));
  if (!a) return false;
  if ((a->your_event_mask & mask) == mask) return true;
  const std::uint32_t value = a->your_event_mask | mask;
  // The checked request with xcb_request_check waits for the server's answer, so the result
  // reflects whether the change was accepted; the pointer is only compared after free, never read.
  xcb_generic_error_t* error = xcb_request_check(
      connection(),
      xcb_change_window_attributes_checked(connection(), window, XCB_CW_EVENT_MASK, &value));
  std::free(error);
  return error == nullptr;
}

bool X11Desktop::isManaged(xcb_window_t window) const {
  // Only the first 32-bit item is asked for, of any type; a missing property comes back with type
  // XCB_NONE, and one item is 4 bytes.
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
      connection(), xcb_get_property(connection(), 0, window, m_wmState, XCB_ATOM_ANY, 0, 1),
      nullptr));
  if (!r || r->type == XCB_NONE || r->format != 32 || xcb_get_property_value_length(r.get()) < 4)
    return false;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(r.get())) != 0;
}

bool X11Desktop::isMapped(xcb_window_t window) const {
  Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(
      connection(), xcb_get_window_attributes(connection(), window), nullptr));
  // Viewable and unviewable both count as mapped; a window that cannot be queried counts as not
  // mapped.
  return a && a->map_state != XCB_MAP_STATE_UNMAPPED;
}

void X11Desktop::addStates(xcb_window_t window, std::initializer_list<xcb_atom_t> states) const {
  // The xcb-ewmh calls take a non-const connection, while these members are const.
  auto* ewmh = const_cast<xcb_ewmh_connection_t*>(&m_ewmh);
  if (isMapped(window)) {
    // EWMH client messages take two states each.
    const std::vector<xcb_atom_t> list(states);
    // Three states go out as two messages: (first, second), then (third, XCB_ATOM_NONE).
    for (std::size_t i = 0; i < list.size(); i += 2)
      xcb_ewmh_request_change_wm_state(ewmh, screenOf(rootOf(window)), window,
                                       XCB_EWMH_WM_STATE_ADD, list[i],
                                       i + 1 < list.size() ? list[i + 1] : xcb_atom_t{XCB_ATOM_NONE},
                                       XCB_EWMH_CLIENT_SOURCE_TYPE_NORMAL);
  } else {
    // Merged into what Qt or anyone else has put there.
    std::vector<xcb_atom_t> atoms;
    xcb_ewmh_get_atoms_reply_t current{};
    // The current list is read first so existing states survive, and states already present are
    // skipped, so repeating a call adds nothing.
    if (xcb_ewmh_get_wm_state_reply(ewmh, xcb_ewmh_get_wm_state(ewmh, window), &current, nullptr)) {
      atoms.assign(current.atoms, current.atoms + current.atoms_len);
      xcb_ewmh_get_atoms_reply_wipe(&current);
    }
    for (xcb_atom_t a : states)
      if (std::find(atoms.begin(), atoms.end(), a) == atoms.end()) atoms.push_back(a);
    xcb_ewmh_set_wm_state(ewmh, window, static_cast<std::uint32_t>(atoms.size()), atoms.data());
  }
  // No reply is awaited here, so the queued requests are flushed to reach the server now.
  xcb_flush(connection());
}

void X11Desktop::markAsDock(xcb_window_t window) const {
  auto* ewmh = const_cast<xcb_ewmh_connection_t*>(&m_ewmh);
  xcb_atom_t dock = m_ewmh._NET_WM_WINDOW_TYPE_DOCK;
  // The window type is replaced by the single dock type, not added to.
  xcb_ewmh_set_wm_window_type(ewmh, window, 1, &dock);
  xcb_ewmh_set_wm_desktop(ewmh, window, kAllDesktops);
  addStates(window, {m_ewmh._NET_WM_STATE_SKIP_TASKBAR, m_ewmh._NET_WM_STATE_SKIP_PAGER,
                     m_ewmh._NET_WM_STATE_ABOVE});
}

void X11Desktop::setStrut(xcb_window_t window, const PartialStrut& values) const {
  auto* ewmh = const_cast<xcb_ewmh_connection_t*>(&m_ewmh);
  xcb_ewmh_wm_strut_partial_t partial;
  // The static_assert checks only the size; the memcpy also relies on the struct's twelve 32-bit
  // fields being in the array's order.
  static_assert(sizeof partial == sizeof values);
  std::memcpy(&partial, values.data(), sizeof partial);
  xcb_ewmh_set_wm_strut_partial(ewmh, window, partial);
  // The older property gets the first four values: left, right, top, bottom.
  xcb_ewmh_set_wm_strut(ewmh, window, values[0], values[1], values[2], values[3]);
  xcb_flush(connection());
}

void X11Desktop::deleteStrut(xcb_window_t window) const {
  // Both properties are removed so that neither version leaves a reservation behind.
  xcb_delete_property(connection(), window, m_ewmh._NET_WM_STRUT_PARTIAL);
  xcb_delete_property(connection(), window, m_ewmh._NET_WM_STRUT);
  xcb_flush(connection());
}

std::vector<xcb_window_t> X11Desktop::clients(xcb_window_t root) const {
  auto* ewmh = const_cast<xcb_ewmh_connection_t*>(&m_ewmh);
  std::vector<xcb_window_t> out;
  xcb_ewmh_get_windows_reply_t list{};
  // An unreadable client list gives an empty vector.
  if (xcb_ewmh_get_client_list_reply(ewmh, xcb_ewmh_get_client_list(ewmh, screenOf(root)), &list,
                                     nullptr)) {
    out.assign(list.windows, list.windows + list.windows_len);
    xcb_ewmh_get_windows_reply_wipe(&list);
  }
  return out;
}

std::vector<X11Desktop::Reservation> X11Desktop::reservations(
    const std::vector<xcb_window_t>& windows) const {
  auto* ewmh = const_cast<xcb_ewmh_connection_t*>(&m_ewmh);
  // All requests first, then the replies: one round trip for the lot.
  std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> cookies;
  cookies.reserve(windows.size());
  for (xcb_window_t w : windows)
    cookies.emplace_back(xcb_ewmh_get_wm_strut_partial(ewmh, w), xcb_ewmh_get_wm_strut(ewmh, w));
  std::vector<Reservation> out(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    xcb_ewmh_wm_strut_partial_t partial{};
    xcb_ewmh_get_extents_reply_t full{};
    // Both replies are collected for every window, even when the partial strut is found, so no
    // cookie is left unanswered.
    const bool hasPartial =
        xcb_ewmh_get_wm_strut_partial_reply(ewmh, cookies[i].first, &partial, nullptr);
    const bool hasFull = xcb_ewmh_get_wm_strut_reply(ewmh, cookies[i].second, &full, nullptr);
    if (hasPartial) {
      out[i].kind = Reservation::Kind::Partial;
      // The copy mirrors setStrut's layout. A window with neither property stays Kind::None with
      // all values zero.
      std::memcpy(out[i].values.data(), &partial, sizeof partial);
    } else if (hasFull) {
      out[i].kind = Reservation::Kind::Full;
      out[i].values = {full.left, full.right, full.top, full.bottom};
    }
  }
  return out;
}

void setSkipTaskbar(QWidget* window) {
  if (!window) return;
  // A fresh desktop is built on each call, interning the atoms again; off xcb it is null and
  // nothing happens.
  const auto desktop = X11Desktop::ofApplication();
  if (!desktop) return;
  desktop->addStates(static_cast<xcb_window_t>(window->winId()),
                     {desktop->ewmh()._NET_WM_STATE_SKIP_TASKBAR,
                      desktop->ewmh()._NET_WM_STATE_SKIP_PAGER});
}

bool displayAvailable() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) {
    const std::string p = platform;
    // A prefix test: these platforms need no display server, so "vnc:size=800x600" counts as
    // available too.
    if (p.rfind("offscreen", 0) == 0 || p.rfind("minimal", 0) == 0 || p.rfind("vnc", 0) == 0)
      return true;
  }
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A Wayland display counts unless xcb was chosen explicitly; in that case the X display below
  // decides.
  if (wayland && *wayland && !(platform && std::string(platform).rfind("xcb", 0) == 0)) return true;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  // A null display name makes xcb use $DISPLAY; the connection exists only to test that it opens.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const bool ok = c && xcb_connection_has_error(c) == 0;
  if (c) xcb_disconnect(c);
  return ok;
}

bool xcbWantedOnWayland(const char* qpaPlatform, const char* waylandDisplay,
                        const char* sessionType) {
  // Any chosen platform wins, including "wayland" itself.
  if (qpaPlatform && *qpaPlatform) return false;
  const bool wayland = (waylandDisplay && *waylandDisplay) ||
                       (sessionType && std::strcmp(sessionType, "wayland") == 0);
  return wayland;
}

std::string displayName(const char* qpaPlatform, const char* display, const char* waylandDisplay) {
  const std::string platform = qpaPlatform ? qpaPlatform : "";
  if (platform.empty() || platform.rfind("xcb", 0) == 0) {
    std::string name = display ? display : "";
    const auto colon = name.rfind(':');
    // The dot is searched only after the last colon: ":1.2" becomes ":1", while ":0." keeps its
    // dot because no digits follow it.
    const auto dot = name.find('.', colon == std::string::npos ? 0 : colon);
    if (colon != std::string::npos && dot != std::string::npos && dot + 1 < name.size() &&
        name.find_first_not_of("0123456789", dot + 1) == std::string::npos)
      name.erase(dot);
    return name;
  }
  if (platform.rfind("wayland", 0) == 0)
    return "wayland:" +
           std::string(waylandDisplay && *waylandDisplay ? waylandDisplay : "wayland-0");
  // Options after a colon are dropped: "offscreen:foo" gives "offscreen".
  return platform.substr(0, platform.find(':'));
}
