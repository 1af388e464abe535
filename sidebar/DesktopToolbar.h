// Docks one top-level window as a desktop toolbar at the left or right edge of
// the primary monitor. On X11 the window becomes a dock window on all
// desktops, above ordinary windows and without task-bar or pager entry, and it
// reserves its strip so that the window manager's work area shrinks by its
// width. Panels on the same edge stand side by side in the order the window
// manager mapped them (its client list): the window stands beside those
// mapped before it, and later ones, another Vexilor too, beside it; so two
// bars on one edge stay put. Withdrawing and mapping the window again (as
// done to a window that was shown before being taken on) makes it the newest
// and the others close up once. It re-docks by itself when monitors change
// or other panels change their reservations, and gives the strip back when
// it is destroyed or the application quits. Without X11 (offscreen, Wayland without XWayland) it only
// places the window in the primary screen's available geometry.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWindow>
#include <memory>

#include "sidebar/DockGeometry.h"

class QScreen;
class QTimer;
class QWidget;
class QWindow;

class DesktopToolbar : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  using Edge = DockEdge;

  // Takes charge of `window`, which must be a top-level widget; best done
  // before it is first shown (a visible window is hidden and shown again so
  // that the window manager sees it as a dock from the start). Until widths
  // are set, the window's own width is both its width and its reservation.
  explicit DesktopToolbar(QWidget* window, QObject* parent = nullptr);
  // Gives the reserved strip back.
  ~DesktopToolbar() override;

  DesktopToolbar(const DesktopToolbar&) = delete;
  DesktopToolbar& operator=(const DesktopToolbar&) = delete;

  // Docks at that edge at once.
  void setEdge(Edge edge);
  Edge edge() const { return m_edge; }
  // The edge the window stands at now: during a drag the one it follows.
  Edge placedEdge() const { return m_dragging ? m_dragEdge : m_edge; }

  // The window's width and the width of the strip it reserves, in the
  // window's pixels (19 and 19 in auto-hide mode, the configured width for
  // both otherwise); re-docks at once.
  void setWidths(int windowWidth, int reservedWidth);
  int windowWidth() const { return m_windowWidth; }
  int reservedWidth() const { return m_reservedWidth; }

  // The window's docked geometry (Qt's coordinates), as last placed.
  QRect dockedGeometry() const { return m_geometry; }

  // Whether the X11 part is at work (false on other platforms).
  bool isX11() const { return m_x11 != nullptr; }

  // Recomputes the place and reservation now. Called by itself on every
  // change it watches; public for callers that know of another reason.
  void redock();

  // Drops the reservation; the window stays where it is. Redocking (any
  // setter or redock()) reserves again.
  void releaseReservation();

  // Dragging to the other edge: while a drag runs, the window follows the edge
  // nearest the pointer (left or right); endDrag() docks at that edge with the
  // same widths. dragTo() takes the pointer's global position.
  void beginDrag();
  void dragTo(QPoint globalPos);
  void endDrag();
  bool isDragging() const { return m_dragging; }

 signals:
  // The window was moved or resized to `geometry` (Qt's coordinates).
  void geometryChanged(QRect geometry);
  void edgeChanged(DockEdge edge);

 protected:
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct X11;

  void watchScreen(QScreen* screen);
  void watchWindowHandle();
  void scheduleRedock();
  void place(DockEdge edge, bool reserve);
  // Taking on a window that is already shown: the next step once the window
  // manager has managed it (it is then hidden) or let go of it (then shown).
  void continueRemap();

  QPointer<QWidget> m_window;
  QPointer<QWindow> m_windowHandle;  // the widget's QWindow, once it has one
  std::unique_ptr<X11> m_x11;
  DockEdge m_edge = DockEdge::Left;
  DockEdge m_dragEdge = DockEdge::Left;
  int m_windowWidth = 0;
  int m_reservedWidth = 0;
  bool m_dragging = false;
  bool m_redockPending = false;
  // A window already shown is withdrawn and mapped again as a dock.
  enum class Remap { None, AwaitManaged, AwaitWithdrawn };
  Remap m_remap = Remap::None;
  QTimer* m_remapTimer = nullptr;  // for a window manager that never answers
  QRect m_geometry;
};
