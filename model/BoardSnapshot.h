// What the check thread publishes: the items as they stood when results
// changed, with the pass they belong to. Immutable once made: readers on any
// thread (windows, notifier, reports) hold it by pointer for as long as they
// need it and lock nothing to read it.
#pragma once

#include <memory>
#include <vector>

#include "model/Acknowledgement.h"
#include "model/WatchItem.h"

// Items drawn and counted, by state (a sensor source only while it stands
// for its sensors): the one count that the board and every report use.
struct ItemCounts {
  int up = 0;
  int down = 0;          // down and not acknowledged
  int unknown = 0;
  int acknowledged = 0;  // down, but acknowledged or silenced
  int of(ItemState state) const {
    return state == ItemState::Up ? up : state == ItemState::Down ? down : unknown;
  }
};
ItemCounts countItems(const std::vector<WatchItem>& items);

struct BoardSnapshot {
  std::vector<WatchItem> items;
  // Every acknowledgement and silence in force, also of items not on this
  // board (never null).
  AcknowledgementSet acks = noAcknowledgements();
  long long passes = 0;  // passes finished when it was made
  ItemCounts counts;     // of items
  // Made at the end of a pass for its new response times alone: every
  // result, row and acknowledgement is as in the snapshot published before.
  bool newTimesOnly = false;
};
using BoardSnapshotPtr = std::shared_ptr<const BoardSnapshot>;

// A snapshot of these items, counted once here.
BoardSnapshotPtr makeBoardSnapshot(std::vector<WatchItem> items, long long passes = 0,
                                   AcknowledgementSet acks = {});
