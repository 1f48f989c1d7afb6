#!/bin/sh
# Instaleaza aplicatia Morvane pentru utilizatorul care ruleaza scriptul: copiaza fisierele
# pachetului (morvane-app, morvane-driver, acest script si icons/) in ~/.local/share/morvane-app,
# un folder al utilizatorului, ca actualizarile aplicatiei sa le poata inlocui, apoi porneste
# aplicatia. Nu scrie nimic in afara directorului personal. Rulat din nou, inlocuieste fisierele
# cu cele ale pachetului din care este rulat.
set -eu
here=$(dirname "$(readlink -f "$0")")
if [ -z "${HOME:-}" ] || [ ! -d "$HOME" ]; then
  echo "Directorul personal (HOME) nu este cunoscut; aplicatia nu a fost instalata." >&2
  exit 1
fi
dest="$HOME/.local/share/morvane-app"
for name in morvane-app morvane-driver; do
  if [ ! -f "$here/$name" ]; then
    echo "Fisierul $name lipseste de langa $0; despachetati din nou arhiva." >&2
    exit 1
  fi
done

# Files replaced under a running application would put the new driver beside the old program.
for exe in /proc/[0-9]*/exe; do
  if [ "$(readlink "$exe" 2> /dev/null)" = "$dest/morvane-app" ]; then
    echo "Aplicatia Morvane ruleaza din $dest: inchideti-o (Iesire, din meniul ei) si rulati" \
      "din nou acest script." >&2
    exit 1
  fi
done

mkdir -p "$dest/icons"
if [ "$(readlink -f "$dest")" != "$here" ]; then
  # Each file goes in under a temporary name and is then renamed over the old one, so that a
  # running copy of the application keeps its program until it ends.
  copy() {
    cp "$1" "$2.instalare.tmp"
    chmod "$3" "$2.instalare.tmp"
    mv -f "$2.instalare.tmp" "$2"
  }
  copy "$here/morvane-driver" "$dest/morvane-driver" 755
  copy "$here/instaleaza.sh" "$dest/instaleaza.sh" 755
  for icon in "$here"/icons/*; do
    [ -f "$icon" ] && copy "$icon" "$dest/icons/$(basename "$icon")" 644
  done
  copy "$here/morvane-app" "$dest/morvane-app" 755
fi

echo "Morvane este instalat in $dest."
echo "Aplicatia porneste acum; data viitoare porniti-o cu $dest/morvane-app"
echo "(sau lasati-o sa porneasca la autentificare, din setarile ei)."
# Started on its own, outside this terminal: closing it does not end the application.
setsid "$dest/morvane-app" < /dev/null > /dev/null 2>&1 &
