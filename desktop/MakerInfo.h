// The maker's addresses and the notice lines of the about window, kept in one
// place.
#pragma once

inline constexpr char kMakerName[] = "Tallomir";
// Home page; the online user guide lives below it.
inline constexpr char kMakerWebSite[] = "https://www.tallomir.example";
inline constexpr char kMakerGuidePath[] = "/vexilor/guide";
inline constexpr char kMakerEmail[] = "info@tallomir.example";

// The copyright holder (the notice adds the year from Version.h), the
// licence line and the edition line.
inline constexpr char kCopyrightHolder[] = "Tallomir";
inline constexpr char kLicenceLine[] = "Free software under the MIT licence";
inline constexpr char kEditionLine[] = "Linux edition";

// The maker's update service; the check asks "/app/update" below it.
inline constexpr char kUpdateServiceUrl[] = "https://www.tallomir.example";
// The update service's Ed25519 public key (raw, base64): an updater is run
// only with a detached signature made with it.
inline constexpr char kUpdateSigningKey[] = "HEnq11CGlYVPdIsC93ZcGKV8wn4O5gK4hCuNUGEllBw=";
