#!/usr/bin/env bash
# Checks that this machine can do what the test suites need, by doing it once: an SVG drawn and
# read back as a QR code, a page rendered by headless Chromium, a console program run by Wine, a
# job accepted by a private cupsd through its IPP printer, a private session bus, a virtual
# display with a notification daemon, an unlocked keyring, a libFuzzer program, g++ linking with
# lld, the formatter, clang-tidy finding a thread-unsafe call, the Unicode data the build
# generates a table from, a Turkish locale built from the locale sources.
# The first capability that is missing stops the check with one line naming the package that
# brings it (every package named here is in scripts/packages.txt).
#
#   scripts/preflight.sh            every check
#   scripts/preflight.sh -l         the names of the checks
#   scripts/preflight.sh NAME...    only those checks
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/tavrel-preflight.XXXXXX)
chmod 755 "$work"  # cupsd's filters run as user lp and read the job from here
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# missing WHAT PACKAGE [DETAIL]: the one line, then the end.
missing() {
  echo "preflight: $1 does not work: install $2 (scripts/packages.txt)${3:+ — $3}" >&2
  exit 1
}
need() {  # need COMMAND PACKAGE
  command -v "$1" >/dev/null 2>&1 || missing "$1" "$2" "command not found"
}
# wait_for SECONDS COMMAND...: true once the command succeeds.
wait_for() {
  local until=$((SECONDS + $1))
  shift
  until "$@" 2>/dev/null; do
    ((SECONDS < until)) || return 1
    sleep 0.05
  done
}
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

check_format() {
  need clang-format clang-format
  printf 'int  main( ){return 0;}\n' >"$work/f.cpp"
  clang-format --style=file:"$root/.clang-format" "$work/f.cpp" | grep -q '^int main() {' ||
    missing "clang-format with the project's style" clang-format
}

check_tidy() {
  need clang-tidy clang-tidy
  need run-clang-tidy clang-tidy
  need clang-query clang-tools
  # The suite's checks reach into the standard headers: the finding proves both are there.
  printf '#include <cstring>\nconst char* text(int e) { return std::strerror(e); }\n' >"$work/t.cpp"
  clang-tidy --quiet --checks='-*,concurrency-mt-unsafe' "$work/t.cpp" -- -std=c++20 2>/dev/null |
    grep -q 'concurrency-mt-unsafe' || missing "clang-tidy finding a thread-unsafe call" clang-tidy
}

check_qr() {
  need rsvg-convert librsvg2-bin
  need zbarimg zbar-tools
  local svg=$root/tests/agent/data/qr_golden.svg
  rsvg-convert -f png -o "$work/qr.png" "$svg" 2>/dev/null ||
    missing "rsvg-convert (SVG to PNG)" librsvg2-bin
  [ "$(zbarimg -q --raw -Sdisable -Sqrcode.enable "$work/qr.png" 2>/dev/null)" = "tavrel://pair?c=42" ] ||
    missing "zbarimg reading a QR code from a PNG" zbar-tools
  need identify imagemagick
  identify "$work/qr.png" 2>/dev/null | grep -q PNG || missing "ImageMagick reading a PNG" imagemagick
  need pdftoppm poppler-utils
}

check_chromium() {
  need chromium chromium
  need node nodejs
  need npm nodejs "npm comes with the nodejs build of this machine, or from the npm package"
  [ -e /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ] || missing "the DejaVu fonts" fonts-dejavu-core
  printf '<!doctype html><body><script>document.body.textContent = "rendered-" + 6 * 7;</script>' \
    >"$work/page.html"
  local dom
  dom=$(HOME=$work timeout 60 chromium --headless=new --no-sandbox --disable-gpu --no-first-run \
    --user-data-dir="$work/chromium" --dump-dom "file://$work/page.html" 2>/dev/null)
  grep -q rendered-42 <<<"$dom" || missing "headless Chromium rendering a page" chromium
}

