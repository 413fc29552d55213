#!/bin/sh
# Runs the common library's benchmark and prints each operation's rate as a
# fraction of memcpy's rate on the same 4 KiB buffer, measured in the same run.
set -eu
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
bench="$build/bench/lib/lib_esc_bench"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
         --benchmark_format=csv 2>/dev/null >"$out"
# Median bytes_per_second per benchmark and input; ratios against memcpy.
awk -F, '
  BEGIN { split("ascii lines mixed", names, " ") }
  NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  $1 ~ /_median"?$/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    split(name, part, "/"); kind = names[part[2] + 1]
    rate[part[1] "," kind] = $col["bytes_per_second"]
  }
  END {
    for (k in rate) { split(k, p, ","); if (p[1] == "BM_memcpy") continue
      m = rate["BM_memcpy," p[2]]
      printf "lib %-22s 4 KiB %-5s %8.2f GB/s  memcpy %8.2f GB/s  ratio %.3f\n",
             substr(p[1], 4), p[2], rate[k] / 1e9, m / 1e9, rate[k] / m }
  }' "$out" | sort
