#!/bin/sh
# systemd's own rating of the units' sandbox (docs/reliability.md): each unit in the directory
# given stays at 2.0 or below on systemd-analyze's exposure scale of 10 ("OK"), the template
# rated as one of its instances.
set -e
contrib=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$contrib/dusteld@.service" "$dir/dusteld@example.service"
status=0
for unit in "$contrib/dustel.service" "$contrib/dusteld.service" "$dir/dusteld@example.service"; do
  if ! systemd-analyze security --offline=yes --threshold=20 "$unit" >"$dir/rating" 2>&1; then
    echo "$(basename "$unit"): $(tail -n 1 "$dir/rating")"
    status=1
  fi
done
exit $status
