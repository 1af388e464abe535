// The ordered list of watched items as one thread works on it: the loader
// fills one, and the check thread owns the one it probes. Nothing here is
// shared between threads; others read the immutable BoardSnapshot that the
// check thread publishes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/Acknowledgement.h"
#include "model/WatchItem.h"

// Items are addressed by position. The field writes tell whether anything
// changed, so that the check thread publishes only what is new.
class WatchList {
 public:
  WatchList() = default;
  explicit WatchList(std::vector<WatchItem> items) : m_items(std::move(items)) {}
  WatchList(const WatchList&) = delete;
  WatchList& operator=(const WatchList&) = delete;

  std::size_t size() const { return m_items.size(); }
  // The item at a position, or null past the end. Valid until the next write.
  const WatchItem* at(std::size_t index) const {
    return index < m_items.size() ? &m_items[index] : nullptr;
  }
  const std::vector<WatchItem>& items() const { return m_items; }
  // Hands the items over, leaving the list empty.
  std::vector<WatchItem> take() { return std::move(m_items); }

  void add(WatchItem item) { m_items.push_back(std::move(item)); }
  void insert(std::size_t index, WatchItem item);  // index is clamped to size()
  void replace(std::vector<WatchItem> items) { m_items = std::move(items); }

  // Field writes; each tells whether anything changed. Past the end they do nothing.
  bool setStatus(std::size_t index, std::string status);
  bool setStatusChar(std::size_t index, std::size_t charIndex, char c);  // ignored past the status
  bool setStatusAndMessage(std::size_t index, std::string status, std::string message);
  bool setMessage(std::size_t index, std::string message);
  bool setPortResults(std::size_t index, std::vector<PortResult> results);
  // Writes the item (or items) whole; a change of timing alone is no change.
  bool setItem(std::size_t index, WatchItem item);
  // A new timing is never a change of result: it is written, and not told.
  void setTiming(std::size_t index, ProbeTiming timing);
  bool setCertNotAfter(std::size_t index, std::int64_t notAfterSec);
  bool setSince(std::size_t index, std::int64_t sinceMs);
  // Marks the item as acknowledged or not by `acks`, and adds to `ended`
  // what its results end (see applyAcknowledgements).
  bool applyAcknowledgements(std::size_t index, const std::vector<Acknowledgement>& acks,
                             std::int64_t nowMs, std::vector<Acknowledgement>& ended);
  // Puts `items` in place of the `count` items from `index` on (clamped to the
  // list); tells whether anything changed.
  bool replaceRange(std::size_t index, std::size_t count, std::vector<WatchItem> items);

  // How many sensor rows of the source at `index` follow it: rows of kind
  // Sensor with the source's URL. 0 when that item is no sensor source.
  std::size_t sensorRowsAfter(std::size_t index) const;

 private:
  std::vector<WatchItem> m_items;
};

// A freshly loaded list with the results of the previous one carried over:
// an item whose group, kind, title, target and ports did not change keeps its
// status and message, and a kept sensor source keeps its sensors, so that a
// reload shows nothing as unchecked that was checked.
std::vector<WatchItem> keepResults(const std::vector<WatchItem>& previous,
                                   std::vector<WatchItem> fresh);
