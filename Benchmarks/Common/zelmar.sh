# What the benchmark scripts share to run the real zelmar on loopback (sourced, inside their network namespace): a
# server with a private configuration, home and store, its close, and the end of what a script left running. The
# caller defines log MESSAGE.

zelmar_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# zelmar_start DIR PORT COMMAND...: runs COMMAND (zelmar, or a wrapper that runs it) with a configuration whose
# network provider listens on 127.0.0.1:PORT (with a "Memory limit (MB)" of ZELMAR_MEMORY_MB when set) and whose
# storages write under DIR/store, its home and runtime folders under DIR; its job's pid goes to server_pid. Returns
# when the port is bound, or 1 (logged) when it was not within 15 s. The window closes when DIR/close appears
# (zelmar_close).
zelmar_start() {
    local dir="$1" port="$2"
    shift 2
    mkdir -p "$dir/home/data" "$dir/runtime" "$dir/store"
    chmod 700 "$dir/runtime"
    sed -e 's#\(<Prop Name="Memory limit (MB)"[^>]*/>\)#\1\n        <Prop Name="Port" Type="Int" Flags="0" Value="'"$port"'" Min="0" Max="65535"/>\n        <Prop Name="Address" Type="Text" Flags="0" Value="127.0.0.1"/>#' \
        -e '/<Prop Name="Memory limit (MB)"/s#Value="[0-9]*"#Value="'"${ZELMAR_MEMORY_MB:-512}"'"#' \
        -e 's#\(Desc="Path for new trace files[^"]*" Type="Text" Flags="12" Value="\)"#\1'"$dir/store"'"#' \
        "$zelmar_root/Sources/Engine/Resources/Zelmar.xml" > "$dir/Zelmar.xml"
    rm -f "$dir/close"
    (
        export HOME="$dir/home" XDG_DATA_HOME="$dir/home/data" XDG_RUNTIME_DIR="$dir/runtime"
        export QT_QPA_PLATFORM=offscreen ZELMAR_TEST_AUTOCLOSE=1 ZELMAR_TEST_CLOSE_ON="$dir/close"
        exec "$@" "/cfg:$dir/Zelmar.xml" > "$dir/zelmar.out" 2>&1
    ) &
    server_pid=$!
    local port_hex
    port_hex="$(printf ':%04X ' "$port")"
    for _ in $(seq 300); do
        grep -q "0100007F$port_hex" /proc/net/udp 2>/dev/null && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.05
    done
    log "zelmar did not start: $(tail -5 "$dir/zelmar.out" | tr '\n' ' ')"
    return 1
}

# zelmar_close DIR: the server of zelmar_start goes on if stopped, and its window closes (the storages write out and
# close); a server still there after 60 s is ended.
zelmar_close() {
    local dir="$1"
    kill -CONT "$server_pid" 2>/dev/null || true
    touch "$dir/close"
    for _ in $(seq 600); do
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$server_pid" 2>/dev/null; then
        log "zelmar did not close in 60 s: ended"
        kill -KILL "$server_pid" 2>/dev/null || true
    fi
    wait "$server_pid" 2>/dev/null || true
}

# end_jobs: ends the background jobs of this shell that still run, one by one by id: a stopped one goes on to take
# its TERM, and what has not ended half a second later is killed.
end_jobs() {
    local pid
    for pid in $(jobs -p); do
        kill -CONT "$pid" 2>/dev/null || true
        kill -TERM "$pid" 2>/dev/null || true
    done
    sleep 0.5
    for pid in $(jobs -p); do
        kill -KILL "$pid" 2>/dev/null || true
    done
}
