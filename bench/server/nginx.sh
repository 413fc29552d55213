# nginx as the server benchmarks' peer; sourced, not run.
#   start_nginx DIR PORT WORKERS [TLS_PORT CERT KEY]
#       serves DIR/root on 127.0.0.1:PORT: static files, WebDAV PUT and DELETE,
#       dav_ext LOCK and UNLOCK (and the same files over HTTPS on TLS_PORT with
#       CERT and KEY); WORKERS worker processes ("auto": one a core); access log
#       off; its pid in DIR/nginx.pid. Returns once PORT is listening. With
#       NGINX_PIN set to a command prefix such as "taskset -c 0-3", nginx starts
#       under it and its workers keep those cores.
#   stop_nginx DIR
# Needs ports.sh for wait_port.
start_nginx() {
  nginx_dir=$1
  mkdir -p "$nginx_dir/root" "$nginx_dir/tmp" "$nginx_dir/logs"
  nginx_user=""
  [ "$(id -u)" -eq 0 ] && nginx_user="user root;"
  nginx_tls=""
  [ $# -ge 6 ] && nginx_tls="server {
    listen 127.0.0.1:$4 ssl;
    ssl_certificate $5;
    ssl_certificate_key $6;
    root $nginx_dir/root;
  }"
  cat > "$nginx_dir/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
$nginx_user
worker_processes $3;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/logs/error.log;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $nginx_dir/tmp;
  proxy_temp_path $nginx_dir/tmp; fastcgi_temp_path $nginx_dir/tmp;
  uwsgi_temp_path $nginx_dir/tmp; scgi_temp_path $nginx_dir/tmp;
  dav_ext_lock_zone zone=locks:10m;
  server {
    listen 127.0.0.1:$2;
    root $nginx_dir/root;
    location / {
      dav_methods PUT DELETE;
      dav_ext_methods PROPFIND OPTIONS LOCK UNLOCK;
      dav_ext_lock zone=locks;
    }
  }
  $nginx_tls
}
CONF
  # nginx takes a variable NGINX for sockets handed over by an old master.
  ${NGINX_PIN:-} env -u NGINX nginx -c "$nginx_dir/nginx.conf" -p "$nginx_dir" -e "$nginx_dir/logs/error.log"
  wait_port "$2"
}
stop_nginx() {
  [ -f "$1/nginx.pid" ] && kill "$(cat "$1/nginx.pid")" 2>/dev/null || true
}
