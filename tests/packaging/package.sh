#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and runs the installed programs,
# then builds the Debian package and checks its fields and contents.
# Usage: package.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
version=$3
for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate; do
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
         share/man/man1/vexilor-check.1 share/man/man1/Vexilor.1 share/man/man1/VexilorMetro.1; do
  [ -e "$root/$f" ] || fail "not installed: $f"
done
[ "$("$root/bin/vexilor-check" --version)" = "vexilor-check $version" ] || fail "vexilor-check --version"
for p in Vexilor VexilorMetro; do
  [ "$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/bin/$p" --version)" = "$p $version" ] || fail "$p --version"
done
desktop-file-validate "$root"/share/applications/*.desktop || fail "desktop entries"
for m in $(command -v man >/dev/null && echo "$root"/share/man/man1/*.1); do
  [ -z "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$m" 2>&1 >/dev/null)" ] || fail "man page warnings: $m"
done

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
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
for lib in libqt6widgets6 libqt6gui6 libqt6core6 libcurl4 libc6 libxcb1 libxcb-ewmh2 libmicrohttpd12 qt6-qpa-plugins; do
  echo "$depends" | grep "$lib" >/dev/null || fail "Depends lacks $lib: $depends"
done
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/vexilor-check ./usr/bin/Vexilor ./usr/bin/VexilorMetro ./usr/share/vexilor/Vexilor.ini \
         ./usr/share/applications/vexilor.desktop ./usr/share/icons/hicolor/64x64/apps/vexilor.png \
         ./usr/share/doc/vexilor/examples/vexilor-check-serve.service \
         ./usr/share/doc/vexilor/examples/vexilor-check.cron ./usr/share/doc/vexilor/examples/vexilor-alerts.yml; do
  echo "$contents" | grep " $f\$" >/dev/null || fail "not in the package: $f"
done
# Only the product's files: nothing of the tests or build tools.
! echo "$contents" | grep -E "tests|make-icon|tcp-listen|\.a\$" || fail "stray files in the package"
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -e "$deb" "$work/deb/DEBIAN"
if grep -rlF -e "$build" -e "$source" "$work/deb"; then fail "build-folder paths in the package"; fi
desktop-file-validate "$work"/deb/usr/share/applications/*.desktop || fail "packaged desktop entries"
echo "package: $(basename "$deb"): Depends: $depends"
