#!/bin/bash
# Runs zolvane.exe under Wine, against zolvane-sim or pty_peer on a COM port
# of the test prefix, and compares what it prints and its exit status with the
# Linux zolvane given the same arguments.
#
#   wine_case.sh unpack-zip | prefix-up | prefix-down | CASE COM_NUMBER
#
# The environment comes from tests/windows/CMakeLists.txt: WINE, WINESERVER,
# WINEPREFIX, CMAKE, ZOLVANE_ZIP, UNPACKED, ZOLVANE_EXE, ZOLVANE_VERSION, README,
# LICENSE, SERIAL_PROBE_EXE, ZOLVANE_LINUX, ZOLVANE_SIM, PTY_PEER, SAMPLE,
# SREC_CAT, WORK_ROOT.
set -uo pipefail

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

fail() {
    echo "FAIL: $*"
    exit 1
}

prefix_up() {
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "creating the Wine prefix $WINEPREFIX (once per build tree)"
        mkdir -p "$WINEPREFIX"
        "$WINE" wineboot -i >"$WINEPREFIX/../wineboot.log" 2>&1 || fail "wineboot failed (see wineboot.log)"
        "$WINESERVER" -w
    fi
    # A persistent server keeps each run of zolvane.exe fast, and its own log
    # keeps its exit-time output away from the tests' pipes.
    "$WINESERVER" -p >"$WINEPREFIX/../wineserver.log" 2>&1 </dev/null &
    sleep 0.2
    "$WINE" cmd /c exit 0 >/dev/null 2>&1 || fail "Wine does not start programs in $WINEPREFIX"
    echo "Wine prefix ready: $WINEPREFIX"
}

# The Windows download: exactly zolvane.exe, README.txt, LICENSE.txt and
# sample.mot, the texts those of the source tree with CR LF line ends.
unpack_zip() {
    [ -f "$ZOLVANE_ZIP" ] || fail "no $ZOLVANE_ZIP"
    rm -rf "$UNPACKED"
    mkdir -p "$UNPACKED"
    (cd "$UNPACKED" && "$CMAKE" -E tar xf "$ZOLVANE_ZIP") || fail "cannot unpack $ZOLVANE_ZIP"
    local members
    members=$(cd "$UNPACKED" && find . -mindepth 1 | sort | tr '\n' ' ')
    [ "$members" = "./LICENSE.txt ./README.txt ./sample.mot ./zolvane.exe " ] || fail "the zip holds: $members"
    cmp -s "$UNPACKED/sample.mot" "$SAMPLE" || fail "sample.mot is not examples/sample.mot"
    local text source
    for text in README.txt LICENSE.txt; do
        source=$README
        [ $text = LICENSE.txt ] && source=$LICENSE
        tr -d '\r' <"$UNPACKED/$text" | cmp -s - "$source" ||
            fail "$text is not $(basename "$source")"
        [ "$(grep -c $'\r$' "$UNPACKED/$text")" = "$(wc -l <"$source")" ] ||
            fail "$text: not every line ends with CR LF"
    done
    echo "zip holds zolvane.exe, README.txt and LICENSE.txt with CR LF, and sample.mot: $UNPACKED"
}

prefix_down() {
    "$WINESERVER" -k 2>/dev/null
    exit 0
}

case "${1:-}" in
unpack-zip) unpack_zip; exit 0 ;;
prefix-up) prefix_up; exit 0 ;;
prefix-down) prefix_down ;;
esac

name=$1
com=COM$2
link="$WINEPREFIX/dosdevices/com$2"
missing=COM77  # no such port under Wine nor on Linux (/dev/ttyS76)
work="$WORK_ROOT/$name"
rm -rf "$work"
mkdir -p "$work/home"
cd "$work" || exit 1
export HOME="$work/home"  # keeps the user's own ~/.quorb out of the runs
cp "$SAMPLE" sample.mot
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -f "$link"' EXIT

# run_on windows|linux ARGS...: output in <side>.out, <side>.err, <side>.rc
run_on() {
    local side=$1
    shift
    if [ "$side" = windows ]; then
        timeout 60 "$WINE" "$ZOLVANE_EXE" "$@" >windows.out 2>windows.err
    else
        timeout 60 "$ZOLVANE_LINUX" "$@" >linux.out 2>linux.err
    fi
    echo $? >"$side.rc"
}

