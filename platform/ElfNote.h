// Reads the version note that the build puts into each program.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The four numbers of the note owned by "Vexilor" (type 1) in the PT_NOTE
// segments of an ELF file; nothing when the file is no ELF file or has none.
std::optional<std::array<std::uint32_t, 4>> ReadVersionNote(const std::string& path);
