#!/usr/bin/env bash
# Runs the example programs as a user would and checks their results, their
# messages and that they leave nothing behind.
#   check_examples.sh tour <zolvi_tour>
#   check_examples.sh transfer <zolvi_file_sender> <zolvi_file_receiver>
# Network checks use 127.0.0.1 and ports the receiver picks itself.
set -uo pipefail

work=$(mktemp -d /tmp/zolvi-examples-XXXXXX) || exit 1
receiver_pid=
receiver_out=
receiver_options=()
failures=0

cleanup() {
    # Only a receiver this script started, by its own process id.
    if [ -n "$receiver_pid" ]; then kill "$receiver_pid" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# expect <description> <status> <text in stderr or ""> <command...>: runs the
# command with its output in $work/out and $work/err and checks its status
# and message.
expect() {
    local what=$1 want=$2 text=$3
    shift 3
    local status=0
    "$@" >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -ne "$want" ]; then
        fail "$what: exit status $status, expected $want; stderr: $(cat "$work/err")"
    elif [ -n "$text" ] && ! grep -qF -- "$text" "$work/err"; then
        fail "$what: stderr lacks '$text': $(cat "$work/err")"
    fi
}

# The system objects of the tour that may be left in /dev/shm: its
# semaphores and its shared-memory block (named after its escaped path).
shm_entries() {
    local entry
    for entry in /dev/shm/zolvi-shm-*zolvi-tour-* /dev/shm/zolvi-sem-*zolvi-tour* /dev/shm/sem.zolvi-sem-*zolvi-tour*; do
        if [ -e "$entry" ]; then echo "${entry#/dev/shm/}"; fi
    done | sort
}

# Entries that are in /dev/shm now and were not in the list $1, and are still
# there a little later (programs running beside us make and remove their own).
new_shm_entries() {
    local before=$1 left
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        left=$(comm -13 <(echo "$before") <(shm_entries))
        [ -z "$left" ] && return 0
        sleep 0.2
    done
    echo "$left"
}

check_tour() {
    local tour=$1
    mkdir "$work/tmp"
    local before
    before=$(shm_entries)

    expect "the tour" 0 "" env TMPDIR="$work/tmp" "$tour"
    [ -s "$work/err" ] && fail "the tour wrote to stderr: $(cat "$work/err")"
    local line
    for line in '^Zolvi Base Library ' '^1\. network ' '^   received .* (100%)$' \
        '^   checked: 41955385 bytes' '^2\. xml ' '^3\. threads ' 'exit code 0$' \
        '^summary: a file of 40\.0 MiB'; do
        grep -q -- "$line" "$work/out" || fail "the tour's output lacks /$line/"
    done
    [ -z "$(ls -A "$work/tmp")" ] || fail "the tour left in its TMPDIR: $(ls -A "$work/tmp")"
    local left
    left=$(new_shm_entries "$before")
    [ -z "$left" ] || fail "the tour left in /dev/shm: $left"

    # Failures: a clear message and a non-zero status, and nothing left.
    : >"$work/not-a-directory"
    expect "the tour without a temporary directory" 1 "could not make a temporary directory" \
        env TMPDIR="$work/not-a-directory" "$tour"
    expect "the tour with an argument" 2 "usage: zolvi_tour" "$tour" --verbose
    expect "a child without its parent" 1 "" "$tour" --child zolvi-tour-none "$work/tmp/none"
    [ -z "$(ls -A "$work/tmp")" ] || fail "a failed tour left: $(ls -A "$work/tmp")"
}

# Starts the receiver on a free port with the arguments given; sets
# receiver_pid and port. Its standard output comes through a pipe, so the
# port is read as soon as it is printed.
start_receiver() {
    rm -f "$work/receiver.fifo"
    mkfifo "$work/receiver.fifo"
    "$receiver" --bind 127.0.0.1 "${receiver_options[@]}" 0 "$@" >"$work/receiver.fifo" \
        2>"$work/receiver.err" &
    receiver_pid=$!
    exec {receiver_out}<"$work/receiver.fifo"
    local line=
    read -r -t 60 -u "$receiver_out" line
    port=${line#listening on port }
    case "$port" in
        "" | *[!0-9]*)
            fail "the receiver did not start: '$line' $(cat "$work/receiver.err")"
            port=
            ;;
    esac
}