# start_sim LINK DUMP SIM_FLAGS...: a simulated chip in boot mode on LINK.
start_sim() {
    local at=$1 dump=$2
    shift 2
    rm -f "$at"
    "$ZOLVANE_SIM" --link="$at" --dump="$dump" --max-seconds=60 "$@" >sim.out 2>>sim.err &
    pids+=($!)
    for _ in $(seq 100); do
        [ -L "$at" ] && return 0
        sleep 0.05
    done
    fail "zolvane-sim did not come up ($(cat sim.err))"
}

# The simulated chip ends when the host closes the port; one whose host never
# opened it is stopped after a grace period.
finish_sim() {
    local pid=${pids[-1]}
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}

# Windows writes CR LF where Linux writes LF; the program's own name differs,
# and so does the system's reason for a port that does not open (its device
# path and text are each system's own; expect_reason checks the Windows one).
normalise() {
    sed -e 's/\r$//' -e "s#$(printf '%s' "$ZOLVANE_LINUX" | sed 's/[.]/[.]/g')#PROGRAM#g" \
        -e 's#[A-Z]:\\[^ '"'"']*zolvane[.]exe#PROGRAM#g' -e 's#^zolvane: .*#zolvane: REASON#' "$1"
}

# expect_reason PORT: the reason line names the COM port and says what to do.
expect_reason() {
    grep -q "^zolvane: $1: .* (the Device Manager lists the COM ports under \"Ports (COM & LPT)\")"$'\r'"\$" \
        windows.err || { cat windows.err; fail "no reason line for $1"; }
}

same_as_linux() {
    local stream
    for stream in out err; do
        if ! diff <(normalise linux.$stream) <(normalise windows.$stream) >diff.$stream; then
            echo "--- standard $stream, Linux (<) and Windows (>):"
            cat diff.$stream
            fail "standard $stream differs from Linux"
        fi
    done
    [ "$(cat windows.rc)" = "$(cat linux.rc)" ] ||
        fail "exit status $(cat windows.rc) under Windows, $(cat linux.rc) on Linux"
}

expect_status() {
    [ "$(cat windows.rc)" = "$1" ] || { cat windows.out windows.err; fail "exit status $(cat windows.rc), expected $1"; }
}

expect_out() {
    [ "$(normalise windows.out)" = "$1" ] || { cat windows.out; fail "standard output differs from: $1"; }
}

# both_with_sim "SIM FLAGS" ZOLVANE ARGS...: the same run on each side, each
# against a fresh simulated chip; the Windows run's flash ends in flash.bin.
both_with_sim() {
    local flags=$1
    shift
    # shellcheck disable=SC2086
    start_sim "$work/linux-port" linux-flash.bin $flags
    run_on linux --port="$work/linux-port" "$@"
    finish_sim
    # shellcheck disable=SC2086
    start_sim "$link" flash.bin $flags
    run_on windows --port="$com" "$@"
    finish_sim
}

expect_flash_is_sample() {
    [ -f flash.bin ] || fail "zolvane-sim left no flash dump"
    # Bytes of a written block that no record gives are programmed as 0x00.
    "$SREC_CAT" sample.mot -fill 0x00 -within sample.mot -range-padding 32 -fill 0xFF 0 0x40000 \
        -o expected.bin -binary || fail "srec_cat failed"
    cmp flash.bin linux-flash.bin || fail "the flash differs from the Linux run's"
    cmp flash.bin expected.bin || fail "the flash does not hold sample.mot"
}

case $name in
serial_channel)
    rm -f "$link"
    "$PTY_PEER" "$link" >peer.out 2>peer.err &
    pids+=($!)
    for _ in $(seq 100); do [ -L "$link" ] && break; sleep 0.05; done
    timeout 60 "$WINE" "$SERIAL_PROBE_EXE" "$com" "$missing" 2>probe.err
    status=$?
    [ $status -eq 0 ] || fail "serial_probe.exe ended with status $status $(cat peer.err)"
    ;;
usage)
    run_on linux --help && run_on windows --help
    same_as_linux
    expect_status 0
    ;;
version)
    run_on linux --version && run_on windows -v
    same_as_linux
    expect_out "zolvane $ZOLVANE_VERSION"
    ;;
no_data_file)
    run_on linux && run_on windows
    same_as_linux
    expect_status 1
    ;;
