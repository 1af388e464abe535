/*
 * Exposes the custom-painted board rows to screen readers. A factory, installed once, returns a
 * BoardAccessible for any widget that has a direct BoardRowTips child. That object lists the
 * painted rows first and then the widget's own accessible children, so child indices below
 * rowCount() are rows. Each row is a BoardRowInterface, registered lazily by index and kept in
 * m_rows until the board object is destroyed. A row holds only its window and index and looks up
 * the board, painted row and item again on every query, so it always reflects the session's latest
 * paint.
 */
#include "board/BoardAccessible.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include "board/BoardRowTips.h"
#include "board/BoardSession.h"
#include "model/TextFields.h"

QString accessibleRowName(const WatchItem& item) {
  // A sensor source is named by its target passed through redactUrl; every other kind uses its
  // title.
  const std::string title =
      item.kind == ItemKind::SensorSource ? redactUrl(item.target) : item.title;
  return QString::fromStdString(item.group + ", " + title);
}

QString accessibleRowValue(const WatchItem& item) {
  QString value;
  // An acknowledgement takes precedence over the up or down state in the value.
  if (isItemAcknowledged(item)) {
    value = QStringLiteral("acknowledged");
  } else {
    switch (itemState(item)) {
      case ItemState::Up: value = QStringLiteral("up"); break;
      case ItemState::Down: value = QStringLiteral("down"); break;
      // Returns early, so an unchecked item never carries a message.
      case ItemState::Unknown: return QStringLiteral("not checked");
    }
  }
  std::string reason = item.message;
  // Dereferences the ack whenever isItemAcknowledged is true, so that check must imply the ack is
  // set.
  if (isItemAcknowledged(item)) reason = ackPrefix(*item.ack) + reason;
  if (!reason.empty()) value += QStringLiteral(": ") + QString::fromStdString(reason);
  return value;
}

namespace {

// One painted row: a list item without children of its own.
class BoardRowInterface : public QAccessibleInterface {
 public:
  // m_window is a QPointer, so once the window is gone every lookup below yields null rather than
  // a dangling widget.
  BoardRowInterface(QWidget* window, std::size_t index) : m_window(window), m_index(index) {}

