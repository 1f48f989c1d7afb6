#!/bin/bash
# Porneste pagina de configurare a driverului Morvane pe acest calculator
# (http://127.0.0.1:8585/) si o deschide in browser, acolo unde exista unul. Pagina ramane
# pornita pana la Ctrl+C, pana la oprirea acestui script sau pana la butonul de inchidere din
# pagina. Driverul ruleaza din folderul lui (parintele folderului scurtaturi).
url="http://127.0.0.1:8585/"
here=$(dirname "$(readlink -f "$0")") || exit 1
cd "$here/.." || exit 1

./morvane -start-config &
driver=$!
# An asynchronous command ignores SIGINT in a script: a stop of the script is passed on.
trap 'kill -TERM "$driver" 2> /dev/null' INT TERM HUP

# The page opens once the server answers (within a minute, else its address is printed); a
# driver that ended (a taken port) opens nothing.
ready=0
for _ in $(seq 1 600); do
  kill -0 "$driver" 2> /dev/null || break
  if (exec 3<> /dev/tcp/127.0.0.1/8585) 2> /dev/null; then
    ready=1
    break
  fi
  sleep 0.1
done

if kill -0 "$driver" 2> /dev/null; then
  opener=""
  if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
    for candidate in xdg-open sensible-browser x-www-browser; do
      if command -v "$candidate" > /dev/null 2>&1; then
        opener=$candidate
        break
      fi
    done
  fi
  if ((ready)) && [[ -n "$opener" ]]; then
    "$opener" "$url" > /dev/null 2>&1 < /dev/null &
  else
    echo "Deschideti in browser $url"
  fi
fi

# A trapped signal cuts a wait short (its status is then 128 and the signal's number): wait
# until the driver has ended, then take the driver's own status.
while kill -0 "$driver" 2> /dev/null; do
  wait "$driver"
done
wait "$driver"
exit $?
