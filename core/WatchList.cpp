#include "core/WatchList.h"

#include <utility>

std::size_t WatchList::size() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_items.size();
}

std::optional<WatchItem> WatchList::at(std::size_t index) const {
  std::lock_guard<std::mutex> guard(m_lock);
  if (index >= m_items.size()) return std::nullopt;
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
  if (index >= m_items.size() || m_items[index].status == status) return false;
  m_items[index].status = std::move(status);
  return true;
}

bool WatchList::setStatusChar(std::size_t index, std::size_t charIndex, char c) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (index >= m_items.size()) return false;
  std::string& status = m_items[index].status;
  if (charIndex >= status.size() || status[charIndex] == c) return false;
  status[charIndex] = c;
  return true;
}

bool WatchList::setStatusAndMessage(std::size_t index, std::string status, std::string message) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (index >= m_items.size()) return false;
  WatchItem& item = m_items[index];
  if (item.status == status && item.message == message) return false;
  item.status = std::move(status);
  item.message = std::move(message);
  return true;
}

bool WatchList::setItem(std::size_t index, WatchItem item) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (index >= m_items.size() || m_items[index] == item) return false;
  m_items[index] = std::move(item);
  return true;
}
