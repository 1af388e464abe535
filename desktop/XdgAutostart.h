// The XDG autostart entry of a program: <config home>/autostart/<name>.desktop.
#pragma once

#include <string>

std::string autostartFileName(const std::string& name);
// Quotes one program path for an Exec= line (desktop-entry rules, both levels).
std::string quoteExecValue(const std::string& path);
// Undoes quoteExecValue for a line holding exactly one argument; false otherwise.
bool unquoteExecValue(const std::string& value, std::string& path);
// True when the entry exists, is not Hidden=true and starts exactly programPath.
bool autostartEntryMatches(const std::string& name, const std::string& programPath);
// Writes the entry (folders made 0700); false when it cannot be written.
bool writeAutostartEntry(const std::string& name, const std::string& programPath);
void deleteAutostartEntry(const std::string& name);

// The running program's own entry: set when it exists, is not Hidden=true and
// starts exactly this program.
bool isAutostartEnabled(const std::string& name);
// Writes the entry for this program; false when it cannot be written.
bool enableAutostart(const std::string& name);
void disableAutostart(const std::string& name);
