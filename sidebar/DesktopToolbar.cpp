#include "sidebar/DesktopToolbar.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "desktop/X11Desktop.h"

namespace {

// Monitor and window rectangles between Qt's device-independent pixels and
// the X server's pixels. Qt keeps a screen's top-left corner in X pixels and
// scales everything inside the screen by its device pixel ratio.
QRect toNative(const QRect& logical, const QScreen* screen) {
  const qreal ratio = screen->devicePixelRatio();
  const QPoint origin = screen->geometry().topLeft();
  const QPoint topLeft = origin + (logical.topLeft() - origin) * ratio;
  return QRect(topLeft, QSize(qRound(logical.width() * ratio), qRound(logical.height() * ratio)));
}

QRect toLogical(const QRect& native, const QScreen* screen) {
  const qreal ratio = screen->devicePixelRatio();
  const QPoint origin = screen->geometry().topLeft();
  const QPoint topLeft = origin + (native.topLeft() - origin) / ratio;
  return QRect(topLeft, QSize(qRound(native.width() / ratio), qRound(native.height() / ratio)));
}

// The X window of a widget that Qt has already created, else none. Asked of
// the QWindow: after a change of window flags has made Qt create a new X
// window, QWidget's own id can still name the old one.
xcb_window_t nativeWindowOf(const QWidget* widget) {
  const QWindow* handle = widget->windowHandle();
  return handle && handle->handle() ? static_cast<xcb_window_t>(handle->winId()) : XCB_NONE;
}

}  // namespace

// The X11 side: the desktop's connection, our window and what we last told
// the window manager.
struct DesktopToolbar::X11 {
  std::unique_ptr<X11Desktop> desktop;
  xcb_window_t root = XCB_NONE;
  xcb_window_t window = XCB_NONE;     // our top-level, once created
  std::optional<Strut> writtenStrut;  // what the window's properties say
  std::vector<xcb_window_t> watched;  // other clients whose properties we follow

  const xcb_ewmh_connection_t& atoms() const { return desktop->ewmh(); }

  // Our window lives on one screen of the display; its root is the one that
  // counts (normally the only one).
  void adoptWindow(xcb_window_t w) {
    if (w == window) return;
    window = w;
    writtenStrut.reset();
    if (w != XCB_NONE) root = desktop->rootOf(w);
  }

  // The managed windows in the window manager's mapping order (oldest
  // first), ours included once listed, with their reservations; also starts
  // following the property changes of windows not followed before.
  std::vector<ClientReservation> clientReservations(QSize rootSize) {
    std::vector<xcb_window_t> clients = desktop->clients(root);
    const std::vector<X11Desktop::Reservation> reserved = desktop->reservations(clients);
    std::vector<ClientReservation> out(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const X11Desktop::Reservation& r = reserved[i];
      out[i].window = clients[i];
      if (r.kind == X11Desktop::Reservation::Kind::Partial) {
        out[i].strut = Strut::fromPartialValues(r.values);
      } else if (r.kind == X11Desktop::Reservation::Kind::Full) {
        auto get = [&](int k) {
          return static_cast<int>(std::min<std::uint32_t>(r.values[k], 1u << 20));
        };
        out[i].strut = Strut::fromFullEdges(get(0), get(1), get(2), get(3), rootSize);
      }
    }
    clients.erase(std::remove(clients.begin(), clients.end(), window), clients.end());
    for (xcb_window_t w : clients)
      if (std::find(watched.begin(), watched.end(), w) == watched.end())
        desktop->addEventMask(w, XCB_EVENT_MASK_PROPERTY_CHANGE);
    watched = std::move(clients);
    return out;
  }

  void markAsDock() {
    if (window != XCB_NONE) desktop->markAsDock(window);
  }

  void writeStrut(const Strut& strut) {
    if (window == XCB_NONE || writtenStrut == strut) return;
    desktop->setStrut(window, strut.partialValues());
    writtenStrut = strut;
  }

  void deleteStrut() {
    if (window == XCB_NONE || !writtenStrut) return;
    desktop->deleteStrut(window);
    writtenStrut.reset();
  }
};

