/*
 * Reads the program headers of a little-endian 32- or 64-bit ELF file and looks through its
 * PT_NOTE segments for one note with a fixed owner name, type and a 16-byte description. It checks
 * the identification bytes first, then picks the matching header structs for Walk. Walk reads each
 * note segment up to a size bound and passes it to ScanNotes, which returns the first matching
 * note as four 32-bit numbers.
 */
#include "platform/ElfNote.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace {
constexpr char kOwner[] = "Vexilor";
constexpr std::uint32_t kType = 1;
// Notes larger than this are not ours; it bounds what a corrupt file makes us read.
constexpr std::uint64_t kMaxNoteSegment = 1u << 20;

// Note names and descriptions are padded to 4 bytes: 5 rounds up to 8 and 8 stays 8.
std::uint32_t Align4(std::uint32_t v) { return (v + 3u) & ~3u; }

// Walks one PT_NOTE segment's bytes.
std::optional<std::array<std::uint32_t, 4>> ScanNotes(const std::vector<char>& seg) {
  std::size_t off = 0;
  // Each note begins with a 12-byte header of namesz, descsz and type.
  while (off + 12 <= seg.size()) {
    std::uint32_t namesz, descsz, type;
    std::memcpy(&namesz, &seg[off], 4);
    std::memcpy(&descsz, &seg[off + 4], 4);
    std::memcpy(&type, &seg[off + 8], 4);
    off += 12;
    const std::size_t nameEnd = off + Align4(namesz);
    // The check of the raw size comes first because Align4 wraps: for 0xFFFFFFFE it returns 0,
    // which would pass the end check.
    if (namesz > seg.size() || nameEnd > seg.size()) return std::nullopt;
    const std::size_t descEnd = nameEnd + Align4(descsz);
    if (descsz > seg.size() || descEnd > seg.size()) return std::nullopt;
    // sizeof kOwner counts the terminating NUL, as namesz does in ELF notes.
    if (type == kType && namesz == sizeof kOwner && std::memcmp(&seg[off], kOwner, namesz) == 0 &&
        descsz == 16) {
      std::array<std::uint32_t, 4> v{};
      std::memcpy(v.data(), &seg[nameEnd], 16);
      return v;
    }
    off = descEnd;
  }
  return std::nullopt;
}

template <class Ehdr, class Phdr>
std::optional<std::array<std::uint32_t, 4>> Walk(std::ifstream& f) {
  Ehdr eh{};
  f.seekg(0);
  if (!f.read(reinterpret_cast<char*>(&eh), sizeof eh)) return std::nullopt;
  // A program header size other than the struct's size makes the file unreadable here, which
  // guards the offset arithmetic below.
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0) return std::nullopt;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Phdr ph{};
    // The offset is computed in 64 bits, so a 32-bit e_phoff plus i times the entry size cannot
    // overflow.
    f.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<std::uint64_t>(i) * sizeof(Phdr)));
    if (!f.read(reinterpret_cast<char*>(&ph), sizeof ph)) return std::nullopt;
    // Segments that are not notes, or are empty or larger than the bound, are skipped without
    // being read.
    if (ph.p_type != PT_NOTE || ph.p_filesz == 0 || ph.p_filesz > kMaxNoteSegment) continue;
    std::vector<char> seg(static_cast<std::size_t>(ph.p_filesz));
    f.seekg(static_cast<std::streamoff>(ph.p_offset));
    if (!f.read(seg.data(), static_cast<std::streamsize>(seg.size()))) continue;
    if (auto v = ScanNotes(seg)) return v;
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::array<std::uint32_t, 4>> ReadVersionNote(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  unsigned char ident[EI_NIDENT]{};
  if (!f.read(reinterpret_cast<char*>(ident), EI_NIDENT)) return std::nullopt;
  // Only little-endian files are accepted, since the fields are copied without byte swapping.
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB) return std::nullopt;
  if (ident[EI_CLASS] == ELFCLASS64) return Walk<Elf64_Ehdr, Elf64_Phdr>(f);
  if (ident[EI_CLASS] == ELFCLASS32) return Walk<Elf32_Ehdr, Elf32_Phdr>(f);
  return std::nullopt;
}
