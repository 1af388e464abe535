/*
 * Keeps an ordered vector of watch items addressed by position, with field setters that write only
 * when the value differs and report whether they did, so a caller can publish just what changed.
 * Whole-item writes and range replacements carry an old acknowledgement over to a row that is
 * still down, and judge change by sameResult, not by plain equality. keepResults builds a reloaded
 * list by matching each fresh item to an earlier one on its configuration fields and copying the
 * earlier probe results into it. A matched sensor source also brings along the sensor rows that
 * followed it in the earlier list.
 */
#include "model/WatchList.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>
#include <utility>

void WatchList::insert(std::size_t index, WatchItem item) {
  // A position past the end appends: with 3 items, an index of 7 inserts at 3.
  if (index > m_items.size()) index = m_items.size();
  m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
}

bool WatchList::setStatus(std::size_t index, std::string status) {
  // An equal status returns false without writing, so the same status written twice counts as a
  // change only once.
  if (index >= m_items.size() || m_items[index].status == status) return false;
  m_items[index].status = std::move(status);
  return true;
}

bool WatchList::setStatusChar(std::size_t index, std::size_t charIndex, char c) {
  if (index >= m_items.size()) return false;
  std::string& status = m_items[index].status;
  // The status never grows: with status "ab", a charIndex of 2 returns false and leaves it alone.
  if (charIndex >= status.size() || status[charIndex] == c) return false;
  status[charIndex] = c;
  return true;
}

bool WatchList::setStatusAndMessage(std::size_t index, std::string status, std::string message) {
  if (index >= m_items.size()) return false;
  WatchItem& item = m_items[index];
  // Returns false only when both fields are equal; if either differs, both are written.
  if (item.status == status && item.message == message) return false;
  item.status = std::move(status);
  item.message = std::move(message);
  return true;
}

bool WatchList::setMessage(std::size_t index, std::string message) {
  if (index >= m_items.size() || m_items[index].message == message) return false;
  m_items[index].message = std::move(message);
  return true;
}

namespace {
// A probe's new results come without acknowledgements; the check thread
// applies them right after. Until then a row that stays down keeps its mark,
// so that an acknowledged row is not a change in every pass.
void keepAckMarks(const WatchItem& old, WatchItem& item) {
  // The mark is copied only when the old item had one, the new one has none, the new one is still
  // down by isItemDown, and itemIdentity shows the same item.
  if (!old.ack || item.ack || !isItemDown(item) || itemIdentity(old) != itemIdentity(item)) return;
  item.ack = old.ack;
  // Port results pair up by position, and a flag is copied only where the port number matches and
  // the new result is down.
  for (std::size_t p = 0; p < item.portResults.size() && p < old.portResults.size(); ++p)
    if (!item.portResults[p].up && item.portResults[p].port == old.portResults[p].port)
      item.portResults[p].acknowledged = old.portResults[p].acknowledged;
}
}  // namespace

bool WatchList::setPortResults(std::size_t index, std::vector<PortResult> results) {
  if (index >= m_items.size()) return false;
  const std::vector<PortResult>& old = m_items[index].portResults;
  // The same carry-over as keepAckMarks, done before the comparison, so a stored down port keeps
  // its acknowledged flag through a fresh result that lacks it.
  for (std::size_t p = 0; p < results.size() && p < old.size(); ++p)
    if (!results[p].up && results[p].port == old[p].port)
      results[p].acknowledged = old[p].acknowledged;
  // Identical results return false and leave the stored vector as it was.
  if (m_items[index].portResults == results) return false;
  m_items[index].portResults = std::move(results);
  return true;
}

bool WatchList::setItem(std::size_t index, WatchItem item) {
  if (index >= m_items.size()) return false;
  keepAckMarks(m_items[index], item);
  // Compared after keepAckMarks, so a kept mark is not a difference. The item is written even when
  // unchanged, which stores a new timing without reporting it.
  const bool changed = !sameResult(m_items[index], item);
  m_items[index] = std::move(item);
  return changed;
}

bool WatchList::applyAcknowledgements(std::size_t index, const std::vector<Acknowledgement>& acks,
                                      std::int64_t nowMs, std::vector<Acknowledgement>& ended) {
  if (index >= m_items.size()) return false;
  // The leading :: calls the free function of this name on the one item, not this member.
  return ::applyAcknowledgements(m_items[index], acks, nowMs, ended);
}

