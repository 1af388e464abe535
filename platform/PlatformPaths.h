// Where things are on a Linux desktop.
#pragma once

#include <string>

// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config (or the passwd
// home when HOME is unset); always with a trailing "/".
std::string xdgConfigHome();
// $XDG_STATE_HOME when set and absolute, else $HOME/.local/state (or the
// passwd home when HOME is unset); always with a trailing "/".
std::string xdgStateHome();
// The history database of the window programs and of vexilor-check --history:
// <xdgStateHome>vexilor/history.sqlite. Only its writer creates the folder.
std::string historyFilePath();
// Absolute path of the running program (/proc/self/exe); "" when unknown.
std::string selfExePath();
// Folder of the running program, with a trailing "/" ("./" when unknown).
std::string selfExeFolder();
// Creates every missing folder of path with mode 0700; false on failure.
bool makeFolders(const std::string& path);
// The user's private folder for sockets and lock files, with a trailing
// "/": $XDG_RUNTIME_DIR when set and absolute, else /tmp/vexilor-<uid>
// (made with mode 0700 when missing). Only a real folder (no link) owned by
// this user that nobody else may enter is taken; otherwise "" and, when
// `why` is given, a sentence saying what is wrong with which folder.
std::string privateRuntimeFolder(std::string* why = nullptr);
