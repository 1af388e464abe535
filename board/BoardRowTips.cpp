/*
 * Adds keyboard navigation, tooltips, context menus, clicks and screen-reader events to a board
 * window painted from a BoardSession. It is parented to the window and filters that window's
 * events. Every lookup goes through m_session.painted(m_layout), so rows and items are those of
 * the last paint, and m_current is an index into those rows. Keys move or clear the current row or
 * emit signals for its item. paintFocus, called while the window paints, draws the focus frame and
 * queues announceRows, which compares row names and values with those sent last time and reports
 * the differences.
 */
#include "board/BoardRowTips.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QWidget>
#include <algorithm>

#include "board/BoardAccessible.h"
#include "board/BoardSession.h"
#include "render/BoardFrame.h"

namespace {
// A press and release closer than this are a click, not a drag.
constexpr int kClickSlack = 4;
}  // namespace

BoardRowTips::BoardRowTips(QWidget* window, const BoardSession& session, BoardLayout layout)
    : QObject(window), m_window(window), m_session(session), m_layout(layout) {
  // Installs the factory before any screen reader can ask for this window's interface.
  installBoardAccessibility();
  // Windows that are not active (a side bar, a wall screen) show tooltips too.
  window->setAttribute(Qt::WA_AlwaysShowToolTips);
  window->installEventFilter(this);
}

const BoardRow* BoardRowTips::rowAtPoint(QPoint pos) const {
  return rowAt(m_session.painted(m_layout).rows, pos.x(), pos.y());
}

const WatchItem* BoardRowTips::itemOf(const BoardRow& row) const {
  const auto& snapshot = m_session.painted(m_layout).snapshot;
  // Null when nothing has been painted yet or when the row points past the snapshot's items.
  if (!snapshot || row.item >= snapshot->items.size()) return nullptr;
  return &snapshot->items[row.item];
}

const WatchItem* BoardRowTips::currentItem() const {
  const auto& rows = m_session.painted(m_layout).rows;
  if (!m_current || *m_current >= rows.size()) return nullptr;
  return itemOf(rows[*m_current]);
}

QString BoardRowTips::toolTipAt(QPoint pos) const {
  const BoardRow* row = rowAtPoint(pos);
  const WatchItem* item = row ? itemOf(*row) : nullptr;
  return item ? rowToolTipText(*item, QDateTime::currentMSecsSinceEpoch()) : QString();
}

void BoardRowTips::moveCurrent(int step) {
  const auto& rows = m_session.painted(m_layout).rows;
  const auto last = static_cast<long long>(rows.size()) - 1;
  // With no current row, Down starts at the first row and Up at the last. Otherwise the step is
  // clamped by moveTo; with 5 rows, Down from row 4 gives 5, which is clamped back to 4.
  moveTo(m_current ? static_cast<long long>(*m_current) + step : (step > 0 ? 0 : last));
}

void BoardRowTips::moveTo(long long row) {
  const auto& rows = m_session.painted(m_layout).rows;
  if (rows.empty()) {
    setCurrentRow(std::nullopt);
    return;
  }
  // For example, Home on 3 rows clamps 0 to 0, and a computed -1 also becomes 0; an empty board
  // was handled above.
  setCurrentRow(static_cast<std::size_t>(std::clamp(row, 0LL, static_cast<long long>(rows.size()) - 1)));
  showCurrent();
}

void BoardRowTips::setCurrentRow(std::optional<std::size_t> row) {
  // An out-of-range index counts as no row, and an unchanged value returns before any repaint,
  // event or signal.
  if (row && *row >= m_session.painted(m_layout).rows.size()) row.reset();
  if (row == m_current) return;
  m_current = row;
  if (!row) QToolTip::hideText();
  // Repaints so that paintFocus moves or removes the frame.
  m_window->update();
  announceFocus();
  emit currentRowChanged(row);
}

void BoardRowTips::announceFocus() {
  // Sends nothing until BoardAccessible has turned announcing on.
  if (!m_announcing || !m_current) return;
  auto* board = dynamic_cast<BoardAccessible*>(QAccessible::queryAccessibleInterface(m_window));
  if (QAccessibleInterface* row = board ? board->row(*m_current) : nullptr) {
    QAccessibleEvent focus(row, QAccessible::Focus);
    QAccessible::updateAccessibility(&focus);
  }
}

