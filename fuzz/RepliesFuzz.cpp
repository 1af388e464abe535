// The reply documents of the two HTTP probes on arbitrary body bytes: the
// HTTP-alive document and the sensor list, applied to a watch list as the
// probes apply a reply they fetched. The HTTP status varies with the length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Probes.h"
#include "core/WatchList.h"
#include "fuzz/FuzzCheck.h"

namespace {
// Never fetched: the probes are only handed bodies here.
const std::string kUrl = "http://127.0.0.1:9/status";
constexpr long kStatuses[] = {200, 200, 204, 301, 404, 500, 503};

WatchItem sensor(const std::string& url, const std::string& name) {
  WatchItem s;
  s.group = "G";
  s.kind = ItemKind::Sensor;
  s.title = name;
  s.target = url;
  s.status = "T";
  s.message = "old";
  return s;
}

// Applies the body; false when the probe refused it as no JSON. Any other
// exception escapes and counts as a crash.
template <class Apply>
bool apply(Apply&& f) {
  try {
    f();
    return true;
  } catch (const ProbeError&) {
    return false;
  }
}

// The item's identity stays; its status is one up/down character.
void checkProbed(const WatchItem& before, const WatchItem& after) {
  FUZZ_CHECK(after.kind == before.kind && after.group == before.group &&
             after.title == before.title && after.target == before.target &&
             after.ports == before.ports);
  FUZZ_CHECK(after.status == "T" || after.status == "F");
}

void fuzzAlive(std::string_view body, long status) {
  WatchList list;
  WatchItem item = makeHttpAliveItem("G", "web", kUrl);
  item.message = "old";
  list.add(makeTcpItem("G", "before", "127.0.0.1", "1,2"));
  list.add(item);
  list.add(makeTcpItem("G", "after", "127.0.0.1", "3"));
  const std::vector<WatchItem> start = list.snapshot();

  Probes probes(list);
  const bool read = apply([&] { probes.applyAliveReply(1, item, status, body); });
  const std::vector<WatchItem> once = list.snapshot();
  FUZZ_CHECK(once.size() == start.size() && once[0] == start[0] && once[2] == start[2]);
  checkProbed(start[1], once[1]);
  FUZZ_CHECK(read || once[1].message == "old");

  // The same reply again changes nothing more.
  probes.clearChanges();
  FUZZ_CHECK(apply([&] { probes.applyAliveReply(1, item, status, body); }) == read);
  FUZZ_CHECK(list.snapshot() == once);
  FUZZ_CHECK(!probes.hasChanges());
}

// `existing` sensors of the source already follow it.
void fuzzSensors(std::string_view body, long status, std::size_t existing) {
  WatchList list;
  const WatchItem source = makeSensorSource("G", kUrl);
  list.add(makeTcpItem("G", "before", "127.0.0.1", "1"));
  list.add(source);
  for (std::size_t j = 0; j < existing; ++j) list.add(sensor(kUrl, "s" + std::to_string(j)));
  list.add(sensor(kUrl + "/other", "next source's"));  // not this source's: stays untouched
  list.add(makeHttpAliveItem("G", "after", kUrl));
  const std::vector<WatchItem> start = list.snapshot();

  Probes probes(list);
  const bool read = apply([&] { probes.applySensorReply(1, source, status, body); });
  const std::vector<WatchItem> once = list.snapshot();
  // The sensors after the source are updated in place or added after the
  // existing ones; nothing else moves or changes.
  FUZZ_CHECK(once.size() >= start.size());
  const std::size_t added = once.size() - start.size();
  FUZZ_CHECK(read || added == 0);
  FUZZ_CHECK(once[0] == start[0] && once[1] == start[1]);
  for (std::size_t j = 0; j < existing + added; ++j) {
    const WatchItem& s = once[2 + j];
    FUZZ_CHECK(s.kind == ItemKind::Sensor && s.group == "G" && s.target == kUrl);
    FUZZ_CHECK(s.status == "T" || s.status == "F");
    FUZZ_CHECK(s.ports.empty());
  }
  for (std::size_t k = 2 + existing; k < start.size(); ++k) FUZZ_CHECK(once[k + added] == start[k]);
  if (!read)
    for (std::size_t k = 0; k < start.size(); ++k) FUZZ_CHECK(once[k] == start[k]);

  // The same reply again updates the same sensors in place, to the same values.
  probes.clearChanges();
  FUZZ_CHECK(apply([&] { probes.applySensorReply(1, source, status, body); }) == read);
  FUZZ_CHECK(list.snapshot() == once);
  FUZZ_CHECK(!probes.hasChanges());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const long status = kStatuses[size % std::size(kStatuses)];
  fuzzAlive(body, status);
  fuzzSensors(body, status, 0);
  fuzzSensors(body, status, size % 4);
  return 0;
}
