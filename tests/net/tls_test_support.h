// tls_test_support.h: certificates made for the test run, and the
// independent TLS peers the library is checked against: the `openssl`
// command (s_server, s_client) and Python's ssl module.
//
// Nothing here is committed key material: every key and certificate is
// made by `openssl` in a temporary directory when a test first asks for it,
// and goes with the directory at the end of the run. The peers are child
// processes, started without the I/O injection of the test run (they are
// somebody else's programs), killed when the object goes and never waited
// for without a bound.
#ifndef ZOLVI_TESTS_NET_TLS_TEST_SUPPORT_H
#define ZOLVI_TESTS_NET_TLS_TEST_SUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace zolvi {
namespace test {

// The certificates of the run, made once:
//   ca.pem / ca.key            the test CA
//   server.pem / server.key    localhost, 127.0.0.1 and ::1, signed by the CA
//   server-locked.key          server.key under the password "correct horse"
//   expired.pem / .key         localhost, valid in 2020 only
//   future.pem / .key          localhost, valid from 2090 on
//   other.pem / other.key      other.example, 10.9.8.7, signed by the CA
//   self.pem / self.key        localhost, self-signed
//   client.pem / client.key    a client, CN=zolvi test client, signed by the CA
//   client-expired.pem / .key  a client, valid in 2020 only
//   client-future.pem / .key   a client, valid from 2090 on
class TestPki {
  public:
    static TestPki& Get() {
        static TestPki pki;
        return pki;
    }
    bool ok() const { return _ok; }
    std::string operator/(const std::string& name) const { return _dir / name; }
    const std::string& log() const { return _log; }

  private:
    TestPki() {
        const std::string script = R"(set -e
cd "$1"
cat > ca.cnf <<'EOF'
[ ca ]
default_ca = testca
[ testca ]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[ anything ]
commonName = supplied
organizationName = optional
EOF
: > index.txt
echo 01 > serial
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
key ca
openssl req -x509 -new -key ca.key -out ca.pem -days 3 -subj "/CN=zolvi test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
# sign NAME SUBJECT SAN START END
sign() {
    key "$1"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "$2" ${3:+-addext "subjectAltName=$3"}
    openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in "$1.csr" -out "$1.pem" \
        -startdate "$4" -enddate "$5" -notext 2>/dev/null
}
now=$(date -u -d '-1 hour' +%Y%m%d%H%M%SZ)
later=$(date -u -d '+2 days' +%Y%m%d%H%M%SZ)
sign server "/CN=localhost/O=zolvi tests" "DNS:localhost,IP:127.0.0.1,IP:::1" "$now" "$later"
sign expired "/CN=localhost" "DNS:localhost,IP:127.0.0.1" 20200101000000Z 20200102000000Z
sign future "/CN=localhost" "DNS:localhost,IP:127.0.0.1" 20900101000000Z 20900102000000Z
sign other "/CN=other.example" "DNS:other.example,IP:10.9.8.7" "$now" "$later"
sign client "/CN=zolvi test client" "" "$now" "$later"
sign client-expired "/CN=zolvi expired client" "" 20200101000000Z 20200102000000Z
sign client-future "/CN=zolvi future client" "" 20900101000000Z 20900102000000Z
key self
openssl req -x509 -new -key self.key -out self.pem -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
openssl pkey -in server.key -aes256 -passout "pass:correct horse" -out server-locked.key
)";
        writeText(_dir / "make.sh", script);
        const std::string command = "bash '" + (_dir / "make.sh") + "' '" + _dir.path() + "' >'" +
                                    (_dir / "make.log") + "' 2>&1";
        _ok = !_dir.path().empty() && std::system(command.c_str()) == 0;
        _log = readText(_dir / "make.log");
    }

    TempDir _dir;
    bool _ok = false;
    std::string _log;
};

// A child process with its standard output (and error) on a pipe that the
// test reads line by line, each read bounded.
class Peer {
  public:
    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { stop(); }