void BoardRowTips::announceRows() {
  auto* board = dynamic_cast<BoardAccessible*>(QAccessible::queryAccessibleInterface(m_window));
  if (!board) return;
  const auto& painted = m_session.painted(m_layout);
  std::vector<std::pair<QString, QString>> now;
  now.reserve(painted.rows.size());
  for (const BoardRow& row : painted.rows) {
    const WatchItem* item = itemOf(row);
    now.emplace_back(item ? accessibleRowName(*item) : QString(),
                     item ? accessibleRowValue(*item) : QString());
  }
  // The comparison below covers only the rows present in both lists, so added rows get just this
  // reorder and no name or value events.
  if (now.size() != m_announced.size()) {
    // Rows came or went: readers fetch the children again.
    QAccessibleEvent reorder(board, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&reorder);
  }
  for (std::size_t i = 0; i < now.size() && i < m_announced.size(); ++i) {
    QAccessibleInterface* row = board->row(i);
    if (!row) continue;
    if (now[i].first != m_announced[i].first) {
      QAccessibleEvent named(row, QAccessible::NameChanged);
      QAccessible::updateAccessibility(&named);
    }
    if (now[i].second != m_announced[i].second) {
      QAccessibleValueChangeEvent changed(row, now[i].second);
      QAccessible::updateAccessibility(&changed);
    }
  }
  // On the first call m_announced is empty, so only a reorder is sent if rows exist.
  m_announced = std::move(now);
}

