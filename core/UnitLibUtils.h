// Small helpers shared by the whole system: fields, an abortable pause, text
// decoding, the version text of a program file and the autostart entry.
#pragma once

#include <atomic>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Fields: every delimiter character ends one field and starts the next; runs
// are not merged. Fields count from 1. Delimiters are single bytes.
int FieldCount(std::string_view text, std::string_view delimiters);
std::string ExtractField(int n, std::string_view text, std::string_view delimiters);

// Set to cut a running DelayMs short; DelayMs clears it when it returns.
extern std::atomic<bool> DelayAbort;

// Sleeps ms milliseconds on the monotonic clock, in 1 ms steps below 10 ms and
// 10 ms steps otherwise (the last step only as long as what is left), ending
// after the current step once DelayAbort is set.
void DelayMs(int ms);
// The same pause, also ended after the current step by a stop request.
void DelayMs(int ms, std::stop_token stop);

// ASCII upper case; other bytes are kept.
std::string UpperAscii(std::string_view s);
// Leading and trailing white space (space, tab, CR, LF, VT, FF) removed.
std::string Trim(std::string_view s);

// Decodes bytes into UTF-8 text: a byte-order mark selects UTF-8, UTF-16 LE or
// UTF-16 BE (and is dropped); text without one is taken as UTF-8.
std::string DecodeText(std::string_view bytes);
// Cuts text into lines at CR LF, CR or LF. A final line break ends the last
// line; it does not start an empty one.
std::vector<std::string> SplitLines(std::string_view text);

// Product version of a program file, "a.b.c.d", read from the version note the
// build puts into each program; "0" for a file without one or no ELF file.
std::string GetVersionText(const std::string& path);
// Absolute path of the running program.
std::string GetProgramPath();
// Folder of the running program, with a trailing "/".
std::string GetProgramFolder();

// Autostart entry `<name>.desktop` in the user's XDG autostart folder.
bool IsAutostart(const std::string& name);
void SetAutostart(const std::string& name);
void RemoveAutostart(const std::string& name);
