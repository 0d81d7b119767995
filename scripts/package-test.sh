#!/usr/bin/env bash
# Builds the Debian package in a release build of its own (build-pkg, no
# test settings) and checks it from end to end against a local server:
#
#   0. its contents: three static programs, their man pages, the shell
#      completion and the example systemd units, no dependencies,
#      ca-certificates recommended;
#   1. extracted with dpkg-deb -x into a temporary root: the launcher fetches
#      and runs a tool published with the package's lumbrel-publish, runs it
#      again from its cache, lists the tools; lumbrel-cache finds the cache;
#   2. the same after the extracted tree has been moved elsewhere;
#   3. installed with dpkg -i (as root, when the package is not installed
#      already): the same through /usr/bin, then removed with dpkg -r.
#
# With LUMBREL_PACKAGE_ARCH=arm64 the same for the arm64 package, cross-built
# in build-pkg-arm64 and run under qemu (scripts/arm64-test.sh registers it):
# the published tool is a static aarch64 program, and 3 installs the package
# with dpkg --root into an empty arm64 root instead of this machine's, and
# runs the tool inside that root as well.
#
# Prints the package's path at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${LUMBREL_PACKAGE_ARCH:-amd64}
package=lumbrel-trampoline
cross=()
case $arch in
  amd64) build=${LUMBREL_PACKAGE_BUILD_DIR:-build-pkg} platform=linux-amd64 ;;
  arm64)
    build=${LUMBREL_PACKAGE_BUILD_DIR:-build-pkg-arm64} platform=linux-arm64
    cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake") ;;
  *) echo "package-test: no package for $arch" >&2; exit 2 ;;
esac

echo "== building the $arch package in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DLUMBREL_BUILD_TESTS=OFF \
  -DLUMBREL_TEST_SETTINGS=OFF -DLUMBREL_SANITIZE=OFF "${cross[@]}" >/dev/null
ninja -C "$build"
rm -f "$build"/${package}_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build/$package"_*_"$arch".deb)
deb=$(realpath "${debs[0]}")

work=$(mktemp -d)
server_pid=
installed_here=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [[ -n $installed_here ]]; then dpkg -r "$package" >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "package-test: $*" >&2
  exit 1
}

echo "== contents"
depends=$(dpkg-deb -f "$deb" Depends)
[[ -z $depends ]] || fail "the package has dependencies: $depends"
[[ $(dpkg-deb -f "$deb" Recommends) == ca-certificates ]] ||
  fail "recommends '$(dpkg-deb -f "$deb" Recommends)', not ca-certificates"
dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/lumbrel-trampoline usr/bin/lumbrel-publish \
  usr/bin/lumbrel-cache; do
  [[ -x $work/root/$f ]] || fail "$f missing or not executable"
  readelf -d "$work/root/$f" | grep -q 'There is no dynamic section' ||
    fail "$f is not a static program"
done
[[ ! -e $work/root/usr/libexec ]] || fail "the package has a libexec"
# One version everywhere: the package's, the programs' and the man pages'.
version=$(dpkg-deb -f "$deb" Version)
for page in lumbrel-trampoline lumbrel-publish lumbrel-cache; do
  gzip -t "$work/root/usr/share/man/man1/$page.1.gz" ||
    fail "man page $page.1.gz missing or broken"
  zcat "$work/root/usr/share/man/man1/$page.1.gz" | head -n1 |
    grep -qF "\"lumbrel-trampoline $version\"" ||
    fail "man page $page.1.gz does not carry version $version"
  out=$("$work/root/usr/bin/$page" --version)
  want="$page $version"
  [[ $page != lumbrel-trampoline ]] || want+=" ($platform)"
  [[ $out == "$want" ]] || fail "$page --version printed '$out'"
done

comp=$work/root/usr/share
for f in lumbrel-cache lumbrel-publish lumbrel-trampoline; do
  [[ -f $comp/bash-completion/completions/$f ]] ||
    fail "bash completion $f missing"
  [[ -f $comp/zsh/vendor-completions/_$f ]] || fail "zsh completion _$f missing"
  bash --norc -c "source '$comp/bash-completion/completions/$f'" ||
    fail "bash completion $f does not load"
done
[[ -f $comp/zsh/vendor-completions/_lumbrel_names ]] ||
  fail "zsh completion _lumbrel_names missing"
for f in sign.service sign.timer check.service check.timer; do
  [[ -f $comp/doc/lumbrel-trampoline/examples/systemd/lumbrel-publish-$f ]] ||
    fail "example systemd unit lumbrel-publish-$f missing"
done

echo "== a published tree, served on 127.0.0.1"
publish="$work/root/usr/bin/lumbrel-publish"
"$publish" --dir "$work/srv" --quiet section demo "Demo tools"
hello=/bin/echo
if [[ $arch == arm64 ]]; then
  # An echo for aarch64, static: it runs from the empty arm64 root too.
  hello=$work/echo
  printf '%s\n' '#include <stdio.h>' \
    'int main(int c, char** v) { for (int i = 1; i < c; ++i)' \
    '  printf("%s%s", v[i], i + 1 < c ? " " : "\n"); return 0; }' |
    aarch64-linux-gnu-gcc -static -x c -o "$hello" -