# Waits for the receiver; sets receiver_status and receiver_said (the rest of
# its standard output).
finish_receiver() {
    receiver_status=0
    wait "$receiver_pid" || receiver_status=$?
    receiver_pid=
    receiver_said=$(cat <&"$receiver_out")
    exec {receiver_out}<&-
}

# Sends `file` through a sender and a receiver and compares what arrived.
check_transfer_of() {
    local what=$1 file=$2
    start_receiver "$work/received"
    [ -n "$port" ] || return
    expect "sending $what" 0 "" "$sender" 127.0.0.1 "$port" "$file"
    grep -q "^sent $(stat -c %s "$file") bytes" "$work/out" || fail "sender's report: $(cat "$work/out")"
    finish_receiver
    if [ "$receiver_status" -ne 0 ]; then
        fail "receiving $what: exit status $receiver_status: $(cat "$work/receiver.err")"
    elif ! cmp -s "$file" "$work/received"; then
        fail "receiving $what: the bytes differ"
    fi
    echo "$receiver_said" | grep -q "^received $(stat -c %s "$file") bytes from 127.0.0.1" ||
        fail "receiver's report: $receiver_said"
    [ -s "$work/receiver.err" ] && fail "the receiver wrote to stderr: $(cat "$work/receiver.err")"
}

check_transfer() {
    sender=$1 receiver=$2
    head -c $((5 * 1048576 + 7)) /dev/urandom >"$work/some"
    head -c $((2 * 1048576)) /dev/urandom >"$work/whole-blocks"
    : >"$work/empty"
    check_transfer_of "a file of 5 MiB and 7 bytes" "$work/some"
    check_transfer_of "a file of 2 whole blocks" "$work/whole-blocks"
    check_transfer_of "an empty file" "$work/empty"

    # The receiver has ended, so its port is free again: nothing listens there.
    local closed_port=$port
    expect "sending to a closed port" 1 "cannot connect to 127.0.0.1:$closed_port" \
        "$sender" 127.0.0.1 "$closed_port" "$work/some"
    expect "sending a missing file" 1 "cannot open '$work/missing'" \
        "$sender" 127.0.0.1 "$closed_port" "$work/missing"
    expect "sending a directory" 1 "is a directory" "$sender" 127.0.0.1 "$closed_port" "$work"
    # A label of more than 63 characters is refused by the resolver itself,
    # without asking a name server (which may be slow or missing).
    local bad_host=this-label-is-longer-than-the-sixty-three-characters-that-dns-allows.invalid
    expect "sending to a host that does not resolve" 1 "cannot resolve the host '$bad_host'" \
        "$sender" "$bad_host" 9 "$work/some"
    expect "a sender's bad port" 2 "is not a port" "$sender" 127.0.0.1 70000 "$work/some"
    expect "a sender without arguments" 2 "usage: zolvi_file_sender" "$sender"
    expect "the sender's help" 0 "" "$sender" --help
    grep -q "^usage: zolvi_file_sender" "$work/out" || fail "the sender's help: $(cat "$work/out")"

    expect "receiving into a missing directory" 1 "cannot write to '$work/no/such'" \
        "$receiver" --bind 127.0.0.1 0 "$work/no/such"
    expect "a receiver without arguments" 2 "usage: zolvi_file_receiver" "$receiver"
    expect "the receiver's help" 0 "" "$receiver" --help

    # A port in use: a second receiver on the port of a first.
    start_receiver "$work/received"
    [ -n "$port" ] || return
    expect "receiving on a port in use" 1 "cannot listen on port $port" \
        "$receiver" --bind 127.0.0.1 "$port" "$work/other"
    [ -e "$work/other" ] && fail "a receiver that could not listen made its output file"
    # A sender that goes away within the first block: the receiver fails and
    # removes what it wrote.
    exec {peer}<>"/dev/tcp/127.0.0.1/$port"
    printf 'a header cut short' >&"$peer"
    exec {peer}>&-
    finish_receiver
    [ "$receiver_status" -eq 1 ] || fail "a broken transfer: exit status $receiver_status"
    grep -q "broke off" "$work/receiver.err" || fail "a broken transfer: $(cat "$work/receiver.err")"
    [ -e "$work/received" ] && fail "a broken transfer left its output file"
}

