// The maker's addresses and the notice lines of the about window, kept in one
// place.
#pragma once

inline constexpr char MakerName[] = "Tallomir";
// Home page; the online user guide lives below it.
inline constexpr char MakerWebSite[] = "https://www.tallomir.example";
inline constexpr char MakerGuidePath[] = "/vexilor/guide";
inline constexpr char MakerEmail[] = "info@tallomir.example";

// The notice line and the short line under it.
inline constexpr char NoticeLine[] = "\xC2\xA9 2025 Tallomir. All rights reserved.";
inline constexpr char NoticeLine2[] = "Linux edition";

// The maker's update service; the check asks "/app/update" below it.
inline constexpr char kUpdateServiceUrl[] = "https://www.tallomir.example";