  // A row becomes invalid when the board shrinks below its index or its painted row no longer maps
  // to a snapshot item; its registration in m_rows remains.
  bool isValid() const override { return board() && m_index < board()->rowCount() && item(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return m_window ? m_window->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override {
    return m_window ? QAccessible::queryAccessibleInterface(m_window) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  QString text(QAccessible::Text t) const override {
    const WatchItem* shown = item();
    if (!shown) return {};
    switch (t) {
      case QAccessible::Name: return accessibleRowName(*shown);
      case QAccessible::Value: return accessibleRowValue(*shown);
      case QAccessible::Description:
        // The bridge to AT-SPI passes no value for a list item: the
        // description begins with it, then tells the whole story.
        return accessibleRowValue(*shown) + QLatin1Char('\n') +
               rowToolTipText(*shown, QDateTime::currentMSecsSinceEpoch());
      default: return {};
    }
  }
  void setText(QAccessible::Text, const QString&) override {}

  QRect rect() const override {
    const BoardRow* r = paintedRow();
    if (!r || !m_window) return {};
    // BoardRect right and bottom are exclusive edges while QRect's bottom-right is inclusive; for
    // example, left 10 and right 110 give a QRect 100 wide.
    const QRect local(QPoint(r->rect.left, r->rect.top),
                      QPoint(r->rect.right - 1, r->rect.bottom - 1));
    // Only the top-left corner is mapped, so the size is unchanged and the rect is in screen
    // coordinates.
    return QRect(m_window->mapToGlobal(local.topLeft()), local.size());
  }
  QAccessible::Role role() const override { return QAccessible::ListItem; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.focusable = true;
    s.selectable = true;
    const BoardAccessible* b = board();
    // The current row counts as selected, but as focused only while the window itself has keyboard
    // focus.
    const bool current = b && b->tips() && b->tips()->currentRow() == m_index;
    s.focused = current && m_window && m_window->hasFocus();
    s.selected = current;
    // A row whose top lies at or below the window's height is marked offscreen.
    if (const BoardRow* r = paintedRow(); r && m_window && r->rect.top >= m_window->height())
      s.offscreen = true;
    if (!m_window || !m_window->isVisible()) s.invisible = true;
    return s;
  }

 private:
  BoardAccessible* board() const {
    // Asks Qt for the window's interface, which the factory made a BoardAccessible; for any other
    // interface, dynamic_cast gives null.
    return m_window ? dynamic_cast<BoardAccessible*>(QAccessible::queryAccessibleInterface(m_window))
                    : nullptr;
  }
  const BoardRow* paintedRow() const {
    const BoardAccessible* b = board();
    if (!b || !b->tips()) return nullptr;
    const auto& rows = b->tips()->session().painted(b->tips()->layout()).rows;
    return m_index < rows.size() ? &rows[m_index] : nullptr;
  }
  const WatchItem* item() const {
    const BoardAccessible* b = board();
    const BoardRow* r = paintedRow();
    if (!r) return nullptr;
    // b is non-null here because paintedRow returns a row only when a board with tips exists.
    const auto& snapshot = b->tips()->session().painted(b->tips()->layout()).snapshot;
    return snapshot && r->item < snapshot->items.size() ? &snapshot->items[r->item] : nullptr;
  }

  QPointer<QWidget> m_window;
  std::size_t m_index;
};

QAccessibleInterface* boardFactory(const QString&, QObject* object) {
  auto* window = qobject_cast<QWidget*>(object);
  if (!window) return nullptr;
  // Returning null leaves the object to Qt's other factories and its default interfaces.
  if (auto* tips = window->findChild<BoardRowTips*>(QString(), Qt::FindDirectChildrenOnly))
    return new BoardAccessible(window, tips);
  return nullptr;
}

}  // namespace

void installBoardAccessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(boardFactory);
}

BoardAccessible::BoardAccessible(QWidget* window, BoardRowTips* tips)
    : QAccessibleWidget(window, QAccessible::Window), m_tips(tips) {
  // Announcing stays off until something first asks Qt for this window's interface, so the tips
  // send accessibility events only after that.
  tips->setAnnouncing(true);
}

BoardAccessible::~BoardAccessible() {
  // Each row interface was handed to Qt's registry, so it is freed by its id; an id of 0 marks a
  // row that was never created.
  for (QAccessible::Id id : m_rows)
    if (id) QAccessible::deleteAccessibleInterface(id);
}

std::size_t BoardAccessible::rowCount() const {
  return m_tips ? m_tips->session().painted(m_tips->layout()).rows.size() : 0;
}

QAccessibleInterface* BoardAccessible::row(std::size_t index) const {
  if (index >= rowCount()) return nullptr;
  // Grows the table with 0 ids; 0 means the row is not registered yet.
  if (m_rows.size() <= index) m_rows.resize(index + 1, 0);
  if (!m_rows[index])
    m_rows[index] = QAccessible::registerAccessibleInterface(
        new BoardRowInterface(qobject_cast<QWidget*>(object()), index));
  return QAccessible::accessibleInterface(m_rows[index]);
}

int BoardAccessible::childCount() const {
  // Rows come first and the widget's own children follow, offset by the row count.
  return static_cast<int>(rowCount()) + QAccessibleWidget::childCount();
}

QAccessibleInterface* BoardAccessible::child(int index) const {
  const int rows = static_cast<int>(rowCount());
  if (index < 0) return nullptr;
  if (index < rows) return row(static_cast<std::size_t>(index));
  return QAccessibleWidget::child(index - rows);
}

int BoardAccessible::indexOfChild(const QAccessibleInterface* child) const {
  const int rows = static_cast<int>(rowCount());
  // Only rows registered so far can equal child, so unregistered slots are skipped and no new
  // interfaces are made here.
  for (int i = 0; i < rows && i < static_cast<int>(m_rows.size()); ++i)
    if (m_rows[static_cast<std::size_t>(i)] &&
        QAccessible::accessibleInterface(m_rows[static_cast<std::size_t>(i)]) == child)
      return i;
  const int own = QAccessibleWidget::indexOfChild(child);
  return own < 0 ? -1 : rows + own;
}

QAccessibleInterface* BoardAccessible::childAt(int x, int y) const {
  // The widget's own children are tried first. The row scan then registers an interface for each
  // row it checks and compares against screen-coordinate rects.
  if (QAccessibleInterface* own = QAccessibleWidget::childAt(x, y)) return own;
  const std::size_t rows = rowCount();
  for (std::size_t i = 0; i < rows; ++i)
    if (QAccessibleInterface* r = row(i); r && r->rect().contains(x, y)) return r;
  return nullptr;
}

QAccessibleInterface* BoardAccessible::focusChild() const {
  // The current row takes focus when it exists; otherwise focus goes to the widget's own handling.
  if (m_tips && m_tips->currentRow())
    if (QAccessibleInterface* r = row(*m_tips->currentRow())) return r;
  return QAccessibleWidget::focusChild();
}
