// The Qt side of the test fixtures: every window test runs in one QApplication
// on the offscreen platform (unless QT_QPA_PLATFORM says otherwise), made by
// the main() of QtTestMain.cpp.
#pragma once

#include <chrono>
#include <functional>

namespace vxtest {

// Processes Qt events until done() holds or the time is up; true when it held.
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Processes the events that are due now, for about ms milliseconds.
void processEventsFor(int ms);

}  // namespace vxtest
