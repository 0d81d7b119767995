# shellcheck shell=bash
# Shell helpers shared by the demo and the benchmarks. Source it.

# A free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s = socket.socket()
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# make_test_certs WORK: a certificate authority (WORK/ca.pem) and a server
# certificate for 127.0.0.1 that it signed (WORK/server.pem, server.key).
make_test_certs() {
  local work=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -days 2 -subj /CN=test-ca -keyout "$work/ca.key" -out "$work/ca.pem" \
    2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj /CN=127.0.0.1 -keyout "$work/server.key" -out "$work/server.csr" \
    2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >"$work/ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" \
    -CAkey "$work/ca.key" -CAcreateserial -days 2 -extfile "$work/ext" \
    -out "$work/server.pem" 2>/dev/null
}

# start_nginx WORK ROOT [CERT KEY]: serves ROOT on 127.0.0.1 with nginx in
# the foreground (its files in WORK), over HTTPS when a certificate is given.
# Sets nginx_pid and nginx_port; returns once nginx accepts connections.
start_nginx() {
  local work=$1 root=$2 cert=${3:-} key=${4:-} tls=""
  nginx_port=$(free_port)
  if [[ -n $cert ]]; then
    tls=" ssl; ssl_certificate $cert; ssl_certificate_key $key"
  fi
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$nginx_port$tls; root $root; }
}
CONF
  "$(command -v nginx || echo /usr/sbin/nginx)" -p "$work" \
    -c "$work/nginx.conf" -e "$work/error.log" &
  nginx_pid=$!
  until (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null; do
    if ! kill -0 "$nginx_pid" 2>/dev/null; then
      echo "nginx did not start:" >&2
      cat "$work/error.log" >&2
      return 1
    fi
    sleep 0.05
  done
}

# publish_big TREE FILE: publishes FILE as "big", in the section "Bench",
# in a distribution tree; prints the path of its content file.
publish_big() {
  local tree=$1 file=$2 digest content
  digest=$(sha256sum "$file" | cut -d' ' -f1)
  content=$tree/sha256/${digest:0:2}/$digest
  mkdir -p "$(dirname "$content")" "$tree/linux-amd64"
  cp "$file" "$content"
  chmod 0644 "$content"
  printf '{"Programs":{"big":{"SHA256":"%s","Section":"b"}},"Sections":{"b":"Bench"}}' \
    "$digest" >"$tree/linux-amd64/-index"
  echo "$content"
}

# publish_padded_tool TREE BUILD SIZE_MIB: publishes the test tool, padded
# to SIZE_MIB MiB (it still runs), as "big" (publish_big); prints the path
# of its content file.
publish_padded_tool() {
  local tree=$1 build=$2 size_mib=$3 tool
  tool=$(mktemp "$tree/.tool.XXXXXX")
  cp "$build/test_tool" "$tool"
  truncate -s "${size_mib}M" "$tool"
  publish_big "$tree" "$tool"
  rm -f "$tool"
}

# default_order_launcher BUILD: builds the launcher of BUILD again, linked
# in the linker's default order instead of cmake/launcher-hot.ld's
# (LUMBREL_HOT_ORDER off), in BUILD-default-order with BUILD's build type
# and test settings; prints its path.
default_order_launcher() {
  local build=$1 other=$1-default-order
  local same=()
  mapfile -t same < <(sed -n -E \
    's/^(CMAKE_BUILD_TYPE|LUMBREL_TEST_SETTINGS|LUMBREL_DEPS_DIR):[A-Z]+=(.*)/-D\1=\2/p' \
    "$build/CMakeCache.txt")
  cmake -S . -B "$other" -G Ninja -DLUMBREL_BUILD_TESTS=OFF \
    -DLUMBREL_HOT_ORDER=OFF "${same[@]}" >/dev/null
  ninja -C "$other" lumbrel-trampoline >/dev/null
  realpath "$other/lumbrel-trampoline"
}
