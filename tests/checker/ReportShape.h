// Checks shared by the report tests: the JSON report's shape, and that its
// "up" agrees with the text report item by item.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vxtest {

// The keys of a JSON object, sorted.
inline std::set<std::string> keysOf(const nlohmann::json& j) {
  std::set<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.insert(key);
  return keys;
}

// Every key of the report, and no other, each of its type.
inline void expectReportShape(const nlohmann::json& j) {
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(keysOf(j), (std::set<std::string>{"schema", "config", "passes", "lastPassAgeSeconds",
                                                   "options", "items"}));
  EXPECT_EQ(j.value("schema", 0), 1);
  EXPECT_TRUE(j["config"].is_string());
  EXPECT_TRUE(j["passes"].is_number_integer());
  // Seconds since the last finished pass, null when there was none.
  if (j["passes"] == 0) {
    EXPECT_TRUE(j["lastPassAgeSeconds"].is_null());
  } else {
    EXPECT_TRUE(j["lastPassAgeSeconds"].is_null() || j["lastPassAgeSeconds"].is_number());
    if (j["lastPassAgeSeconds"].is_number()) {
      EXPECT_GE(j["lastPassAgeSeconds"].get<double>(), 0.0);
    }
  }
  const auto& options = j["options"];
  ASSERT_TRUE(options.is_object());
  EXPECT_EQ(keysOf(options), (std::set<std::string>{"align", "width", "autoHide", "timeout",
                                                    "checkInterval", "retries", "maxInFlight"}));
  EXPECT_TRUE(options["align"].is_string());
  EXPECT_TRUE(options["width"].is_number_integer());
  EXPECT_TRUE(options["autoHide"].is_boolean());
  EXPECT_TRUE(options["timeout"].is_number_integer());
  EXPECT_TRUE(options["checkInterval"].is_number_integer());
  EXPECT_TRUE(options["retries"].is_number_integer());
  EXPECT_TRUE(options["maxInFlight"].is_number_integer());
  ASSERT_TRUE(j["items"].is_array());
  const std::set<std::string> itemKeys{"group",  "kind",    "title", "target", "ports",
                                       "status", "message", "up",    "ms"};
  const std::set<std::string> kinds{"tcp", "http", "sensor-source", "sensor", "page"};
  for (const auto& item : j["items"]) {
    SCOPED_TRACE(item.dump());
    ASSERT_TRUE(item.is_object());
    // TCP items add their per-port results.
    std::set<std::string> keys = keysOf(item);
    if (item.value("kind", "") == "tcp" && keys.erase("portResults") == 1) {
      for (const auto& port : item["portResults"]) {
        EXPECT_EQ(keysOf(port),
                  (std::set<std::string>{"port", "up", "reason", "ms", "acknowledged"}));
        EXPECT_TRUE(port["acknowledged"].is_boolean());
        // Only a down port is acknowledged.
        if (port["up"] == true) {
          EXPECT_EQ(port["acknowledged"], false);
        }
        EXPECT_TRUE(port["port"].is_number_integer() || port["port"].is_string());
        EXPECT_TRUE(port["up"].is_boolean());
        EXPECT_TRUE(port["reason"].is_string());
        EXPECT_TRUE(port["ms"].is_number() || port["ms"].is_null());
      }
    }
    // An HTTPS item names the day its server's certificate ends.
    if (keys.erase("certExpires") == 1) {
      EXPECT_NE(item.value("kind", ""), "tcp");
      EXPECT_TRUE(item["certExpires"].is_string());
      EXPECT_EQ(item["certExpires"].get<std::string>().size(), 10u);
    }
    // Every kind that is probed (all but a source's sensors) has the time-out,
    // retries and interval in force, in ms and tries.
    if (item.value("kind", "") != "sensor") {
      for (const char* key : {"timeout", "retries", "every"}) {
        EXPECT_TRUE(keys.erase(key) == 1 && item[key].is_number_integer()) << key;
      }
      EXPECT_GT(item.value("timeout", 0), 0);
      EXPECT_GE(item.value("retries", -1), 0);
    }
    // A down item that is acknowledged or silenced says by whom and until when.
    if (keys.erase("ack") == 1) {
      const auto& ack = item["ack"];
      EXPECT_EQ(item["up"], false);
      EXPECT_EQ(keysOf(ack), (std::set<std::string>{"by", "at", "until", "note", "scope"}));
      EXPECT_TRUE(ack["by"].is_string());
      EXPECT_TRUE(ack["at"].is_number());
      EXPECT_TRUE(ack["until"].is_number() || ack["until"].is_null());
      EXPECT_TRUE(ack["note"].is_string());
      EXPECT_EQ((std::set<std::string>{"item", "group", "everything"}).count(ack.value("scope", "")),
                1u);
    }
    EXPECT_EQ(keys, itemKeys);
    EXPECT_TRUE(item["ms"].is_number() || item["ms"].is_null());
    for (const char* key : {"group", "kind", "title", "target", "ports", "status", "message"})
      EXPECT_TRUE(item[key].is_string()) << key;
    EXPECT_TRUE(item["up"].is_boolean() || item["up"].is_null());
    EXPECT_EQ(kinds.count(item.value("kind", "")), 1u);
    if (item.value("kind", "") != "tcp") {
      EXPECT_EQ(item["ports"], "");
    }
  }
}