DesktopToolbar::DesktopToolbar(QWidget* window, QObject* parent)
    : QObject(parent), m_window(window) {
  Q_ASSERT(window && window->isWindow());
  if (auto desktop = X11Desktop::ofApplication()) {
    m_x11 = std::make_unique<X11>();
    m_x11->root = desktop->rootOf(XCB_NONE);
    m_x11->desktop = std::move(desktop);
  }

  // A visible window is withdrawn and mapped again so that the window manager
  // takes it on as a dock. With a window manager this waits for it to have
  // managed the window and then to have let go of it (WM_STATE): a map in
  // between can be lost, leaving the window unmanaged and without its
  // reservation.
  const bool wasVisible = window->isVisible();
  if (wasVisible && m_x11) {
    m_x11->adoptWindow(nativeWindowOf(window));
    m_remapTimer = new QTimer(this);
    m_remapTimer->setSingleShot(true);
    m_remapTimer->setInterval(1000);
    connect(m_remapTimer, &QTimer::timeout, this, [this] {
      // No answer: no window manager, or one that keeps no WM_STATE.
      m_remap = Remap::None;
      if (m_window) {
        m_window->hide();
        m_window->show();
      }
    });
    m_remap = Remap::AwaitManaged;
    continueRemap();
  } else if (wasVisible) {
    window->hide();
  }
  // No caption, and Qt keeps the window above ordinary ones too. Only before
  // Qt has made the X window: new flags later make Qt replace it without
  // telling the widget, which then keeps naming the old one.
  if (!window->testAttribute(Qt::WA_WState_Created))
    window->setWindowFlags(window->windowFlags() | Qt::FramelessWindowHint |
                           Qt::WindowStaysOnTopHint);
  window->installEventFilter(this);
  watchWindowHandle();

  if (m_x11) {
    // Other panels changing the work area, or panels coming and going.
    m_x11->desktop->addEventMask(m_x11->root, XCB_EVENT_MASK_PROPERTY_CHANGE);
    QCoreApplication::instance()->installNativeEventFilter(this);
  }

  for (QScreen* screen : QGuiApplication::screens()) watchScreen(screen);
  connect(qGuiApp, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
    watchScreen(screen);
    scheduleRedock();
  });
  connect(qGuiApp, &QGuiApplication::screenRemoved, this, &DesktopToolbar::scheduleRedock);
  connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, &DesktopToolbar::scheduleRedock);
  connect(qGuiApp, &QCoreApplication::aboutToQuit, this, &DesktopToolbar::releaseReservation);

  if (wasVisible && !m_x11) window->show();
}

void DesktopToolbar::continueRemap() {
  if (!m_window || !m_x11 || m_x11->window == XCB_NONE) {
    m_remap = Remap::None;
    return;
  }
  const bool managed = m_x11->desktop->isManaged(m_x11->window);
  if (m_remap == Remap::AwaitManaged && managed) {
    m_remap = Remap::AwaitWithdrawn;
    m_window->hide();
    m_remapTimer->start();
  } else if (m_remap == Remap::AwaitWithdrawn && !managed) {
    m_remap = Remap::None;
    m_remapTimer->stop();
    m_window->show();
  } else if (m_remap == Remap::AwaitManaged && !m_remapTimer->isActive()) {
    m_remapTimer->start();
  }
}

DesktopToolbar::~DesktopToolbar() {
  if (m_x11) {
    QCoreApplication::instance()->removeNativeEventFilter(this);
    if (m_window) m_x11->deleteStrut();
  }
  if (m_window) m_window->removeEventFilter(this);
  if (m_windowHandle) m_windowHandle->removeEventFilter(this);
}

void DesktopToolbar::watchScreen(QScreen* screen) {
  connect(screen, &QScreen::geometryChanged, this, &DesktopToolbar::scheduleRedock);
  // Off X11 the window follows the available geometry, which other panels shape.
  if (!m_x11)
    connect(screen, &QScreen::availableGeometryChanged, this, &DesktopToolbar::scheduleRedock);
}

void DesktopToolbar::setEdge(Edge edge) {
  const bool changed = edge != m_edge;
  m_edge = edge;
  m_dragEdge = edge;
  redock();
  if (changed) emit edgeChanged(edge);
}

void DesktopToolbar::setWidths(int windowWidth, int reservedWidth) {
  m_windowWidth = std::max(windowWidth, 1);
  m_reservedWidth = std::max(reservedWidth, 0);
  redock();
}

void DesktopToolbar::redock() {
  m_redockPending = false;
  if (m_dragging)
    place(m_dragEdge, m_dragEdge == m_edge);
  else
    place(m_edge, true);
}

void DesktopToolbar::releaseReservation() {
  if (m_x11 && m_window) m_x11->deleteStrut();
}

void DesktopToolbar::scheduleRedock() {
  if (m_redockPending) return;
  m_redockPending = true;
  // Queued: a burst of notifications gives one re-dock, and a removed screen
  // is gone from the screen list by then.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (m_redockPending) redock();
      },
      Qt::QueuedConnection);
}

