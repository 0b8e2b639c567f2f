# Sourced by the bench scripts: a private sound server in a folder of its own, as the tests start
# one. `start_sound_server KIND DIR SINK...` starts PulseAudio (KIND pulseaudio) or PipeWire
# with its own session D-Bus, wireplumber and pipewire-pulse (KIND pipewire), with a null sink
# per SINK name (NAME or NAME:RATE), and exports the environment its clients need.
# `restart_sound_server` kills the server as a crash would and starts it again with the same
# sinks; `stop_sound_server` ends it. Nothing reaches a user's own server. With
# SOUND_SERVER_REALTIME=1 PulseAudio runs its threads at real-time priority, as on a desktop.

sound_server_pids=()
sound_server_bus_pid=""
sound_server_kind=""
sound_server_dir=""
sound_server_sinks=()

start_sound_server() {
    sound_server_kind=$1
    sound_server_dir=$2
    shift 2
    sound_server_sinks=("$@")
    local dir=$sound_server_dir
    mkdir -p -m 700 "$dir/runtime" "$dir/home/config" "$dir/home/state"
    unset PULSE_SERVER PULSE_SINK PULSE_SOURCE PULSE_PROP PULSE_CLIENTCONFIG PULSE_RUNTIME_PATH \
        DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
    export XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/config" \
        XDG_STATE_HOME="$dir/home/state"
    export PULSE_SERVER="unix:$dir/runtime/native"
    case $sound_server_kind in
    pulseaudio) ;;
    pipewire)
        export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
        mkdir -p "$dir/home/config/pipewire/pipewire-pulse.conf.d"
        printf 'pulse.properties = {\n    server.address = [ "unix:%s" ]\n}\n' \
            "$dir/runtime/native" >"$dir/home/config/pipewire/pipewire-pulse.conf.d/socket.conf"
        dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
            >"$dir/dbus.log" 2>&1 &
        sound_server_bus_pid=$!
        for _ in $(seq 50); do [ -S "$dir/bus" ] && break; sleep 0.1; done
        ;;
    *)
        echo "unknown sound server: $sound_server_kind" >&2
        return 1
        ;;
    esac
    launch_sound_server
}

# The daemons and the sinks, on the folder and environment start_sound_server set up.
launch_sound_server() {
    local dir=$sound_server_dir socket="$sound_server_dir/runtime/native" sink name rate
    local args=()
    case $sound_server_kind in
    pulseaudio)
        for sink in "${sound_server_sinks[@]}"; do
            name=${sink%%:*}
            rate=48000
            [[ $sink == *:* ]] && rate=${sink#*:}
            args+=("--load=module-null-sink sink_name=$name rate=$rate sink_properties=device.description=$name")
        done
        local realtime=no
        [ "${SOUND_SERVER_REALTIME:-0}" = 1 ] && realtime=yes
        pulseaudio -n --daemonize=no --system=no --use-pid-file=no --exit-idle-time=-1 \
            --realtime=$realtime --high-priority=$realtime --no-cpu-limit=yes \
            --log-target=stderr "${args[@]}" \
            "--load=module-native-protocol-unix auth-anonymous=1 socket=$socket" \
            2>>"$dir/server.log" &
        sound_server_pids+=($!)
        ;;
    pipewire)
        # A killed daemon leaves its sockets behind; the session manager must not find them.
        rm -f "$XDG_RUNTIME_DIR"/pipewire-0*
        pipewire >>"$dir/pipewire.log" 2>&1 &
        sound_server_pids+=($!)
        for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
        wireplumber >>"$dir/wireplumber.log" 2>&1 &
        sound_server_pids+=($!)
        pipewire-pulse >>"$dir/pipewire-pulse.log" 2>&1 &
        sound_server_pids+=($!)
        ;;
    esac
    for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl info >/dev/null || { cat "$dir"/*.log >&2; return 1; }
    if [ "$sound_server_kind" = pipewire ]; then
        for sink in "${sound_server_sinks[@]}"; do
            name=${sink%%:*}
            rate=48000
            [[ $sink == *:* ]] && rate=${sink#*:}
            pactl load-module module-null-sink sink_name="$name" rate="$rate" \
                "sink_properties=device.description=$name" >/dev/null
        done
        [ ${#sound_server_sinks[@]} -gt 0 ] && pactl set-default-sink "${sound_server_sinks[0]%%:*}"
    fi
    return 0
}

kill_sound_server() {
    local pid
    for pid in "${sound_server_pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    for pid in "${sound_server_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    sound_server_pids=()
}

restart_sound_server() {
    kill_sound_server
    launch_sound_server
}

stop_sound_server() {
    local pid
    for pid in "${sound_server_pids[@]}" $sound_server_bus_pid; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${sound_server_pids[@]}" $sound_server_bus_pid; do
        wait "$pid" 2>/dev/null || true
    done
    sound_server_pids=()
    sound_server_bus_pid=""
}