# The same over TLS, with a CA and certificates made here: a receiver whose
# certificate the CA signed gets the file; one whose certificate does not
# verify gets nothing, and the sender says why.
check_tls_transfer() {
    sender=$1 receiver=$2
    if ! command -v openssl >/dev/null; then
        fail "the TLS transfer needs the openssl command"
        return
    fi
    local pki=$work/pki
    mkdir -p "$pki"
    (
        cd "$pki" &&
            openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
                -out ca.pem -days 1 -subj "/CN=example CA" &&
            openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout receiver.key \
                -out receiver.csr -subj "/CN=127.0.0.1" &&
            printf 'subjectAltName=IP:127.0.0.1\n' >receiver.ext &&
            openssl x509 -req -in receiver.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
                -extfile receiver.ext -out receiver.pem &&
            openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout self.key \
                -out self.pem -days 1 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1"
    ) >"$work/pki.log" 2>&1 || { fail "making the certificates: $(cat "$work/pki.log")"; return; }
    head -c $((3 * 1048576 + 5)) /dev/urandom >"$work/secret"

    receiver_options=(--tls-cert "$pki/receiver.pem" --tls-key "$pki/receiver.key")
    start_receiver "$work/received"
    [ -n "$port" ] || return
    expect "sending over TLS" 0 "" "$sender" --tls-ca "$pki/ca.pem" 127.0.0.1 "$port" "$work/secret"
    grep -q "^sent $(stat -c %s "$work/secret") bytes .* over TLSv1" "$work/out" ||
        fail "sender's report over TLS: $(cat "$work/out")"
    finish_receiver
    [ "$receiver_status" -eq 0 ] || fail "receiving over TLS: $(cat "$work/receiver.err")"
    cmp -s "$work/secret" "$work/received" || fail "receiving over TLS: the bytes differ"

    receiver_options=(--tls-cert "$pki/self.pem" --tls-key "$pki/self.key")
    start_receiver "$work/received"
    [ -n "$port" ] || return
    expect "sending to a receiver that does not verify" 1 "did not verify: self-signed certificate" \
        "$sender" --tls-ca "$pki/ca.pem" 127.0.0.1 "$port" "$work/secret"
    finish_receiver
    [ "$receiver_status" -eq 1 ] || fail "a refused receiver: exit status $receiver_status"
    [ -e "$work/received" ] && fail "a refused receiver left its output file"
    receiver_options=()
}

# Three senders at once to the event receiver: every file arrives whole.
check_event_receiver() {
    local sender=$1 receiver=$2 port="" i
    mkdir -p "$work/event"
    head -c 2500000 /dev/urandom >"$work/event.src"
    "$receiver" --count 3 0 "$work/event" >"$work/event.out" 2>"$work/event.err" &
    receiver_pid=$!
    for _ in $(seq 100); do
        port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/event.out")
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { fail "event receiver did not listen"; return; }
    local senders=()
    for i in 1 2 3; do
        "$sender" 127.0.0.1 "$port" "$work/event.src" >/dev/null 2>&1 &
        senders+=($!)
    done
    for i in "${senders[@]}"; do wait "$i" || fail "a sender to the event receiver failed"; done
    wait "$receiver_pid" || fail "event receiver: $(cat "$work/event.err")"
    receiver_pid=
    for i in 0 1 2; do
        cmp -s "$work/event.src" "$work/event/received-$i" || fail "event receiver: file $i differs"
    done
}

case "${1:-}" in
    tour) check_tour "$2" ;;
    transfer)
        check_transfer "$2" "$3"
        check_tls_transfer "$2" "$3"
        ;;
    event)
        check_event_receiver "$2" "$3"
        ;;
    *)
        echo "usage: $0 tour <zolvi_tour> | transfer <zolvi_file_sender> <zolvi_file_receiver>" \
            "| event <zolvi_file_sender> <zolvi_event_file_receiver>" >&2
        exit 2
        ;;
esac
[ "$failures" -eq 0 ] || exit 1
echo "all checks passed"