check_wine() {
  need x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
  [ -x /usr/lib/wine/wine64 ] || missing wine64 wine64 "no /usr/lib/wine/wine64"
  printf '#include <cstdio>\nint main() { std::printf("console-%%d\\n", 6 * 7); }\n' >"$work/hello.cpp"
  x86_64-w64-mingw32-g++-posix -static -o "$work/hello.exe" "$work/hello.cpp" 2>"$work/mingw.log" ||
    missing "the mingw-w64 cross compiler" g++-mingw-w64-x86-64-posix
  local out
  out=$(WINEPREFIX=$work/wine WINEDEBUG=-all HOME=$work DISPLAY= timeout 120 \
    /usr/lib/wine/wine64 "$work/hello.exe" 2>/dev/null)
  WINEPREFIX=$work/wine timeout 10 /usr/lib/wine/wineserver -w 2>/dev/null
  grep -q console-42 <<<"$out" || missing "Wine running a console program" wine64
}

check_cups() {
  need cupsd cups-daemon
  need ippeveprinter cups-ipp-utils
  need lpadmin cups-client
  need dbus-daemon dbus-daemon
  [ -x /usr/lib/cups/filter/pdftopdf ] || missing "the CUPS PDF filters" cups-filters
  local nss
  nss=$(ls /usr/lib/*/libnss_wrapper.so 2>/dev/null | head -1)
  [ -n "$nss" ] || missing "nss_wrapper (a localhost with both address families)" libnss-wrapper
  local d=$work/cups port eve
  mkdir -p "$d"/{etc,spool/tmp,cache,state,log,eve,received}
  chmod -R 755 "$d"
  port=$(free_port)
  eve=$(free_port)
  cat >"$d/etc/cups-files.conf" <<EOF
ServerRoot $d/etc
RequestRoot $d/spool
TempDir $d/spool/tmp
CacheDir $d/cache
StateDir $d/state
AccessLog $d/log/access_log
ErrorLog $d/log/error_log
PageLog $d/log/page_log
ServerBin /usr/lib/cups
DataDir /usr/share/cups
Sandboxing Relaxed
SystemGroup root
EOF
  cat >"$d/etc/cupsd.conf" <<EOF
Listen 127.0.0.1:$port
Listen $d/cups.sock
Browsing No
WebInterface No
DefaultAuthType None
<Location />
Order allow,deny
Allow from 127.0.0.1
Allow from @LOCAL
</Location>
<Policy default>
<Limit All>
Order deny,allow
</Limit>
</Policy>
EOF
  printf '#!/bin/sh\ncat "$1" > /dev/null\ntouch "%s/received/job-$IPP_JOB_ID"\n' "$d" >"$d/record.sh"
  chmod 755 "$d/record.sh"
  printf '127.0.0.1 localhost\n::1 localhost\n' >"$d/hosts"
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$d/bus" >"$d/log/dbus.log" 2>&1 &
  pids+=($!)
  wait_for 10 test -S "$d/bus" || missing "dbus-daemon starting a private bus" dbus-daemon
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$d/bus" LD_PRELOAD=$nss NSS_WRAPPER_HOSTS=$d/hosts \
    ippeveprinter -r off -k -c "$d/record.sh" -d "$d/eve" -n localhost -p "$eve" -2 \
    -f application/pdf,image/pwg-raster,image/jpeg "Preflight Printer" >"$d/log/eve.log" 2>&1 &
  pids+=($!)
  /usr/sbin/cupsd -f -c "$d/etc/cupsd.conf" -s "$d/etc/cups-files.conf" >"$d/log/cupsd.log" 2>&1 &
  pids+=($!)
  wait_for 10 test -S "$d/cups.sock" || missing "cupsd starting from a private folder" cups-daemon
  wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$eve" ||
    missing "ippeveprinter listening" cups-ipp-utils "see $d/log/eve.log"
  export CUPS_SERVER=$d/cups.sock
  wait_for 20 lpadmin -p eve -E -v "ipp://127.0.0.1:$eve/ipp/print" -m everywhere ||
    missing "lpadmin adding a driverless queue" cups-client
  # A one-page PDF, drawn by the same tool the suites read PDFs with.
  rsvg-convert -f pdf -o "$d/page.pdf" "$root/tests/agent/data/qr_golden.svg" 2>/dev/null ||
    missing "rsvg-convert (SVG to PDF)" librsvg2-bin
  lp -d eve "$d/page.pdf" >/dev/null 2>&1 || missing "lp sending a job" cups-client
  wait_for 30 bash -c "ls '$d/received' | grep -q job-" ||
    missing "cupsd passing a PDF job to ippeveprinter" cups-filters "see $d/log/error_log"
  unset CUPS_SERVER
}

check_desktop() {
  need dbus-run-session dbus-daemon
  need dbus-send dbus-bin
  need xvfb-run xvfb
  need xauth xauth
  need xdpyinfo x11-utils
  need xdotool xdotool
  need dunst dunst
  need gnome-keyring-daemon gnome-keyring
  need secret-tool libsecret-tools
  mkdir -p "$work/home" "$work/run"
  chmod 700 "$work/run"
  # One session: the display, the notification daemon owning its name, and a stored secret read
  # back from an unlocked keyring.
  PREFLIGHT_RESULT=$work/desktop.result HOME=$work/home XDG_RUNTIME_DIR=$work/run NO_AT_BRIDGE=1 \
    timeout 60 dbus-run-session -- \
    xvfb-run -a -s "-screen 0 640x480x24 -nolisten tcp" bash -c '
      fail() { echo "$1" >"$PREFLIGHT_RESULT"; exit 1; }
      xdpyinfo >/dev/null 2>&1 || fail display
      dunst >/dev/null 2>&1 & daemon=$!
      for _ in $(seq 100); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
          grep -q true && break
        sleep 0.05
      done
      dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
        grep -q true || fail notices
      kill $daemon
      echo preflight | gnome-keyring-daemon --foreground --unlock --components=secrets \
        >/dev/null 2>&1 & keyring=$!
      for _ in $(seq 100); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
          grep -q true && break
        sleep 0.05
      done
      echo -n s3cret | secret-tool store --label=preflight app tavrel-preflight 2>/dev/null &&
        [ "$(secret-tool lookup app tavrel-preflight 2>/dev/null)" = s3cret ]
      ok=$?
      kill $keyring
      [ $ok = 0 ] || fail keyring
      echo ok >"$PREFLIGHT_RESULT"' >"$work/desktop.out" 2>&1
  case $(cat "$work/desktop.result" 2>/dev/null) in
    ok) ;;
    display) missing "Xvfb giving a display" xvfb ;;
    notices) missing "dunst owning the notification service" dunst ;;
    keyring) missing "gnome-keyring storing and reading a secret" gnome-keyring ;;
    *) missing "a private session bus with a virtual display" "dbus-daemon xvfb xauth" \
      "$(grep -v 'fd limit' "$work/desktop.out" | tail -1)" ;;
  esac
}

check_fuzzer() {
  need clang++ clang
  printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' \
    >"$work/fuzz.cpp"
  clang++ -g -fsanitize=fuzzer,address -o "$work/fuzz" "$work/fuzz.cpp" 2>"$work/fuzz.log" ||
    missing "clang's libFuzzer" libclang-rt-14-dev
  "$work/fuzz" -runs=100 >/dev/null 2>&1 || missing "a libFuzzer program running" libclang-rt-14-dev
}

check_linker() {
  need ld.lld lld
  printf 'int main() { return 0; }\n' >"$work/l.cpp"
  g++ -fuse-ld=lld -no-pie -o "$work/l" "$work/l.cpp" 2>/dev/null && "$work/l" ||
    missing "g++ linking with lld" lld
}

check_unicode() {
  # The build generates the log's escaped code points from these two files.
  local d=/usr/share/unicode
  grep -q '^200B;ZERO WIDTH SPACE;Cf;' "$d/UnicodeData.txt" 2>/dev/null ||
    missing "the Unicode character data ($d/UnicodeData.txt)" unicode-data
  grep -q '; Default_Ignorable_Code_Point' "$d/DerivedCoreProperties.txt" 2>/dev/null ||
    missing "the Unicode derived properties ($d/DerivedCoreProperties.txt)" unicode-data
}

check_locale() {
  need localedef libc-bin
  localedef -i tr_TR -f UTF-8 "$work/tr_TR.UTF-8" >/dev/null 2>&1 ||
    missing "localedef building tr_TR.UTF-8" locales
}

checks=(format tidy qr chromium wine cups desktop fuzzer linker unicode locale)
if [ "${1:-}" = -l ]; then
  printf '%s\n' "${checks[@]}"
  exit 0
fi
(($#)) && checks=("$@")
for c in "${checks[@]}"; do
  declare -F "check_$c" >/dev/null || { echo "preflight: no check named $c" >&2; exit 2; }
  "check_$c"
done
echo "preflight: every capability the suites use is there (${checks[*]})"
