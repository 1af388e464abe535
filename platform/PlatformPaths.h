// Where things are on a Linux desktop.
#pragma once

#include <string>

// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config (or the passwd
// home when HOME is unset); always with a trailing "/".
std::string XdgConfigHome();
// Absolute path of the running program (/proc/self/exe); "" when unknown.
std::string SelfExePath();
// Creates every missing folder of path with mode 0700; false on failure.
bool MakeFolders(const std::string& path);