    // Starts `argv` (argv[0] searched in PATH) with standard input from
    // /dev/null, or from a pipe when `input` is true (see send()).
    bool start(const std::vector<std::string>& argv, bool input = false) {
        int out[2];
        int in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        if (input && ::pipe2(in, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (input) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // Somebody else's program: without the I/O injection of the run.
        std::vector<std::string> keep;
        for (char** entry = environ; *entry; ++entry) {
            if (std::strncmp(*entry, "LD_PRELOAD=", 11) == 0) continue;
            if (std::strncmp(*entry, "ZOLVI_INJECT_IO=", 16) == 0) continue;
            keep.push_back(*entry);
        }
        std::vector<char*> env;
        for (std::string& entry : keep) env.push_back(&entry[0]);
        env.push_back(nullptr);
        const int spawned =
            ::posix_spawnp(&_pid, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        _out = out[0];
        if (input) {
            ::close(in[0]);
            _in = in[1];
        }
        if (spawned != 0) _pid = -1;
        return spawned == 0;
    }

    // The next line of output (without its end), waiting up to `timeoutMs`;
    // false at the end of the output or when the time passes.
    bool readLine(std::string* line, int timeoutMs = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::size_t newline = _buffer.find('\n');
            if (newline != std::string::npos) {
                *line = _buffer.substr(0, newline);
                _buffer.erase(0, newline + 1);
                _seen += *line + "\n";
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || _out < 0) return false;
            pollfd entry = {_out, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char chunk[4096];
            const ssize_t n = ::read(_out, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            _buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads lines until one starts with `prefix`; returns the rest of it,
    // or "<none>" when none came in time.
    std::string waitFor(const std::string& prefix, int timeoutMs = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string line;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || !readLine(&line, static_cast<int>(left))) return "<none>";
            if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
        }
    }

    // Writes to the child's standard input (started with `input`).
    // Writes all of it, over as many writes as it takes.
    void send(const std::string& text) {
        for (std::size_t done = 0; _in >= 0 && done < text.size();) {
            const ssize_t n = ::write(_in, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void closeInput() {
        if (_in >= 0) ::close(_in);
        _in = -1;
    }

    // The exit status, waiting up to `timeoutMs`; -1 when it did not end
    // (it is then killed).
    int wait(int timeoutMs = 20000) {
        if (_pid < 0) return _status;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(_pid, &status, WNOHANG);
            if (done == _pid) {
                _pid = -1;
                _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return _status;
            }
            if (std::chrono::steady_clock::now() >= end) {
                stop();
                return -1;
            }
            // Drains the output meanwhile, so that a chatty child never
            // blocks on a full pipe.
            std::string line;
            if (!readLine(&line, 20)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void stop() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            int status;
            ::waitpid(_pid, &status, 0);
            _pid = -1;
        }
        closeInput();
        if (_out >= 0) ::close(_out);
        _out = -1;
    }

    // Everything read so far, for failure messages.
    std::string output() {
        std::string line;
        while (readLine(&line, 0)) {
        }
        return _seen + _buffer;
    }

  private:
    pid_t _pid = -1;
    int _status = -1;
    int _out = -1;
    int _in = -1;
    std::string _buffer;
    std::string _seen;
};

// The Python peer: a TLS client or server that runs a list of steps.
//   python3 peer.py server CERT KEY [--ca CA] [--require-client] [--alpn a,b] STEPS...
//   python3 peer.py client PORT NAME --ca CA [--cert C --key K] [--alpn a,b] STEPS...
// A server prints "PORT <n>" once it listens and "ACCEPTED" after the
// handshake; a client prints "CONNECTED <version> <cipher>". Steps:
//   send:HEX      sends the bytes
//   expect:HEX    receives exactly those bytes, else prints "MISMATCH" and ends
//   cut           ends the TCP connection without the close notification
//   notify        sends the close notification, then closes
//   eof           reads to the end: prints "EOF clean" (close notification),
//                 "EOF truncated" (none) or "EOF error <text>"
//   filerecv      receives one file in the block protocol of FileSocket and
//                 prints "FILE <bytes> <sha256>"
//   filesend:MIB  sends MIB MiB of generated data in that protocol, and
//                 prints "FILE <bytes> <sha256>"
//   echo:N        N times: receives 4 bytes and sends them back
// Every failure prints "ERROR <text>" and exits with 1.
inline const char* PythonPeerScript() {
    return R"PY(import hashlib, socket, ssl, struct, sys

def fail(text):
    print("ERROR", text, flush=True)
    sys.exit(1)

def recv_exact(s, n):
    data = bytearray(n)
    view = memoryview(data)
    got = 0
    while got < n:
        k = s.recv_into(view[got:], n - got)
        if k == 0:
            fail("the connection ended after %d of %d bytes" % (got, n))
        got += k
    return bytes(data)

def main():
    args = sys.argv[1:]
    role = args.pop(0)
    opts = {}
    steps = []
    positional = []
    while args:
        a = args.pop(0)
        if a.startswith("--"):
            opts[a[2:]] = True if a == "--require-client" else args.pop(0)
        elif ":" in a or a in ("cut", "notify", "eof", "filerecv"):
            steps.append(a)
        else:
            positional.append(a)
    if role == "server":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(positional[0], positional[1])
        if "ca" in opts:
            ctx.load_verify_locations(opts["ca"])
        if opts.get("require-client"):
            ctx.verify_mode = ssl.CERT_REQUIRED
        if "alpn" in opts:
            ctx.set_alpn_protocols(opts["alpn"].split(","))
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        print("PORT", listener.getsockname()[1], flush=True)
        listener.settimeout(60)
        raw, _ = listener.accept()
        raw.settimeout(120)
        try:
            s = ctx.wrap_socket(raw, server_side=True)
        except Exception as e:
            fail("handshake: %s" % e)
        print("ACCEPTED", s.version(), s.cipher()[0], s.selected_alpn_protocol(), flush=True)
    else:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(opts["ca"])
        if "cert" in opts:
            ctx.load_cert_chain(opts["cert"], opts["key"])
        if "alpn" in opts:
            ctx.set_alpn_protocols(opts["alpn"].split(","))
        raw = socket.create_connection(("127.0.0.1", int(positional[0])), timeout=120)
        try:
            s = ctx.wrap_socket(raw, server_hostname=positional[1])
        except Exception as e:
            fail("handshake: %s" % e)
        print("CONNECTED", s.version(), s.cipher()[0], flush=True)
    for step in steps:
        name, _, arg = step.partition(":")
        if name == "send":
            s.sendall(bytes.fromhex(arg))
        elif name == "expect":
            want = bytes.fromhex(arg)
            got = recv_exact(s, len(want))
            if got != want:
                print("MISMATCH", got.hex(), flush=True)
                sys.exit(1)
        elif name == "cut":
            # Closes the descriptor under TLS: no close notification.
            raw_fd = s.detach()
            socket.socket(fileno=raw_fd).close()
        elif name == "notify":
            s.unwrap().close()
        elif name == "eof":
            try:
                while s.recv(65536):
                    pass
                print("EOF clean", flush=True)
            except ssl.SSLEOFError:
                print("EOF truncated", flush=True)
            except (ssl.SSLError, OSError) as e:
                print("EOF error", e, flush=True)
        elif name == "filerecv":
            digest = hashlib.sha256()
            total = 0
            buf = bytearray(1 << 20)
            while True:
                size, block, number, n = struct.unpack(">QIqI", recv_exact(s, 24))
                view = memoryview(buf)[:n]
                got = 0
                while got < n:
                    k = s.recv_into(view[got:], n - got)
                    if k == 0:
                        fail("the connection ended inside block %d" % number)
                    got += k
                digest.update(view)
                total += n
                if n < block:
                    break
            print("FILE", total, digest.hexdigest(), flush=True)
        elif name == "filesend":
            mib = int(arg)
            size = mib << 20
            base = bytearray(hashlib.sha256(b"zolvi").digest() * (1 << 15))
            digest = hashlib.sha256()
            for k in range(mib + 1):
                n = (1 << 20) if k < mib else 0
                data = b""
                if n:
                    base[0:8] = struct.pack(">Q", k)
                    data = bytes(base)
                s.sendall(struct.pack(">QIqI", size, 1 << 20, k, n))
                if n:
                    s.sendall(data)
                    digest.update(data)
            print("FILE", size, digest.hexdigest(), flush=True)
        elif name == "echo":
            for _ in range(int(arg)):
                s.sendall(recv_exact(s, 4))
        else:
            fail("unknown step " + step)
    print("DONE", flush=True)

main()
)PY";
}

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_NET_TLS_TEST_SUPPORT_H
