#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and runs the installed programs,
# then builds the Debian package and checks its fields and contents, and runs
# lintian on it: an error fails, warnings are printed.
# Usage: package.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
version=$3
for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate lintian gzip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# --- install into a DESTDIR and run from there ---
DESTDIR=$work/root cmake --install "$build" --prefix /usr >/dev/null
root=$work/root/usr
for f in bin/vexilor-check bin/VexilorMetro bin/Vexilor share/vexilor/Vexilor.ini \
         share/applications/vexilor.desktop share/applications/vexilor-metro.desktop \
         share/icons/hicolor/scalable/apps/vexilor.svg share/icons/hicolor/64x64/apps/vexilor.png \
         share/man/man1/vexilor-check.1.gz share/man/man1/Vexilor.1.gz share/man/man1/VexilorMetro.1.gz \
         share/doc/vexilor/copyright share/doc/vexilor/changelog.Debian.gz share/doc/vexilor/README.md share/doc/vexilor/doc/checker.md \
         share/doc/vexilor/examples/vexilor-check.service; do
  [ -e "$root/$f" ] || fail "not installed: $f"
done
[ "$("$root/bin/vexilor-check" --version)" = "vexilor-check $version" ] || fail "vexilor-check --version"
for p in Vexilor VexilorMetro; do
  [ "$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/bin/$p" --version)" = "$p $version" ] || fail "$p --version"
done
desktop-file-validate "$root"/share/applications/*.desktop || fail "desktop entries"
# Each entry names its program's window class, so that the desktop ties the
# window to its entry (and its icon).
grep -qx 'StartupWMClass=Vexilor' "$root/share/applications/vexilor.desktop" || fail "vexilor.desktop: StartupWMClass"
grep -qx 'StartupWMClass=VexilorMetro' "$root/share/applications/vexilor-metro.desktop" ||
  fail "vexilor-metro.desktop: StartupWMClass"
[ -z "$(ls "$root"/share/man/man1/ | grep -v '\.1\.gz$')" ] || fail "uncompressed man pages: $(ls "$root"/share/man/man1/)"
for m in "$root"/share/man/man1/*.1.gz; do
  gzip -t "$m" || fail "not gzip: $m"
  page=$(zcat "$m")
  th=${page%%$'\n'*}
  # The version and the year of the programs, and the parts a user looks for.
  [[ "$th" == *"\"Vexilor $version\""* ]] || fail "man page version: $m: $th"
  for section in CONFIGURATION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
    echo "$page" | grep -x "\.SH $section" >/dev/null || fail "man page $m has no $section"
  done
  examples=$(echo "$page" | sed -n '/^\.SH EXAMPLES/,/^\.SH SEE/p')
  [[ "$examples" == *'\-\-config'* ]] || fail "man page $m: no example names --config"
  if command -v man >/dev/null; then
    [ -z "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$m" 2>&1 >/dev/null)" ] || fail "man page warnings: $m"
  fi
done
page=$(zcat "$root/share/man/man1/vexilor-check.1.gz")
for option in layout size png serve lint history ack silence unack acks; do
  echo "$page" | grep -F -- "\-\-$option" >/dev/null || fail "vexilor-check(1) lacks --$option"
done
year=$(sed -n 's/^Copyright: \([0-9]*\) .*/\1/p' "$root/share/doc/vexilor/copyright")
[ -n "$year" ] || fail "copyright has no year"
for m in "$root"/share/man/man1/*.1.gz; do
  th=$(zcat "$m" | sed -n 1p)
  [[ "$th" == *"\"$year\""* ]] || fail "man page year differs from the copyright's ($year): $m"
done
[ "$(sed -n 1p "$root/share/doc/vexilor/copyright")" = \
  'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ] ||
  fail "copyright is not in the machine-readable format"
[[ "$(zcat "$root/share/doc/vexilor/changelog.Debian.gz" | sed -n 1p)" == "vexilor ($version-1) "* ]] ||
  fail "changelog.Debian does not start with this version"

# The first run copies the installed template (found as ../share/vexilor from
# the program) into the per-user folder and checks it; nothing is probed.
home=$work/home
out=$(XDG_CONFIG_HOME=$home "$root/bin/vexilor-check" --passes 0 --json) && rc=0 || rc=$?
[ "$rc" -eq 3 ] || [ "$rc" -eq 0 ] || fail "first run exit status $rc"
cmp -s "$home/Tallomir/Vexilor/Vexilor.ini" "$source/Vexilor.ini" || fail "template not copied"
echo "$out" | grep "\"config\": \"$home/Tallomir/Vexilor/Vexilor.ini\"" >/dev/null || fail "first run report: $out"
# A relocated tree finds its template the same way.
mv "$work/root/usr" "$work/elsewhere"
rm -rf "$home"
XDG_CONFIG_HOME=$home "$work/elsewhere/bin/vexilor-check" --passes 0 >/dev/null || true
[ -f "$home/Tallomir/Vexilor/Vexilor.ini" ] || fail "relocated tree: no first-run copy"

# --- the Debian package ---
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null) ||
  fail "cpack"
deb=$(ls "$work"/pkg/*.deb)
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vexilor ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version-1" ] || fail "Version: $(field Version)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
echo "$(field Recommends)" | grep -w xdg-utils >/dev/null || fail "Recommends lacks xdg-utils: $(field Recommends)"
depends=$(field Depends)
for lib in libqt6widgets6 libqt6gui6 libqt6core6 libcurl4 libc6 libxcb1 libxcb-ewmh2 libmicrohttpd12 qt6-qpa-plugins; do
  echo "$depends" | grep "$lib" >/dev/null || fail "Depends lacks $lib: $depends"
done
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/vexilor-check ./usr/bin/Vexilor ./usr/bin/VexilorMetro ./usr/share/vexilor/Vexilor.ini \
         ./usr/share/applications/vexilor.desktop ./usr/share/icons/hicolor/64x64/apps/vexilor.png \
         ./usr/share/doc/vexilor/examples/vexilor-check-serve.service \
         ./usr/share/doc/vexilor/examples/vexilor-check.cron ./usr/share/doc/vexilor/examples/vexilor-alerts.yml \
         ./usr/share/doc/vexilor/copyright ./usr/share/doc/vexilor/changelog.Debian.gz \
         ./usr/share/doc/vexilor/README.md ./usr/share/man/man1/Vexilor.1.gz; do
  echo "$contents" | grep " $f\$" >/dev/null || fail "not in the package: $f"
done
# Only the product's files: nothing of the tests or build tools.
! echo "$contents" | grep -E "tests|make-icon|tcp-listen|\.a\$" || fail "stray files in the package"
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -e "$deb" "$work/deb/DEBIAN"
if grep -rlF -e "$build" -e "$source" "$work/deb"; then fail "build-folder paths in the package"; fi
desktop-file-validate "$work"/deb/usr/share/applications/*.desktop || fail "packaged desktop entries"

# lintian, as a distribution would run it: errors fail, warnings are shown.
report=$(lintian --allow-root --no-tag-display-limit "$deb" 2>&1) || true
if echo "$report" | grep '^E: ' >&2; then fail "lintian errors"; fi
echo "$report" | grep '^W: ' || true
echo "package: $(basename "$deb"): Depends: $depends"