fi
"$publish" --dir "$work/srv" --quiet add hello "$hello" --section demo
python3 scripts/serve.py "$work/srv" >"$work/port" 2>"$work/serve.log" &
server_pid=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  kill -0 "$server_pid" 2>/dev/null || fail "server: $(cat "$work/serve.log")"
  sleep 0.1
done
port=$(head -n1 "$work/port")
[[ $port =~ ^[0-9]+$ ]] || fail "server gave no port"
base="http://127.0.0.1:$port"

# check PREFIX: runs the launcher and lumbrel-cache of PREFIX with an empty
# cache.
check() {
  local prefix=$1 home out
  home=$(mktemp -d -p "$work")
  # The time limit ends a run that would retry for minutes.
  run() {
    timeout 60 env -i PATH=/usr/bin:/bin HOME="$home" \
      LUMBREL_BIN_HOST="$base" "$@"
  }
  out=$(run "$prefix/bin/lumbrel-trampoline" hello from the package)
  [[ $out == "from the package" ]] || fail "$prefix: cold run printed '$out'"
  out=$(run "$prefix/bin/lumbrel-trampoline" hello again)
  [[ $out == "again" ]] || fail "$prefix: warm run printed '$out'"
  out=$(run "$prefix/bin/lumbrel-cache" dir)
  [[ $out == "$home/.cache/lumbrel" ]] || fail "$prefix: cache dir '$out'"
  [[ -L $home/.cache/lumbrel/bin/hello ]] || fail "$prefix: hello not linked"
  # The launcher's completion offers the linked tool.
  out=$(run bash --norc -c "source '$prefix/share/bash-completion/completions/lumbrel-trampoline'
    COMP_WORDS=(lumbrel-trampoline he) COMP_CWORD=1
    _lumbrel_trampoline lumbrel-trampoline he lumbrel-trampoline
    echo \"\${COMPREPLY[*]}\"")
  [[ $out == hello ]] || fail "$prefix: completion offered '$out'"
  out=$(run LUMBREL_PRINT_LIST=1 "$prefix/bin/lumbrel-trampoline")
  [[ $out == *"Demo tools:"* && $out == *" hello"* ]] ||
    fail "$prefix: listing '$out'"
  # A listing with an empty cache downloads the index.
  rm -rf "$home/.cache"
  out=$(run LUMBREL_PRINT_LIST=1 "$prefix/bin/lumbrel-trampoline")
  [[ $out == *" hello"* ]] || fail "$prefix: cold listing '$out'"
  echo "ok: $prefix"
}

echo "== extracted with dpkg-deb -x"
check "$work/root/usr"
mkdir "$work/elsewhere"
mv "$work/root" "$work/elsewhere/moved"
check "$work/elsewhere/moved/usr"

echo "== installed with dpkg -i"
if [[ $arch == arm64 ]]; then
  # Into a root of its own whose dpkg takes arm64 packages, empty but for
  # the package: its programs and the tool run there under qemu.
  root=$work/arm64-root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  : >"$root/var/lib/dpkg/status"
  echo arm64 >"$root/var/lib/dpkg/arch"
  dpkg --root="$root" --force-script-chrootless -i "$deb" >/dev/null
  check "$root/usr"
  [[ -f $root/usr/share/man/man1/lumbrel-trampoline.1.gz ]] ||
    fail "man page not installed in the arm64 root"
  # Run inside the root too, where nothing but aarch64 programs is: a
  # private mount namespace gives it /proc.
  mkdir -p "$root/proc" "$root/tmp"
  if unshare -m true 2>/dev/null; then
    # The inner shell expands its own argument ($0), the root.
    # shellcheck disable=SC2016
    out=$(timeout 60 env -i HOME=/tmp LUMBREL_BIN_HOST="$base" unshare -m \
      sh -c 'mount -t proc proc "$0/proc" &&
        exec chroot "$0" /usr/bin/lumbrel-trampoline hello in the root' \
      "$root")
    [[ $out == "in the root" ]] || fail "in the arm64 root: '$out'"
    echo "ok: a tool run inside the arm64 root"
  else
    echo "skipped inside the arm64 root: no private mount namespace"
  fi
  dpkg --root="$root" -r "$package" >/dev/null
  [[ ! -e $root/usr/bin/lumbrel-trampoline ]] ||
    fail "dpkg -r left files behind in the arm64 root"
  echo "ok: installed into and removed from an arm64 root"
elif [[ $(id -u) -ne 0 ]]; then
  echo "skipped: not root"
elif dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
  grep -q 'install ok installed'; then
  echo "skipped: $package is installed already; left as it is"
else
  installed_here=1
  dpkg -i "$deb" >/dev/null
  check /usr
  [[ -f /usr/share/man/man1/lumbrel-trampoline.1.gz ]] ||
    fail "man page not installed"
  dpkg -r "$package" >/dev/null
  installed_here=
  [[ ! -e /usr/bin/lumbrel-trampoline && ! -e /usr/bin/lumbrel-cache ]] ||
    fail "dpkg -r left files behind"
  echo "ok: installed and removed"
fi
echo "package: $deb"