void DesktopToolbar::place(DockEdge edge, bool reserve) {
  QScreen* primary = QGuiApplication::primaryScreen();
  if (!m_window || !primary) return;
  // Until widths are given, the window's own width is its docked width.
  const int windowWidth = m_windowWidth > 0 ? m_windowWidth : std::max(m_window->width(), 1);
  const int reservedWidth = m_windowWidth > 0 ? m_reservedWidth : windowWidth;

  DockRequest request;
  request.edge = edge;
  QRect geometry;
  if (m_x11) {
    // The native window is left to Qt to create (attributes such as a
    // translucent background must be set before); until then nothing is
    // written.
    m_x11->adoptWindow(nativeWindowOf(m_window));
    const qreal ratio = primary->devicePixelRatio();
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (QScreen* screen : screens) {
      if (screen == primary) request.primary = static_cast<int>(request.monitors.size());
      request.monitors.push_back(toNative(screen->geometry(), screen));
    }
    request.root = m_x11->desktop->rootSize(m_x11->root);
    // The client list keeps the order in which the window manager mapped
    // the windows: the bar docks beside the panels mapped before it.
    request.clients = m_x11->clientReservations(request.root);
    request.ownWindow = m_x11->window;
    request.windowWidth = qRound(windowWidth * ratio);
    request.reservedWidth = qRound(reservedWidth * ratio);
    const DockPlacement placement = computeDockPlacement(request);
    geometry = toLogical(placement.window, primary);
    if (reserve) m_x11->writeStrut(placement.strut);
  } else {
    const QRect available = primary->availableGeometry();
    request.monitors = {available};
    request.root = QSize(available.right() + 1, available.bottom() + 1);
    request.windowWidth = windowWidth;
    geometry = computeDockPlacement(request).window;
  }

  if (m_window->geometry() != geometry) m_window->setGeometry(geometry);
  if (geometry != m_geometry) {
    m_geometry = geometry;
    emit geometryChanged(geometry);
  }
}

void DesktopToolbar::beginDrag() {
  m_dragging = true;
  m_dragEdge = m_edge;
}

void DesktopToolbar::dragTo(QPoint globalPos) {
  QScreen* primary = QGuiApplication::primaryScreen();
  if (!m_dragging || !primary) return;
  const DockEdge target = dragTargetEdge(primary->geometry(), globalPos, m_dragEdge);
  if (target == m_dragEdge) return;
  m_dragEdge = target;
  // The window follows; the reservation moves only when the drag ends.
  place(target, target == m_edge);
}

void DesktopToolbar::endDrag() {
  if (!m_dragging) return;
  m_dragging = false;
  setEdge(m_dragEdge);
}

bool DesktopToolbar::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (!m_x11 || eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
  const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
  if (m_remap != Remap::None && notify->window == m_x11->window &&
      notify->atom == m_x11->desktop->wmState())
    QMetaObject::invokeMethod(this, &DesktopToolbar::continueRemap, Qt::QueuedConnection);
  const xcb_ewmh_connection_t& atoms = m_x11->atoms();
  const bool rootChange =
      notify->window == m_x11->root &&
      (notify->atom == atoms._NET_WORKAREA || notify->atom == atoms._NET_CLIENT_LIST);
  const bool otherPanelChange =
      notify->window != m_x11->window &&
      (notify->atom == atoms._NET_WM_STRUT_PARTIAL || notify->atom == atoms._NET_WM_STRUT);
  if (rootChange || otherPanelChange) scheduleRedock();
  return false;
}

bool DesktopToolbar::eventFilter(QObject* watched, QEvent* event) {
  if (!m_window) return false;
  if (watched == m_window) {
    switch (event->type()) {
      case QEvent::WinIdChange:
        watchWindowHandle();
        if (m_x11) m_x11->adoptWindow(nativeWindowOf(m_window));
        break;
      case QEvent::Show:
        // Sent before the window is mapped: the hints are in place when the
        // window manager takes it on (it drops some of them on unmap).
        watchWindowHandle();
        if (m_x11) {
          m_x11->adoptWindow(nativeWindowOf(m_window));
          m_x11->markAsDock();
        }
        redock();
        break;
      default:
        break;
    }
  } else if (watched == m_windowHandle && event->type() == QEvent::PlatformSurface &&
             static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
                 QPlatformSurfaceEvent::SurfaceCreated) {
    // Qt makes a new X window for new window flags, at times after the widget
    // has had its show event; this one arrives before the new window is mapped.
    if (m_x11) {
      m_x11->adoptWindow(nativeWindowOf(m_window));
      m_x11->markAsDock();
    }
    scheduleRedock();
  }
  return false;
}

void DesktopToolbar::watchWindowHandle() {
  QWindow* handle = m_window ? m_window->windowHandle() : nullptr;
  if (handle == m_windowHandle) return;
  if (m_windowHandle) m_windowHandle->removeEventFilter(this);
  m_windowHandle = handle;
  if (handle) handle->installEventFilter(this);
}
