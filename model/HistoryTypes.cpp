#include "model/HistoryTypes.h"

#include "model/TextFields.h"

#include <functional>
#include <string_view>

HistoryTime toHistoryTime(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::size_t HistoryKeyHash::operator()(const HistoryKey& key) const noexcept {
  const std::hash<std::string_view> h;
  std::size_t seed = static_cast<std::size_t>(key.kind);
  for (const std::string* s : {&key.group, &key.title, &key.target, &key.port})
    seed ^= h(*s) + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

const char* historyStateName(ItemState state) {
  switch (state) {
    case ItemState::Up:
      return "up";
    case ItemState::Down:
      return "down";
    case ItemState::Unknown:
      break;
  }
  return "unknown";
}

std::optional<double> HistoryUptime::percent() const {
  if (windowMs <= 0) return std::nullopt;
  return 100.0 * static_cast<double>(upMs) / static_cast<double>(windowMs);
}

HistoryKey historyKeyOf(const WatchItem& item, const std::string& port) {
  return {item.group, item.kind, item.title, redactUrl(item.target), port};
}
