#!/bin/sh
# Porneste driverul Morvane din folderul lui: config.json, morvane.log si folderele de bonuri
# sunt cele de langa acest script, oricare ar fi folderul din care este rulat. Argumentele
# date scriptului trec la driver. Ctrl+C opreste driverul.
here=$(dirname "$(readlink -f "$0")") || exit 1
cd "$here" || exit 1
exec ./morvane "$@"
