#!/usr/bin/env bash
# Builds the Debian package from an existing build folder and checks it
# without installing it: its control data, lintian, its files unpacked into
# a scratch root, the programs run from there, its manual pages, and the
# user preset enabling the unit.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."

rm -f "$build"/talix-discovery_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/talix-discovery_*.deb)
echo "package: $deb ($(du -k "$deb" | cut -f1) KiB)"

fail() { echo "check-package: $*" >&2; exit 1; }

control=$(dpkg-deb -I "$deb")
grep -q '^ Package: talix-discovery$' <<<"$control" || fail "wrong package name"
grep -Eq '^ Depends: .*libomniorb4' <<<"$control" || fail "no computed dependencies: $control"
dpkg-deb -f "$deb" Description | tr -s ' \n' '  ' |
  grep -q 'systemctl --global disable talix-discovery.service' ||
  fail "the description does not say how to turn the service off"

lintian --fail-on error --allow-root "$deb"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
for file in usr/bin/TalixDiscovery usr/bin/talix-offers usr/bin/talix-publish \
  usr/lib/systemd/user/talix-discovery.service usr/bin/talix-relay \
  usr/lib/systemd/user/talix-relay.service usr/share/man/man1/talix-relay.1.gz \
  usr/bin/talix-web usr/lib/systemd/user/talix-web.service usr/share/man/man1/talix-web.1.gz \
  usr/share/bash-completion/completions/talix-web \
  usr/lib/systemd/user-preset/90-talix-discovery.preset \
  usr/share/man/man1/talix-offers.1.gz usr/share/man/man5/talix-preferences.5.gz \
  usr/share/bash-completion/completions/talix-offers usr/include/KoUtilObjs/Talix.hh \
  usr/bin/talix-doctor usr/share/man/man1/talix-doctor.1.gz \
  usr/share/bash-completion/completions/talix-doctor; do
  [ -e "$root/$file" ] || fail "missing /$file"
done
grep -qx 'ExecStart=/usr/bin/TalixDiscovery' "$root/usr/lib/systemd/user/talix-discovery.service" ||
  fail "the unit does not start /usr/bin/TalixDiscovery"
grep -qx 'ExecStart=/usr/bin/talix-relay' "$root/usr/lib/systemd/user/talix-relay.service" ||
  fail "the relay's unit does not start /usr/bin/talix-relay"
grep -qx 'Type=notify' "$root/usr/lib/systemd/user/talix-relay.service" ||
  fail "the relay's unit is not Type=notify"

grep -qx 'ExecStart=/usr/bin/talix-web' "$root/usr/lib/systemd/user/talix-web.service" ||
  fail "the web page's unit does not start /usr/bin/talix-web"

# The programs run from the unpacked tree with the libraries of this system.
"$root/usr/bin/TalixDiscovery" --help | grep -q '^Usage: TalixDiscovery'
"$root/usr/bin/TalixDiscovery" --version
export XDG_CONFIG_HOME=$root/config XDG_CONFIG_DIRS=$root/config
"$root/usr/bin/talix-prefs" write Check/Package installed
[ "$("$root/usr/bin/talix-prefs" read Check/Package)" = installed ] || fail "talix-prefs"
"$root/usr/bin/talix-publish" --help >/dev/null
"$root/usr/bin/talix-offers" --help >/dev/null
"$root/usr/bin/talix-relay" --help | grep -q '^Usage: talix-relay'
"$root/usr/bin/talix-doctor" --help | grep -q '^Usage: talix-doctor'
"$root/usr/bin/talix-web" --help | grep -q '^Usage: talix-web'

scripts/check-manpages.sh "$root"/usr/share/man/man*/*.gz

# What the package's postinst does: the preset enables the unit for every user.
systemctl --root="$root" --global preset talix-discovery.service >/dev/null 2>&1
[ -L "$root/etc/systemd/user/default.target.wants/talix-discovery.service" ] ||
  fail "the preset does not enable talix-discovery.service"
systemctl --root="$root" --global preset talix-relay.service >/dev/null 2>&1
[ ! -e "$root/etc/systemd/user/default.target.wants/talix-relay.service" ] ||
  fail "the preset enables talix-relay.service"
systemctl --root="$root" --global preset talix-web.service >/dev/null 2>&1
[ ! -e "$root/etc/systemd/user/default.target.wants/talix-web.service" ] ||
  fail "the preset enables talix-web.service"
echo "package checked"
