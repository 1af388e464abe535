// The reply documents of the two HTTP probes on arbitrary body bytes: the
// HTTP-alive document and the sensor list, applied to a watch list as the
// probes apply a reply they fetched. The HTTP status varies with the length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "probe/Probes.h"
#include "model/WatchList.h"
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

// Applies the body; false when the probe refused it (it then raises a
// ProbeError for the diagnostics). Any other exception escapes and counts as
// a crash.
template <class Apply>
bool apply(Apply&& f) {
  try {
    f();
    return true;
  } catch (const ProbeError&) {
    return false;
  }
}

bool sameIdentity(const WatchItem& a, const WatchItem& b) {
  return a.kind == b.kind && a.group == b.group && a.title == b.title && a.target == b.target &&
         a.ports == b.ports;
}

void fuzzAlive(const std::string& body, long status) {
  WatchList list;
  WatchItem item = makeHttpAliveItem("G", "web", kUrl);
  item.message = "old";
  list.add(makeTcpItem("G", "before", "127.0.0.1", "1,2"));
  list.add(item);
  list.add(makeTcpItem("G", "after", "127.0.0.1", "3"));
  const std::vector<WatchItem> start = list.items();

  Probes probes(list);
  const bool read = apply([&] { probes.applyAliveReply(1, item, status, body); });
  const std::vector<WatchItem> once = list.items();
  FUZZ_CHECK(once.size() == start.size() && once[0] == start[0] && once[2] == start[2]);
  FUZZ_CHECK(sameIdentity(start[1], once[1]));
  // Up or down, never left as it was; a refused reply is down with its reason.
  FUZZ_CHECK(once[1].status == "T" || once[1].status == "F");
  FUZZ_CHECK(read || (once[1].status == "F" && !once[1].message.empty()));
  FUZZ_CHECK(read || (status >= 200 && status <= 299) == (once[1].message.rfind("HTTP ", 0) != 0));
  FUZZ_CHECK(once[1].message.size() <= Probes::kMaxReplyText + 3);

  // The same reply again changes nothing more.
  probes.clearChanges();
  FUZZ_CHECK(apply([&] { probes.applyAliveReply(1, item, status, body); }) == read);
  FUZZ_CHECK(list.items() == once);
  FUZZ_CHECK(!probes.hasChanges());
}

// `existing` sensors of the source already follow it.
void fuzzSensors(const std::string& body, long status, std::size_t existing) {
  WatchList list;
  const WatchItem source = makeSensorSource("G", kUrl);
  list.add(makeTcpItem("G", "before", "127.0.0.1", "1"));
  list.add(source);
  for (std::size_t j = 0; j < existing; ++j) list.add(sensor(kUrl, "s" + std::to_string(j)));
  list.add(sensor(kUrl + "/other", "next source's"));  // not this source's: stays untouched
  list.add(makeHttpAliveItem("G", "after", kUrl));
  const std::vector<WatchItem> start = list.items();
  const std::size_t tail = start.size() - 2 - existing;  // the items after the sensors

  Probes probes(list);
  const bool read = apply([&] { probes.applySensorReply(1, source, status, body); });
  const std::vector<WatchItem> once = list.items();
  FUZZ_CHECK(once.size() >= 2 + tail);
  const std::size_t rows = once.size() - 2 - tail;
  // Nothing before the source or after its sensors moves or changes.
  FUZZ_CHECK(once[0] == start[0] && sameIdentity(once[1], start[1]));
  for (std::size_t k = 0; k < tail; ++k)
    FUZZ_CHECK(once[2 + rows + k] == start[2 + existing + k]);
  FUZZ_CHECK(rows <= Probes::kMaxSensors + 1);
  for (std::size_t j = 0; j < rows; ++j) {
    const WatchItem& s = once[2 + j];
    FUZZ_CHECK(s.kind == ItemKind::Sensor && s.group == "G" && s.target == kUrl);
    FUZZ_CHECK(s.status == "T" || s.status == "F");
    FUZZ_CHECK(s.ports.empty());
    FUZZ_CHECK(s.title.size() <= Probes::kMaxReplyText + 3);
  }
  if (read) {
    FUZZ_CHECK(once[1].status == "T");
  } else if (existing == 0) {
    // A dead source without sensors stands for them as one down row.
    FUZZ_CHECK(rows == 0 && once[1].status == "F" && !once[1].message.empty());
    FUZZ_CHECK(isItemShown(once[1]) && isItemDown(once[1]));
  } else {
    // Its sensors keep their rows and show down with the reason.
    FUZZ_CHECK(rows == existing && once[1].status == "T");
    for (std::size_t j = 0; j < rows; ++j)
      FUZZ_CHECK(once[2 + j].status == "F" && !once[2 + j].message.empty());
  }

  // The same reply again gives the same rows.
  probes.clearChanges();
  FUZZ_CHECK(apply([&] { probes.applySensorReply(1, source, status, body); }) == read);
  FUZZ_CHECK(list.items() == once);
  FUZZ_CHECK(!probes.hasChanges());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const long status = kStatuses[size % std::size(kStatuses)];
  fuzzAlive(body, status);
  fuzzSensors(body, status, 0);
  fuzzSensors(body, status, size % 4);
  return 0;
}
