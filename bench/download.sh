#!/usr/bin/env bash
# Installer download against nginx on loopback (TLS with a throw-away CA):
# our four-range download against aria2c and curl, against our own single
# stream under a per-connection rate cap, peak memory, and cancel latency.
# $1 is the build dir. Prints ratios; asserts nothing.
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
driver="$build/bench_download"
[ -x "$driver" ] || { echo "bench_download not built"; exit 1; }

need=()
command -v nginx >/dev/null || need+=(nginx)
command -v aria2c >/dev/null || need+=(aria2)
command -v curl >/dev/null || need+=(curl)
[ -x /usr/bin/time ] || need+=(time)
if ((${#need[@]})); then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/myrelbrook-bench-download.XXXXXX)
chmod 755 "$work"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$src/tools/make-test-ca.sh" "$work/ca"
mkdir -p "$work/www" "$work/out" "$work/logs"
# SIZE_MIB shrinks the large file for a quick trial run.
head -c $((${SIZE_MIB:-1024} * 1048576)) /dev/urandom > "$work/www/1g.bin"
head -c 268435456 "$work/www/1g.bin" > "$work/www/256m.bin"
chmod -R a+rX "$work/www" "$work/ca"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
rate=${RATE:-25m}
cat > "$work/nginx.conf" <<EOF
daemon off;
worker_processes 2;
error_log $work/logs/error.log warn;
pid $work/logs/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/logs/body;
  proxy_temp_path $work/logs/proxy;
  fastcgi_temp_path $work/logs/fastcgi;
  uwsgi_temp_path $work/logs/uwsgi;
  scgi_temp_path $work/logs/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/ca/server.pem;
    ssl_certificate_key $work/ca/server.key;
    location /capped/ { alias $work/www/; limit_rate $rate; }
    location /single/ { alias $work/www/; limit_rate $rate; max_ranges 0; }
    location /free/ { alias $work/www/; }
  }
}
EOF
"$nginx_bin" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -s --cacert "$work/ca/ca.pem" -o /dev/null "https://127.0.0.1:$port/free/256m.bin" -r 0-0 && break
  sleep 0.1
done

base="https://127.0.0.1:$port"
ca="$work/ca/ca.pem"
ours() { "$driver" --url "$base/$1" --ca "$ca" --dir "$work/out"; }
aria() {
  local start end
  start=$(date +%s.%N)
  aria2c -q -x4 -s4 -k4M --ca-certificate="$ca" --allow-overwrite=true -d "$work/out" -o aria.bin "$base/$1"
  end=$(date +%s.%N)
  rm -f "$work/out/aria.bin"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}
curl_single() {
  curl -s --cacert "$ca" -o "$work/out/curl.bin" -w '%{time_total}\n' "$base/$1"
  rm -f "$work/out/curl.bin"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "rate cap per connection: $rate, file: ${SIZE_MIB:-1024} MiB"
t_ours=$(ours capped/1g.bin)
t_aria=$(aria capped/1g.bin)
t_curl=$(curl_single capped/1g.bin)
t_single=$(ours single/1g.bin)
printf 'capped  ours 4 ranges %8.2f s\n' "$t_ours"
printf 'capped  aria2c -x4    %8.2f s   throughput ours/aria2c  %sx (goal >= 1.0)\n' "$t_aria" "$(ratio "$t_aria" "$t_ours")"
printf 'capped  curl single   %8.2f s   throughput ours/curl    %sx\n' "$t_curl" "$(ratio "$t_curl" "$t_ours")"
printf 'capped  ours single   %8.2f s   ranged/single           %sx (goal >= 3.2)\n' "$t_single" "$(ratio "$t_single" "$t_ours")"

u_ours=$(ours free/1g.bin)
u_aria=$(aria free/1g.bin)
u_curl=$(curl_single free/1g.bin)
printf 'uncapped ours %.2f s, aria2c %.2f s (%sx), curl %.2f s (%sx)\n' "$u_ours" "$u_aria" "$(ratio "$u_aria" "$u_ours")" \
  "$u_curl" "$(ratio "$u_curl" "$u_ours")"

for f in 256m 1g; do
  rss=$(/usr/bin/time -v "$driver" --url "$base/free/$f.bin" --ca "$ca" --dir "$work/out" 2>&1 >/dev/null |
    awk -F: '/Maximum resident set size/ {gsub(/ /,"",$2); print $2}')
  printf 'peak RSS %-5s %6d KiB (goal < 65536)\n' "$f" "$rss"
done

read -r p50 p99 < <("$driver" --url "$base/capped/1g.bin" --ca "$ca" --dir "$work/out" --cancel-trials 50)
printf 'cancel latency over 50 cancels: p50 %s ms, p99 %s ms (goal < 250)\n' "$p50" "$p99"