data_file_missing)
    run_on linux nothing.mot && run_on windows nothing.mot
    same_as_linux
    expect_out $'fail!\nnothing.mot: No such file or directory'
    ;;
port_missing)
    run_on linux --port=$missing sample.mot && run_on windows --port=$missing sample.mot
    same_as_linux
    expect_out "port($missing) open failed"$'\n'" : device is $missing."
    expect_reason $missing
    ;;
crlf_files)
    # A configuration file and an S-record file with CR LF line ends.
    sed 's/$/\r/' "$SAMPLE" >crlf.mot
    printf -- '--port=COM1\r\n# a comment\r\ncrlf.mot\r\n--port=%s\r\n' $missing >quorbconf
    run_on linux && run_on windows
    same_as_linux
    expect_out "port($missing) open failed"$'\n'" : device is $missing."
    ;;
config_in_home)
    # Wine hands HOME to no Windows program (as on most Windows machines, it
    # is unset there), so the first run sets it through cmd. A read-only file
    # in the current directory fails the read-and-write test and is passed
    # over; without HOME the second place is a folder named "~" right here.
    mkdir -p home/.quorb "~/.quorb"
    printf -- '--port=COM78\nsample.mot\n' >quorbconf
    chmod a-w quorbconf
    printf -- '--port=%s\nsample.mot\n' $missing >home/.quorb/quorbconf
    printf -- '--port=COM79\nsample.mot\n' >"~/.quorb/quorbconf"
    windows_home="Z:${HOME//\//\\}"
    timeout 60 "$WINE" cmd /c set "HOME=$windows_home&&" "$ZOLVANE_EXE" >windows.out 2>windows.err
    echo $? >windows.rc
    expect_out "port($missing) open failed"$'\n'" : device is $missing."
    run_on windows
    expect_out "port(COM79) open failed"$'\n'" : device is COM79."
    ;;
write_fast)
    both_with_sim "--fast" sample.mot
    same_as_linux
    expect_status 0
    expect_flash_is_sample
    ;;
write_9600_real_time)
    both_with_sim "" --baudrate=9600 sample.mot
    same_as_linux
    expect_status 0
    expect_flash_is_sample
    ;;
write_460800_port_at_nominal)
    # Wine gives a terminal no rate off the standard ones: zolvane.exe stays
    # at 460800 while the chip runs at 446875, says so once before the first
    # block, and writes all the same. The Linux run sets the chip's rate.
    both_with_sim "--fast" --baudrate=460800 sample.mot
    expect_status 0
    expect_flash_is_sample
    warning="warning: the port runs at 460800 baud and the chip at 446875 (3.0 % apart); if the write fails, use --baudrate=115200."
    [ "$(normalise windows.err | grep -c '^warning:')" = 1 ] && normalise windows.err | grep -qxF "$warning" ||
        { cat windows.err; fail "no warning, or not once: $warning"; }
    first_progress=$(normalise windows.err | grep -n -F ' % complete.' | head -1 | cut -d: -f1)
    [ "$(normalise windows.err | grep -n '^warning:' | cut -d: -f1)" -lt "${first_progress:-0}" ] ||
        fail "the warning came after the stream had started"
    ! grep -q '^warning:' linux.err || fail "the Linux run warned: $(grep '^warning:' linux.err)"
    # The simulated chip counts the frames the host's rate leaves short of margin: none on Linux.
    margins=$(grep -o 'marginal frames: [0-9]*' sim.err | awk '{print $3}' | tr '\n' ' ')
    [[ "$margins" =~ ^0\ [1-9][0-9]*\ $ ]] || fail "marginal frames (Linux, Windows): $margins"
    ;;
handshake_wrong_answer)
    both_with_sim "--fast --wrong-answer=handshake" sample.mot
    same_as_linux
    expect_out "fail: ? 01"
    ;;
chip_silent)
    both_with_sim "--fast --silent" sample.mot
    same_as_linux
    expect_status 1
    ;;
stream_line_cut)
    both_with_sim "--fast --cut-after-blocks=5" --baudrate=57600 sample.mot
    same_as_linux
    expect_out "fail: data frame 0x000000a0: no reply."
    ;;
stream_stuck_bit)
    both_with_sim "--fast --stuck-bit=0x100:3" sample.mot
    same_as_linux
    expect_status 1
    ;;
*)
    fail "no case named $name"
    ;;
esac
echo "ok: $name on $com"
