/*
 * Keeps WatchItem values behind one mutex. Readers get copies from at and snapshot, so no
 * reference into the vector outlives the lock. Writers change one field, one item or a whole
 * range, and each set method returns true only when something changed. replace and replaceRange
 * move the displaced items out, so they are destroyed after the lock is released. keepResults
 * works on plain vectors and carries the results of an earlier list into a freshly loaded one.
 */
#include "core/WatchList.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>
#include <utility>

std::size_t WatchList::size() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_items.size();
}

std::optional<WatchItem> WatchList::at(std::size_t index) const {
  std::lock_guard<std::mutex> guard(m_lock);
  if (index >= m_items.size()) return std::nullopt;
  // Returns a copy, or nullopt for an index past the end.
  return m_items[index];
}

std::vector<WatchItem> WatchList::snapshot() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_items;
}

void WatchList::add(WatchItem item) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_items.push_back(std::move(item));
}

void WatchList::insert(std::size_t index, WatchItem item) {
  std::lock_guard<std::mutex> guard(m_lock);
  // An index past the end appends instead of failing.
  if (index > m_items.size()) index = m_items.size();
  m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
}

void WatchList::replace(std::vector<WatchItem> items) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_items.swap(items);
  }
  // `items` now holds the old ones; they are freed here, unlocked.
}

bool WatchList::setStatus(std::size_t index, std::string status) {
  std::lock_guard<std::mutex> guard(m_lock);
  // False both for a bad index and for an unchanged value; the return does not tell them apart.
  if (index >= m_items.size() || m_items[index].status == status) return false;
  m_items[index].status = std::move(status);
  return true;
}

bool WatchList::setStatusChar(std::size_t index, std::size_t charIndex, char c) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (index >= m_items.size()) return false;
  std::string& status = m_items[index].status;
  // The status never grows: a charIndex at or past its length fails, so the length stays as the
  // loader set it.
  if (charIndex >= status.size() || status[charIndex] == c) return false;
  status[charIndex] = c;
  return true;
}

bool WatchList::setStatusAndMessage(std::size_t index, std::string status, std::string message) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (index >= m_items.size()) return false;
  WatchItem& item = m_items[index];
  // Counts as unchanged only when both match; otherwise both are written.
  if (item.status == status && item.message == message) return false;
  item.status = std::move(status);
  item.message = std::move(message);
  return true;
}

bool WatchList::setMessage(std::size_t index, std::string message) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (index >= m_items.size() || m_items[index].message == message) return false;
  m_items[index].message = std::move(message);
  return true;
}

bool WatchList::setItem(std::size_t index, WatchItem item) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Compares every field through the defaulted operator==.
  if (index >= m_items.size() || m_items[index] == item) return false;
  m_items[index] = std::move(item);
  return true;
}

bool WatchList::replaceRange(std::size_t index, std::size_t count, std::vector<WatchItem> items) {
  std::vector<WatchItem> old;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Index and count are clamped: with 5 items, index 3 and count 10 replace items 3 and 4.
    if (index > m_items.size()) index = m_items.size();
    if (count > m_items.size() - index) count = m_items.size() - index;
    const auto first = m_items.begin() + static_cast<std::ptrdiff_t>(index);
    // An identical range is left in place and reports no change.
    if (count == items.size() && std::equal(items.begin(), items.end(), first)) return false;
    // The old items move into old before the erase, so they are destroyed after the lock is
    // released.
    old.assign(std::make_move_iterator(first),
               std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
    m_items.erase(first, first + static_cast<std::ptrdiff_t>(count));
    m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(index),
                   std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  return true;  // `old` is freed here, unlocked
}

// Carries status and message from previous into each fresh item whose group, kind, title, target
// and ports all match. The matched entry is erased, so each earlier item is used at most once.
std::vector<WatchItem> keepResults(const std::vector<WatchItem>& previous,
                                   std::vector<WatchItem> fresh) {
  using Key = std::tuple<std::string, ItemKind, std::string, std::string, std::string>;
  auto keyOf = [](const WatchItem& i) { return Key{i.group, i.kind, i.title, i.target, i.ports}; };
  // Position of each earlier item by key; two equal items pair up in order.
  std::multimap<Key, std::size_t> earlier;
  for (std::size_t i = 0; i < previous.size(); ++i)
    if (previous[i].kind != ItemKind::Sensor) earlier.emplace(keyOf(previous[i]), i);

  std::vector<WatchItem> out;
  out.reserve(fresh.size());
  for (WatchItem& item : fresh) {
    // An item without a target is never probed: the load's state is its state.
    const auto it = item.target.empty() ? earlier.end() : earlier.find(keyOf(item));
    if (it == earlier.end()) {
      // An unmatched fresh item keeps the status the loader gave it.
      out.push_back(std::move(item));
      continue;
    }
    const std::size_t p = it->second;
    earlier.erase(it);
    item.status = previous[p].status;
    item.message = previous[p].message;
    out.push_back(std::move(item));
    // After a matched source, the sensors that directly follow it in previous with the same target
    // are copied too. For example, previous [source U, sensor U, sensor U, B] and fresh [source U,
    // B] give [source U, sensor U, sensor U, B].
    if (previous[p].kind == ItemKind::SensorSource)
      for (std::size_t q = p + 1; q < previous.size() && previous[q].kind == ItemKind::Sensor &&
                                  previous[q].target == previous[p].target;
           ++q)
        out.push_back(previous[q]);
  }
  return out;
}
