// The XDG autostart entry of a program: <config home>/autostart/<name>.desktop.
#pragma once

#include <string>

std::string AutostartFileName(const std::string& name);
// Quotes one program path for an Exec= line (desktop-entry rules, both levels).
std::string QuoteExecValue(const std::string& path);
// Undoes QuoteExecValue for a line holding exactly one argument; false otherwise.
bool UnquoteExecValue(const std::string& value, std::string& path);
// True when the entry exists, is not Hidden=true and starts exactly programPath.
bool AutostartEntryMatches(const std::string& name, const std::string& programPath);
// Writes the entry (folders made 0700); false when it cannot be written.
bool WriteAutostartEntry(const std::string& name, const std::string& programPath);
void DeleteAutostartEntry(const std::string& name);
