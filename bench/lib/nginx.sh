# shellcheck shell=bash
# nginx on loopback for the benchmarks that compare against it or fetch from it.
# Source this file (bash), then:
#
#   free_port                  prints a TCP port that is free on 127.0.0.1
#   wait_port PORT [PID]       waits until 127.0.0.1:PORT accepts a connection
#                              (10 s at most; fails at once when PID has ended)
#   nginx_start DIR WORKERS CONNECTIONS HTTP [CPUS]
#                              writes DIR/nginx.conf (WORKERS worker processes of
#                              CONNECTIONS connections each, no access log; its pid,
#                              error log and temporary files in DIR; HTTP, the
#                              directives and server blocks, inside `http { }`),
#                              starts nginx in the foreground as a background job,
#                              under `taskset -c CPUS` when CPUS is given, and waits
#                              for every `listen 127.0.0.1:PORT` of HTTP. Sets
#                              NGINX_PID.
#   nginx_stop DIR             stops the nginx that nginx_start started in DIR, if
#                              it still runs (for the script's EXIT trap)

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
    local _
    for _ in $(seq 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        if [[ -n ${2:-} ]] && ! kill -0 "$2" 2>/dev/null; then
            echo "wait_port: process $2 ended before port $1 accepted" >&2
            return 1
        fi
        sleep 0.05
    done
    echo "wait_port: nothing accepts on port $1" >&2
    return 1
}

nginx_start() {
    local dir=$1 workers=$2 connections=$3 http=$4 cpus=${5:-}
    mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<NGX
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections $connections; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
$http
}
NGX
    local run=(nginx -c "$dir/nginx.conf" -g "daemon off;")
    [[ -n $cpus ]] && run=(taskset -c "$cpus" "${run[@]}")
    "${run[@]}" &
    NGINX_PID=$!
    local port
    while read -r port; do
        wait_port "$port" "$NGINX_PID" || { cat "$dir/error.log" >&2 2>/dev/null; return 1; }
    done < <(grep -o 'listen 127\.0\.0\.1:[0-9]*' <<<"$http" | cut -d: -f2)
}

nginx_stop() {
    if [[ -f $1/nginx.pid ]]; then kill "$(cat "$1/nginx.pid")" 2>/dev/null || true; fi
}
