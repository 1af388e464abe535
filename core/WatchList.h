// The ordered list of watched items, shared by the check thread (the only
// writer once it runs) and the windows (readers).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/WatchItem.h"

// One mutex guards the vector and every field of every item: writers take it
// for each insertion, each field write and the swap of a rebuilt list; readers
// copy what they need under it. Nobody holds it while waiting for anything else.
// Items are addressed by position; only the check thread (or start-up, before
// it runs) inserts or replaces, so positions it holds stay valid for it.
class WatchList {
 public:
  WatchList() = default;
  WatchList(const WatchList&) = delete;
  WatchList& operator=(const WatchList&) = delete;

  std::size_t size() const;
  // A copy of the item at a position, or nothing past the end.
  std::optional<WatchItem> at(std::size_t index) const;
  // A copy of every item as it is now.
  std::vector<WatchItem> snapshot() const;

  void add(WatchItem item);
  void insert(std::size_t index, WatchItem item);  // index is clamped to size()
  // Puts `items` in place of the current items in one step, so that a reader
  // sees the list before or after, never half-built.
  void replace(std::vector<WatchItem> items);

  // Field writes; each tells whether anything changed. Past the end they do nothing.
  bool setStatus(std::size_t index, std::string status);
  bool setStatusChar(std::size_t index, std::size_t charIndex, char c);  // ignored past the status
  bool setStatusAndMessage(std::size_t index, std::string status, std::string message);
  bool setMessage(std::size_t index, std::string message);
  bool setItem(std::size_t index, WatchItem item);
  // Puts `items` in place of the `count` items from `index` on (clamped to the
  // list) in one step; tells whether anything changed.
  bool replaceRange(std::size_t index, std::size_t count, std::vector<WatchItem> items);

  // Runs f(items) with the lock held, for readers that need several items at once.
  template <class F>
  auto withLock(F&& f) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return f(m_items);
  }

 private:
  mutable std::mutex m_lock;
  std::vector<WatchItem> m_items;
};

// A freshly loaded list with the results of the previous one carried over:
// an item whose group, kind, title, target and ports did not change keeps its
// status and message, and a kept sensor source keeps its sensors, so that a
// reload shows nothing as unchecked that was checked.
std::vector<WatchItem> keepResults(const std::vector<WatchItem>& previous,
                                   std::vector<WatchItem> fresh);
