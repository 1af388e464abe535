#include "model/BoardSnapshot.h"

#include <utility>

ItemCounts countItems(const std::vector<WatchItem>& items) {
  ItemCounts counts;
  for (const WatchItem& item : items) {
    if (!isItemShown(item)) continue;
    switch (itemState(item)) {
      case ItemState::Up: ++counts.up; break;
      case ItemState::Down: ++(item.ack ? counts.acknowledged : counts.down); break;
      case ItemState::Unknown: ++counts.unknown; break;
    }
  }
  return counts;
}

BoardSnapshotPtr makeBoardSnapshot(std::vector<WatchItem> items, long long passes,
                                   AcknowledgementSet acks) {
  auto snapshot = std::make_shared<BoardSnapshot>();
  if (acks) snapshot->acks = std::move(acks);
  snapshot->counts = countItems(items);
  snapshot->items = std::move(items);
  snapshot->passes = passes;
  return snapshot;
}
