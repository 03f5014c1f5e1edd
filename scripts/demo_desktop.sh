#!/usr/bin/env bash
# The desktop half of the main job, in a private root (VRN_ROOT and HOME in
# a fresh folder): the install step lays out the setup folder and the
# suite's own setup installs it from there; then Firefox ESR, headless,
# logs in to a loopback openssl s_server that demands a client certificate,
# with the key of a token of the suite's module, which setup entered into
# Firefox's profile (the remote token of the tests' signing service, which
# signs without a PIN, so no prompt is needed); with Xvfb present, the
# suite's PIN dialog (vrn -enterpin on the soft token) and the tray icon
# (under trayer) are saved as PNGs.
#   demo_desktop.sh BUILD [PICTURE FOLDER]
set -euo pipefail
build=$1
pictures=${2:-$build/demo}
work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$pictures"
export VRN_ROOT=$work/machine HOME=$work/home TMPDIR=$work/tmp MOZ_CRASHREPORTER_DISABLE=1
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_RUNTIME_DIR configvrn DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
mkdir -p "$VRN_ROOT" "$HOME" "$TMPDIR" "$work/service"
# Registered as the suite registers a new token: an empty file, which the
# module makes a new token of (a configured file that is missing is no token).
mkdir -m 700 "$work/tokens" && install -m 600 /dev/null "$work/tokens/demo.tkn"

echo "Desktop: the suite installed from the build with its own setup, in a private root ($work):"
cmake --install "$build" --prefix "$work/setup" >/dev/null
# The setup folder's configuration, which setup merges into the machine
# file: no card readers in this root, a soft token and the remote token.
cat >"$work/setup/vrn.ini" <<INI
[Language]
Current=English (United States)
[Smart Card Reader]
Detect=0
[PCSC]
Enable=0
[Pkcs11]
InsertEmptySlots=0
[Soft Tokens]
1=$work/tokens/demo.tkn
[Loaded Tokens]
1=libvrnremotestub.so;server:7;alice
INI
echo "  cmake --install laid out $(find "$work/setup" -type f | wc -l) files in the setup folder"

# A test CA, the server's certificate for localhost and the client's, whose
# key the remote token's service holds.
cat >"$work/ext.cnf" <<'CNF'
[server]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
[client]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
CNF
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -subj "/CN=Demo CA" -days 2 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -out "$work/ca.pem" 2>/dev/null
for who in server:/CN=localhost client:"/CN=Demo User"; do
  name=${who%%:*}
  openssl req -newkey rsa:2048 -nodes -keyout "$work/$name.key" -subj "${who#*:}" -out "$work/$name.csr" 2>/dev/null
  openssl x509 -req -in "$work/$name.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial "$RANDOM$RANDOM" \
    -days 2 -extfile "$work/ext.cnf" -extensions "$name" -out "$work/$name.pem" 2>/dev/null
done
openssl x509 -in "$work/client.pem" -outform DER -out "$work/service/1.der"
cp "$work/client.key" "$work/service/1.pem"
export VRN_TEST_REMOTE_DIR=$work/service VRN_TEST_REMOTE_LOG=$work/service.log

# The user's Firefox profile, which trusts the test CA; setup finds it.
profile=$HOME/.mozilla/firefox/demo.default-esr
mkdir -p "$profile"
certutil -N -d "sql:$profile" --empty-password
certutil -A -d "sql:$profile" -n "Demo CA" -t C,, -a -i "$work/ca.pem"
printf '[Profile0]\nName=default-esr\nIsRelative=1\nPath=demo.default-esr\nDefault=1\n\n[General]\nStartWithLastProfile=1\nVersion=2\n' \
  >"$HOME/.mozilla/firefox/profiles.ini"
cat >"$profile/user.js" <<'JS'
user_pref("security.default_personal_cert", "Select Automatically");
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("app.update.enabled", false);
user_pref("app.normandy.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("security.OCSP.enabled", 0);
JS

"$work/setup/vrn" -install -silent
install=$(sed -n 's/^Directory=//p' "$VRN_ROOT/etc/vrn/vrn.ini")
# The remote token's library: the tests' service, signed like a delivered one.
cp "$build/tests/p11/remote/libvrnremotestub.so" "$install"
echo "  vrn -install -silent: $(find "$install" -type f | wc -l) files in $install"
echo "  p11-kit module file $VRN_ROOT/etc/pkcs11/modules/vrn.module: $(cat "$VRN_ROOT/etc/pkcs11/modules/vrn.module")"
echo "  menu entries: $(cd "$VRN_ROOT/usr/share/applications/vrn" && echo *)," \
  "icon in the theme: $(find "$VRN_ROOT/usr/share/icons" -name vrn.png | wc -l) sizes"
echo "  Firefox's profile lists: $(modutil -dbdir "sql:$profile" -list 2>/dev/null | sed -n 's/^ *[0-9]*\. \(Varnel\)$/\1/p')" \
  "($(modutil -dbdir "sql:$profile" -list Varnel 2>/dev/null | sed -n 's/^ *Library file: //p'))"

# The server: TLS 1.2 (the module offers no RSA-PSS, which TLS 1.3 client
# authentication needs), a client certificate from the test CA demanded.
openssl s_server -accept 127.0.0.1:0 -cert "$work/server.pem" -key "$work/server.key" -CAfile "$work/ca.pem" \
  -Verify 1 -tls1_2 -www >"$work/s_server.log" 2>&1 </dev/null &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^ACCEPT 127.0.0.1:\([0-9]*\)$/\1/p' "$work/s_server.log")
  [ -n "$port" ] && break
  sleep 0.1
done
MOZ_HEADLESS=1 timeout 150 firefox-esr -profile "$profile" -no-remote --headless --window-size 1024,600 \
  --screenshot "$pictures/firefox-page.png" "https://localhost:$port/" >"$work/firefox.log" 2>&1 || true
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
server=
echo "Firefox ESR (headless) at https://localhost:$port/, the server's log of the client certificate:"
if grep -q '^depth=0 CN = Demo User$' "$work/s_server.log"; then
  grep -A1 '^depth=0 CN = Demo User$' "$work/s_server.log" | head -2 | sed 's/^/  /'
  echo "  signed by the remote token: $(grep -c '^sign 1 ' "$work/service.log" 2>/dev/null || echo 0) handshake signature(s)"
else
  echo "  no client certificate was verified; the server said:"
  sed 's/^/  /' "$work/s_server.log" | tail -5
fi

if command -v xvfb-run >/dev/null && command -v trayer >/dev/null && command -v import >/dev/null &&
  command -v xdotool >/dev/null; then
  export DEMO_INSTALL=$install DEMO_PICTURES=$pictures
  # A display search of its own, so a check that runs beside it does not
  # reach for the same display.
  xvfb-run -a -n "$((RANDOM % 29800 + 200))" -s "-screen 0 640x400x24" bash "$(dirname "$0")/demo_desktop_x11.sh"
else
  echo "No Xvfb, trayer, ImageMagick or xdotool: the PIN dialog and the tray icon are not shown."
fi
rm -f "$install/libvrnremotestub.so"
"$install/vrn" -uninstall -silent
# The uninstall takes the folder away with its last file.
if [ -d "$install" ]; then left="$(find "$install" -type f | wc -l) files left in the install folder"
else left="install folder removed"; fi
echo "  vrn -uninstall -silent: $left," \
  "module file $( [ -e "$VRN_ROOT/etc/pkcs11/modules/vrn.module" ] && echo kept || echo removed)"
