// What both window programs do around their window: the command line, the
// display check before Qt starts, for a program that runs once per display
// and configuration file the check for one already running, the termination
// signals, the application object and the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QApplication;
class QWidget;
class SingleInstance;

struct WindowProgramArguments {
  std::string configFile;  // --config FILE; empty: the per-user file
  int exitCode = -1;       // 0 or more: the program ends now with this status
};

// Handles --version and --help (printed to standard output, status 0) and
// takes --config FILE out of argv, leaving the rest for Qt. A --config
// without a file name is reported on standard error (status 2).
WindowProgramArguments parseWindowProgramArguments(int& argc, char** argv, const char* program,
                                                   const char* description);

struct WindowProgramInfo {
  const char* name;         // the program's name: "VexilorMetro", "Vexilor"; its WM_CLASS
  const char* title;        // its window's title: "Vexilor Metro", "Vexilor"
  const char* description;  // one line for --help
  const char* noDisplay;    // why it needs a display, said when there is none
  // The window relies on X11 window properties: on a Wayland desktop the
  // program runs through XWayland unless the user chose a platform.
  bool needsX11 = false;
  // One per display and configuration file: a later start with the same
  // file on the same display raises this one's window and ends with status 0.
  bool singleInstance = false;
};

class WindowProgram {
 public:
  // Reads the arguments; unless they end the program, checks for a display,
  // for a single-instance program claims the display and file or has the
  // holder raise its window (saying so on standard output), blocks SIGTERM, SIGINT and SIGHUP
  // before any thread starts (threads inherit the mask), sets up HTTP and makes the application
  // object.
  WindowProgram(int& argc, char** argv, const WindowProgramInfo& info);
  ~WindowProgram();
  WindowProgram(const WindowProgram&) = delete;
  WindowProgram& operator=(const WindowProgram&) = delete;

  // 0 or more: the program ends now with this status (arguments answered
  // or wrong, no display, already running). The application object then
  // does not exist.
  int earlyExit() const { return m_earlyExit; }
  const std::string& configFile() const { return m_configFile; }
  QApplication& application() { return *m_app; }

  // Runs the event loop until the window has closed. SIGTERM, SIGINT and
  // SIGHUP close it like a close request (its orderly stop runs) and end
  // the loop: the program then ends with status 0. A later start of a
  // single-instance program runs `raise` (default: show, raise and activate
  // the window).
  int exec(QWidget& window, std::function<void()> raise = {});

 private:
  class TerminationSignals;
  // False when the program ends now (another one raised, or not answering).
  bool claimDisplayAndFile(const char* name);
  int m_earlyExit = -1;
  std::string m_configFile;
  std::unique_ptr<TerminationSignals> m_signals;
  std::unique_ptr<QApplication> m_app;
  // After the application object: it serves from the event loop and goes first.
  std::unique_ptr<SingleInstance> m_instance;
};