bool WatchList::setSince(std::size_t index, std::int64_t sinceMs) {
  if (index >= m_items.size() || m_items[index].sinceMs == sinceMs) return false;
  m_items[index].sinceMs = sinceMs;
  return true;
}

void WatchList::setTiming(std::size_t index, ProbeTiming timing) {
  if (index < m_items.size()) m_items[index].timing = std::move(timing);
}

bool WatchList::setCertNotAfter(std::size_t index, std::int64_t notAfterSec) {
  // certNotAfter is in seconds, unlike sinceMs, which is in milliseconds.
  if (index >= m_items.size() || m_items[index].certNotAfter == notAfterSec) return false;
  m_items[index].certNotAfter = notAfterSec;
  return true;
}

bool WatchList::replaceRange(std::size_t index, std::size_t count, std::vector<WatchItem> items) {
  if (index > m_items.size()) index = m_items.size();
  // The count is clamped to what is left: with 5 items, index 3 and count 10 replace 2 items.
  if (count > m_items.size() - index) count = m_items.size() - index;
  const auto first = m_items.begin() + static_cast<std::ptrdiff_t>(index);
  // With the same number of items, they are overwritten in place, pair by pair, and a change is
  // reported only if sameResult finds some pair different.
  if (count == items.size()) {
    for (std::size_t k = 0; k < count; ++k) keepAckMarks(first[static_cast<std::ptrdiff_t>(k)], items[k]);
    const bool same = std::equal(items.begin(), items.end(), first, sameResult);
    std::move(items.begin(), items.end(), first);
    return !same;
  }
  // When the counts differ, the range is erased and the new items are inserted at the same index,
  // and a change is always reported.
  m_items.erase(first, first + static_cast<std::ptrdiff_t>(count));
  m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(index),
                 std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  return true;
}

std::size_t WatchList::sensorRowsAfter(std::size_t index) const {
  // Returns 0 when the position is past the end or the item there is not a SensorSource.
  if (index >= m_items.size() || m_items[index].kind != ItemKind::SensorSource) return 0;
  const std::string& url = m_items[index].target;
  std::size_t m = 0;
  // Counts only the unbroken run: with a source at 4, sensors of its URL at 5 and 6, and some
  // other row at 7, the result is 2.
  for (std::size_t p = index + 1;
       p < m_items.size() && m_items[p].kind == ItemKind::Sensor && m_items[p].target == url; ++p)
    ++m;
  return m;
}

std::vector<WatchItem> keepResults(const std::vector<WatchItem>& previous,
                                   std::vector<WatchItem> fresh) {
  using Key = std::tuple<std::string, ItemKind, std::string, std::string, std::string, std::string>;
  auto keyOf = [](const WatchItem& i) {
    return Key{i.group, i.kind, i.title, i.target, i.ports, i.contains};
  };
  // Position of each earlier item by key; two equal items pair up in order.
  std::multimap<Key, std::size_t> earlier;
  // Sensor rows never enter the map; they reach the output only by following their source further
  // down.
  for (std::size_t i = 0; i < previous.size(); ++i)
    if (previous[i].kind != ItemKind::Sensor) earlier.emplace(keyOf(previous[i]), i);

  std::vector<WatchItem> out;
  out.reserve(fresh.size());
  for (WatchItem& item : fresh) {
    // An item without a target is never probed: the load's state is its state.
    const auto it = item.target.empty() ? earlier.end() : earlier.find(keyOf(item));
    if (it == earlier.end()) {
      out.push_back(std::move(item));
      continue;
    }
    const std::size_t p = it->second;
    // The entry is erased once used, so a second fresh item with the same key pairs with another
    // earlier item or with none, never with the same one twice.
    earlier.erase(it);
    // Only the probe results come from the earlier item: status, message, port results, timing,
    // certificate date and since. Every other field keeps the fresh value.
    item.status = previous[p].status;
    item.message = previous[p].message;
    item.portResults = previous[p].portResults;
    item.timing = previous[p].timing;
    item.certNotAfter = previous[p].certNotAfter;
    item.sinceMs = previous[p].sinceMs;
    out.push_back(std::move(item));
    // The earlier sensor rows are copied right after the kept source, stopping at the first row
    // that is not a Sensor with the source's target.
    if (previous[p].kind == ItemKind::SensorSource)
      for (std::size_t q = p + 1; q < previous.size() && previous[q].kind == ItemKind::Sensor &&
                                  previous[q].target == previous[p].target;
           ++q)
        out.push_back(previous[q]);
  }
  return out;
}
