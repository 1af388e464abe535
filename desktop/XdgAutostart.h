// The XDG autostart entry of a program: <config home>/autostart/<name>.desktop.
#pragma once

#include <string>
#include <vector>

std::string autostartFileName(const std::string& name);
// Quotes one argument for an Exec= line (desktop-entry rules, both levels).
std::string quoteExecValue(const std::string& argument);
// The Exec= value for a command: each argument quoted, separated by spaces.
std::string execLine(const std::vector<std::string>& command);
// Undoes execLine: splits an Exec= value into its arguments (quoted or
// plain); false when a quote is not closed.
bool parseExecLine(const std::string& value, std::vector<std::string>& command);
// Undoes quoteExecValue for a line holding exactly one argument; false otherwise.
bool unquoteExecValue(const std::string& value, std::string& argument);
// True when the entry exists, is not Hidden=true and runs exactly command.
bool autostartEntryMatches(const std::string& name, const std::vector<std::string>& command);
// Writes the entry (folders made 0700); false when it cannot be written.
bool writeAutostartEntry(const std::string& name, const std::vector<std::string>& command);
void deleteAutostartEntry(const std::string& name);

// The command that starts this program again as it was started: its own path,
// then `--config` with the file made absolute (the session starts autostart
// entries from another folder) when one was given.
std::vector<std::string> selfCommand(const std::string& configFile);

// The name of the entry for command: `base` when it names no configuration
// file, else base-<16 hex digits of the file's path>, so that programs of
// different files (two side bars, say) each keep an entry of their own.
std::string autostartNameFor(const std::string& base, const std::vector<std::string>& command);

// The running program's own entry: set when it exists, is not Hidden=true and
// runs exactly command.
bool isAutostartEnabled(const std::string& name, const std::vector<std::string>& command);
// Writes the entry for command; false when it cannot be written.
bool enableAutostart(const std::string& name, const std::vector<std::string>& command);
void disableAutostart(const std::string& name);
