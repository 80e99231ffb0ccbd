#!/bin/sh
# What loading daywall's libraries costs each start, apart from anything
# daywall does: the same empty program linked three ways (nothing, curl's
# library alone as the curl tool has it, and every library daywall links),
# started N times each, taking turns, for R rounds. Prints the median time per
# start of each, and the fastest and slowest round.
#   bench/libraries.sh [N] [R]      # default 300 starts, 5 rounds
set -eu
starts=${1:-300}
rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo 'int main() { return 0; }' >"$work/empty.cpp"
# --no-as-needed: an empty program uses none of them, and would drop them all.
g++ -O2 "$work/empty.cpp" -o "$work/nothing"
g++ -O2 "$work/empty.cpp" -o "$work/curl-only" -Wl,--no-as-needed -lcurl
# shellcheck disable=SC2046
g++ -O2 "$work/empty.cpp" -o "$work/daywall-libraries" -Wl,--no-as-needed -lcurl \
  $(pkg-config --libs re2 gio-2.0 json-glib-1.0 xcb xcb-randr wayland-client)

per_start() {  # microseconds per start of $1, over $starts starts
  begin=$(date +%s%N)
  i=0
  while [ "$i" -lt "$starts" ]; do "$1"; i=$((i + 1)); done
  end=$(date +%s%N)
  echo $(((end - begin) / starts / 1000))
}

for variant in nothing curl-only daywall-libraries; do : >"$work/$variant.times"; done
round=0
while [ "$round" -lt "$rounds" ]; do
  for variant in nothing curl-only daywall-libraries; do
    per_start "$work/$variant" >>"$work/$variant.times"
  done
  round=$((round + 1))
done

echo "per start, median of $rounds rounds of $starts starts [fastest .. slowest round]:"
for variant in nothing curl-only daywall-libraries; do
  sort -n "$work/$variant.times" >"$work/$variant.sorted"
  median=$(sed -n "$(((rounds + 1) / 2))p" "$work/$variant.sorted")
  awk -v name="$variant" -v median="$median" -v low="$(head -n 1 "$work/$variant.sorted")" \
      -v high="$(tail -n 1 "$work/$variant.sorted")" \
      'BEGIN { printf "  %-18s %6.2f ms [%.2f .. %.2f]\n", name, median / 1000, low / 1000, high / 1000 }'
done