// The text report has a summary line, then one line per item in the same
// order, each starting with its state: "UP   ...", "DOWN ...", "ACK  ..."
// (down, but acknowledged) or "?    ..." (not checked); a sensor source's
// line ("STATE [group] import ...") counts only while the source stands for
// its sensors (down).
inline void expectUpAgreesWithText(const nlohmann::json& j, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto& items = j["items"];
  ASSERT_EQ(lines.size(), items.size() + 1) << text;
  int down = 0, unknown = 0, acknowledged = 0, counted = 0;
  std::string downTitles, unknownTitles;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const std::string& line = lines[i + 1];
    SCOPED_TRACE(line);
    const bool isSource = item["kind"] == "sensor-source";
    const bool shown = !isSource || item["up"] == false;
    const bool acked = item.contains("ack");
    if (isSource) {
      EXPECT_NE(line.find("] import "), std::string::npos);
      if (!shown) {
        EXPECT_EQ(line.rfind(item["up"].is_null() ? "?    [" : "UP   [", 0), 0u);
      }
    }
    if (!shown) continue;
    ++counted;
    const std::string title = item[isSource ? "target" : "title"].get<std::string>();
    if (item["up"].is_null()) {
      ++unknown;
      unknownTitles += (unknownTitles.empty() ? "" : ", ") + title;
      EXPECT_EQ(line.rfind("?    [", 0), 0u);
    } else if (acked) {
      ++acknowledged;
      EXPECT_EQ(line.rfind("ACK  [", 0), 0u);
    } else if (!item["up"].get<bool>()) {
      ++down;
      downTitles += (downTitles.empty() ? "" : ", ") + title;
      EXPECT_EQ(line.rfind("DOWN [", 0), 0u);
    } else {
      EXPECT_EQ(line.rfind("UP   [", 0), 0u);
    }
  }
  auto itemCount = [](int n) { return std::to_string(n) + (n == 1 ? " item" : " items"); };
  const std::string of = " of " + itemCount(counted) + " ";
  const std::string aside =
      acknowledged > 0 ? " (" + std::to_string(acknowledged) + " acknowledged)" : "";
  const int up = counted - down - unknown - acknowledged;
  const std::string perfData = " | up=" + std::to_string(up) + " down=" + std::to_string(down) +
                               " unknown=" + std::to_string(unknown) +
                               " acknowledged=" + std::to_string(acknowledged);
  EXPECT_EQ(lines[0],
            (down > 0 ? "VEXILOR CRITICAL - " + std::to_string(down) + of + "down" + aside + ": " +
                            downTitles
             : unknown > 0 ? "VEXILOR UNKNOWN - " + std::to_string(unknown) + of + "not checked" +
                                 aside + ": " + unknownTitles
                           : "VEXILOR OK - " + itemCount(up) + " up" +
                                 (acknowledged > 0
                                      ? ", " + std::to_string(acknowledged) + " acknowledged"
                                      : "")) +
                perfData);
}

}  // namespace vxtest