void BoardRowTips::paintFocus(QPainter& painter) {
  // Queued, so the events go out from the event loop after painting rather than inside the paint;
  // each paint queues one call.
  if (m_announcing) QMetaObject::invokeMethod(this, &BoardRowTips::announceRows, Qt::QueuedConnection);
  const auto& painted = m_session.painted(m_layout);
  if (!m_current || *m_current >= painted.rows.size()) return;
  const BoardRect& r = painted.rows[*m_current].rect;
  // Two pixels wide (more on a scaled board), white over a black edge: seen on
  // every background and beside every state colour.
  const int w = std::max(2, static_cast<int>(2 * painted.scale));
  // With w 2 the black pen is 4 wide and reaches 2 pixels outward, so shrinking the window rect by
  // 2 keeps it fully inside.
  const int in = w / 2 + 1;  // the pens stay inside the window
  // The frame reaches w pixels beyond the row's sides and 1 pixel above its top; r.bottom is
  // exclusive, so the bottom edge lies just below the row.
  const QRect frame = QRect(QPoint(r.left - w, r.top - 1), QPoint(r.right - 1 + w, r.bottom))
                          .intersected(m_window->rect().adjusted(in, in, -in, -in));
  painter.save();
  painter.setBrush(Qt::NoBrush);
  // The wider black pen is drawn first, and the white one over it leaves a one-pixel black edge on
  // each side.
  painter.setPen(QPen(Qt::black, w + 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
  painter.drawRect(frame);
  painter.setPen(QPen(Qt::white, w, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
  painter.drawRect(frame);
  painter.restore();
}

void BoardRowTips::showCurrent() {
  const auto& rows = m_session.painted(m_layout).rows;
  if (!m_current || *m_current >= rows.size()) return;
  const BoardRow& row = rows[*m_current];
  const WatchItem* item = itemOf(row);
  if (!item) return;
  const QRect rect(QPoint(row.rect.left, row.rect.top),
                   QPoint(row.rect.right - 1, row.rect.bottom - 1));
  // Passing rect lets Qt hide the tooltip once the pointer leaves the row.
  QToolTip::showText(m_window->mapToGlobal(rect.bottomLeft()),
                     rowToolTipText(*item, QDateTime::currentMSecsSinceEpoch()), m_window, rect);
}

bool BoardRowTips::eventFilter(QObject* watched, QEvent* event) {
  // Events of other objects pass through untouched.
  if (watched != m_window) return false;
  switch (event->type()) {
    case QEvent::ToolTip: {
      auto* help = static_cast<QHelpEvent*>(event);
      const QString text = toolTipAt(help->pos());
      if (text.isEmpty()) {
        QToolTip::hideText();
        // Returning true with an empty text still keeps the window's own tooltip handling from
        // running.
        event->ignore();
      } else {
        QToolTip::showText(help->globalPos(), text, m_window);
      }
      return true;
    }
    case QEvent::KeyPress: {
      const auto* key = static_cast<QKeyEvent*>(event);
      // Any modifier other than keypad lets the key through, so combinations like Ctrl+A reach the
      // window.
      if (key->modifiers() & ~Qt::KeypadModifier) return false;
      switch (key->key()) {
        case Qt::Key_Down:
          moveCurrent(1);
          return true;
        case Qt::Key_Up:
          moveCurrent(-1);
          return true;
        case Qt::Key_Home:
          moveTo(0);
          return true;
        case Qt::Key_End:
          // On an empty board this is -1, and moveTo clears the current row.
          moveTo(static_cast<long long>(m_session.painted(m_layout).rows.size()) - 1);
          return true;
        case Qt::Key_Escape:
          // Leaves the rows first; the window's own Escape comes after.
          if (!m_current) return false;
          setCurrentRow(std::nullopt);
          return true;
        case Qt::Key_Return:
        case Qt::Key_Enter: {
          const WatchItem* item = currentItem();
          // Without a current item, Enter is left to the window.
          if (!item) return false;
          emit rowActivated(*item);
          return true;
        }
        case Qt::Key_A: {
          const WatchItem* item = currentItem();
          if (!item) return false;
          emit acknowledgeRequested(*item);
          return true;
        }
        case Qt::Key_U: {
          const WatchItem* item = currentItem();
          if (!item) return false;
          emit endAcknowledgementRequested(*item);
          return true;
        }
        case Qt::Key_G: {
          // With a current row, G silences that row's group; otherwise it opens the group menu at
          // the window's top-left corner.
          if (const WatchItem* item = currentItem())
            emit silenceGroupRequested(item->group);
          else
            emit groupMenuRequested(m_window->mapToGlobal(QPoint(0, 0)));
          return true;
        }
        // S and L act whether or not there is a current row.
        case Qt::Key_S:
          emit silenceEverythingRequested();
          return true;
        case Qt::Key_L:
          emit ackListRequested();
          return true;
        default:
          return false;
      }
    }
    case QEvent::ContextMenu: {
      const auto* menu = static_cast<QContextMenuEvent*>(event);
      // The menu key opens the menu of the current row, a right click that of
      // the row under the pointer.
      const WatchItem* item = nullptr;
      QPoint at = menu->globalPos();
      // The keyboard menu opens at the current row's bottom-left; with no current row it keeps the
      // event's position and falls back to the board menu.
      if (menu->reason() == QContextMenuEvent::Keyboard) {
        item = currentItem();
        if (item) {
          // Indexing is in range because currentItem returned non-null only for a valid m_current.
          const BoardRect& r = m_session.painted(m_layout).rows[*m_current].rect;
          at = m_window->mapToGlobal(QPoint(r.left, r.bottom));
        }
      } else if (const BoardRow* row = rowAtPoint(menu->pos())) {
        item = itemOf(*row);
      }
      if (item)
        emit rowMenuRequested(*item, at);
      else
        emit boardMenuRequested(at);
      return true;
    }
    case QEvent::MouseButtonPress: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) m_pressedAt = mouse->position().toPoint();
      // Returns false so the window still receives the press.
      return false;
    }
    case QEvent::MouseButtonRelease: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      const QPoint at = mouse->position().toPoint();
      const bool click = mouse->button() == Qt::LeftButton && m_pressedAt &&
                         (at - *m_pressedAt).manhattanLength() <= kClickSlack;
      // Cleared on every release, so a later release without a left press is never taken for a
      // click.
      m_pressedAt.reset();
      if (!click) return false;
      if (const BoardRow* row = rowAtPoint(at))
        if (const WatchItem* item = itemOf(*row)) emit rowActivated(*item);
      // Returns false even after activation, so the window still sees the release.
      return false;
    }
    default:
      return false;
  }
}
