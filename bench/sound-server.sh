# Sourced by the bench scripts: a private sound server in a folder of its own, as the tests start
# one. `start_sound_server KIND DIR SINK...` starts PulseAudio (KIND pulseaudio) or PipeWire
# with its own session D-Bus, wireplumber and pipewire-pulse (KIND pipewire), with a null sink
# per SINK name (NAME or NAME:RATE), and exports the environment its clients need.
# `stop_sound_server` ends it. Nothing reaches a user's own server.

sound_server_pids=()

start_sound_server() {
    local kind=$1 dir=$2
    shift 2
    mkdir -p -m 700 "$dir/runtime" "$dir/home/config" "$dir/home/state"
    unset PULSE_SERVER PULSE_SINK PULSE_SOURCE PULSE_PROP PULSE_CLIENTCONFIG PULSE_RUNTIME_PATH \
        DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
    export XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/config" \
        XDG_STATE_HOME="$dir/home/state"
    local socket="$dir/runtime/native"
    export PULSE_SERVER="unix:$socket"
    local sink name rate args=()
    case $kind in
    pulseaudio)
        for sink in "$@"; do
            name=${sink%%:*}
            rate=48000
            [[ $sink == *:* ]] && rate=${sink#*:}
            args+=("--load=module-null-sink sink_name=$name rate=$rate sink_properties=device.description=$name")
        done
        pulseaudio -n --daemonize=no --system=no --use-pid-file=no --exit-idle-time=-1 \
            --realtime=no --high-priority=no --no-cpu-limit=yes --log-target=stderr "${args[@]}" \
            "--load=module-native-protocol-unix auth-anonymous=1 socket=$socket" \
            2>"$dir/server.log" &
        sound_server_pids+=($!)
        ;;
    pipewire)
        export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
        mkdir -p "$dir/home/config/pipewire/pipewire-pulse.conf.d"
        printf 'pulse.properties = {\n    server.address = [ "unix:%s" ]\n}\n' "$socket" \
            >"$dir/home/config/pipewire/pipewire-pulse.conf.d/socket.conf"
        dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
            >"$dir/dbus.log" 2>&1 &
        sound_server_pids+=($!)
        for _ in $(seq 50); do [ -S "$dir/bus" ] && break; sleep 0.1; done
        pipewire >"$dir/pipewire.log" 2>&1 &
        sound_server_pids+=($!)
        for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
        wireplumber >"$dir/wireplumber.log" 2>&1 &
        sound_server_pids+=($!)
        pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
        sound_server_pids+=($!)
        ;;
    *)
        echo "unknown sound server: $kind" >&2
        return 1
        ;;
    esac
    for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl info >/dev/null || { cat "$dir"/*.log >&2; return 1; }
    if [ "$kind" = pipewire ]; then
        for sink in "$@"; do
            name=${sink%%:*}
            rate=48000
            [[ $sink == *:* ]] && rate=${sink#*:}
            pactl load-module module-null-sink sink_name="$name" rate="$rate" \
                "sink_properties=device.description=$name" >/dev/null
        done
        [ $# -gt 0 ] && pactl set-default-sink "${1%%:*}"
    fi
    return 0
}

stop_sound_server() {
    local pid
    for pid in "${sound_server_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${sound_server_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    sound_server_pids=()
}
