#!/usr/bin/env python3
"""Packaging: the installed layout, the manual pages, the descriptor limit
and the systemd unit, the last run the way systemd runs it.

packaging_test.py BUILD_DIR SOURCE_DIR PROGRAM [unittest arguments]

With FERRULINK_UNIT set to an installed unit file, the unit test runs that
unit's own program and user (CI does so after installing the package).
"""
import fcntl
import grp
import json
import os
import pwd
import random
import re
import resource
import select
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD, SOURCE, PROGRAM = sys.argv[1:4]
del sys.argv[1:4]

WAIT = 20  # seconds, the bound of every wait


def with_openssl_conf(env):
    """env with the tests' OpenSSL configuration (OPENSSL_CONF, set by ctest):
    the system's policy must not reach a program a test starts either."""
    if "OPENSSL_CONF" in os.environ:
        env["OPENSSL_CONF"] = os.environ["OPENSSL_CONF"]
    return env


def started_limit(soft):
    """preexec_fn: the soft descriptor limit a child starts with."""
    def apply():
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return apply


def nofile_limits(pid):
    """(soft, hard) descriptor limits of a running process."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no descriptor limit for %d" % pid)


def end(proc):
    """Ends a child by its id, at the latest after the bounded wait."""
    if proc.poll() is None:
        proc.kill()
    proc.wait(WAIT)


class EchoBackend:
    """A loopback echo server on its own thread; counts open connections."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.open = 0
        self.most = 0
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        poller = select.epoll()
        poller.register(self.listener.fileno(), select.EPOLLIN)
        poller.register(self.stop_r, select.EPOLLIN)
        conns = {}
        while True:
            for fd, _ in poller.poll(1):
                if fd == self.stop_r:
                    for c in conns.values():
                        c.close()
                    poller.close()
                    return
                if fd == self.listener.fileno():
                    while True:
                        try:
                            c, _ = self.listener.accept()
                        except BlockingIOError:
                            break
                        c.setblocking(False)
                        conns[c.fileno()] = c
                        poller.register(c.fileno(), select.EPOLLIN)
                    self.open = len(conns)
                    self.most = max(self.most, self.open)
                    continue
                c = conns[fd]
                try:
                    data = c.recv(65536)
                except BlockingIOError:
                    continue
                except ConnectionError:
                    data = b""
                if data:
                    c.sendall(data)
                else:
                    poller.unregister(fd)
                    del conns[fd]
                    c.close()
                    self.open = len(conns)

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join(WAIT)
        self.listener.close()
        os.close(self.stop_r)
        os.close(self.stop_w)


class NotifySocket:
    """The datagram socket a service manager hands out as NOTIFY_SOCKET."""

    def __init__(self, directory, owner=None):
        self.path = os.path.join(directory, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        if owner is not None:
            os.chown(self.path, owner, -1)

    def wait(self, proc):
        """The first datagram, or None when the process ended or the wait ran out."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and proc.poll() is None:
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if ready:
                return self.sock.recv(4096).decode()
        return None

    def close(self):
        self.sock.close()


def write_config(path, tunnels, user="", group=""):
    with open(path, "w") as f:
        json.dump({"user": user, "group": group, "tunnels": tunnels}, f)
    os.chmod(path, 0o644)


def plain_tunnel(port, backend):
    return {"listen": {"address": "127.0.0.1", "port": port},
            "connect": {"address": "127.0.0.1", "port": backend, "timeout": 5}}


_port_locks = []


def reserve_port(port):
    """Whether no other test process holds this port; the lock file, shared
    with the C++ tests' helper, stays locked until this process ends."""
    directory = os.path.join(os.environ.get("TMPDIR") or "/tmp", "ferrulink-test-ports")
    try:
        os.mkdir(directory, 0o700)
        os.chmod(directory, 0o1777)  # shared by every user's tests
    except FileExistsError:
        pass
    except OSError:
        return True
    try:
        f = open(os.path.join(directory, str(port)), "a")
    except OSError:
        return True
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        f.close()
        return False
    _port_locks.append(f)
    return True


def free_port(low=None):
    """A loopback port that was free a moment ago; with low, below 1024.

    Otherwise below every system's ephemeral ports, which another test's
    connection could take as its source port before the program binds."""
    candidates = range(600, 1000) if low else random.sample(range(20000, 32000), 200)
    for port in candidates:
        if not reserve_port(port):
            continue
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return s.getsockname()[1]
        except OSError:
            continue
        finally:
            s.close()
    raise unittest.SkipTest("no free port below 1024")


def make_certificate(directory):
    cert, key = os.path.join(directory, "server.pem"), os.path.join(directory, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=WAIT)
    return cert, key


class DescriptorLimit(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_holds_2000_relays_under_a_soft_limit_of_1024(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        # Two ends here and two in the program per relay, and some spare.
        if hard < 4400 or hard == resource.RLIM_INFINITY:
            self.skipTest("hard descriptor limit %s too low for the test" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        backend = EchoBackend()
        port = free_port()
        config = os.path.join(self.dir, "c.json")
        write_config(config, [plain_tunnel(port, backend.port)])
        notify = NotifySocket(self.dir)
        env = with_openssl_conf({"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.dir,
                                 "NOTIFY_SOCKET": notify.path})
        proc = subprocess.Popen([PROGRAM, "--foreground", "--mono", "--config", config], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=started_limit(1024))
        clients = []
        try:
            self.assertEqual(notify.wait(proc), "READY=1")
            self.assertEqual(nofile_limits(proc.pid), (hard, hard))
            for _ in range(2000):
                c = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
                clients.append(c)
            # Every relay carries a byte both ways while all are open.
            for i, c in enumerate(clients):
                c.sendall(bytes([i % 256]))
            for i, c in enumerate(clients):
                self.assertEqual(c.recv(1), bytes([i % 256]), "relay %d" % i)
            self.assertEqual(backend.open, 2000)
            self.assertIsNone(proc.poll())
        finally:
            for c in clients:
                c.close()
            end(proc)
            notify.close()
            backend.close()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        err = proc.stderr.read().decode()
        proc.stderr.close()
        self.assertNotIn("too many open files", err.lower())
        self.assertNotIn("WARNING", err)

    def test_commands_it_starts_get_the_limit_it_was_started_with(self):
        # getent, then the shell (HOME unset), then the background process,
        # each a script that records its limit before doing its job.
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        home = os.path.join(self.dir, "home")
        os.mkdir(home)
        log = os.path.join(self.dir, "log")
        backend = EchoBackend()
        write_config(os.path.join(home, "ferrulink.json"), [plain_tunnel(free_port(), backend.port)])
        scripts = {
            "getent-entry": f'echo "getent $(ulimit -Sn)" >> {log}; echo "u:x:0:0::{home}:/bin/sh"',
            "getent-blank": f'echo "getent $(ulimit -Sn)" >> {log}',
            "sh": f'echo "sh $(ulimit -Sn)" >> {log}; echo {home}',
            "wrapper": f'echo "daemon $(ulimit -Sn) $$" >> {log}; exec {PROGRAM} "$@"',
        }
        for name, body in scripts.items():
            path = os.path.join(self.dir, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body + "\n")
            os.chmod(path, 0o755)
        env = with_openssl_conf({"PATH": bin_dir + ":/usr/bin:/bin", "TMPDIR": self.dir})
        cases = [
            ("getent gives the home directory", "getent-entry", ["getent"]),
            ("getent gives nothing, the shell does", "getent-blank", ["getent", "sh"]),
        ]
        for name, getent, seen in cases:
            with self.subTest(name):
                for tool in ("getent", "sh"):
                    target = os.path.join(bin_dir, tool)
                    if os.path.lexists(target):
                        os.unlink(target)
                os.symlink(os.path.join(self.dir, getent), os.path.join(bin_dir, "getent"))
                os.symlink(os.path.join(self.dir, "sh"), os.path.join(bin_dir, "sh"))
                open(log, "w").close()
                out = subprocess.run([PROGRAM, "--showcfg", "--mono"], env=env, cwd=self.dir,
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT,
                                     preexec_fn=started_limit(1024))
                self.assertEqual(out.returncode, 0, out.stderr)
                with open(log) as f:
                    self.assertEqual(f.read().split("\n")[:-1], [t + " 1024" for t in seen])
        # The default mode starts the background process through argv[0].
        open(log, "w").close()
        env["HOME"] = home
        pid = None
        starter = subprocess.run([os.path.join(self.dir, "wrapper"), "--mono"], executable=PROGRAM, env=env,
                                 cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, timeout=WAIT, preexec_fn=started_limit(1024))
        try:
            self.assertEqual(starter.returncode, 0)
            with open(log) as f:
                word, limit, pid = f.read().split()
            self.assertEqual((word, limit), ("daemon", "1024"))
            # ... which raises its own limit again.
            deadline = time.monotonic() + WAIT
            while nofile_limits(int(pid))[0] == 1024 and time.monotonic() < deadline:
                time.sleep(0.05)
            soft, hard = nofile_limits(int(pid))
            self.assertEqual(soft, hard)
        finally:
            if pid is not None:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
            backend.close()


def unit_settings(path, wanted="[Service]"):
    """The settings of one section of a unit file: name -> list of values."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section == wanted:
                key, _, value = line.partition("=")
                settings.setdefault(key, []).append(value)
    return settings


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
class SystemdUnit(unittest.TestCase):
    """Runs the unit's ExecStart as systemd would: its user and group, its
    ambient capability, its descriptor limit, the credentials folder, a
    clean environment and a NOTIFY_SOCKET that the test reads."""

    def setUp(self):
        self.unit = os.environ.get("FERRULINK_UNIT") or os.path.join(BUILD, "packaging", "ferrulink.service")
        self.installed = bool(os.environ.get("FERRULINK_UNIT"))
        self.s = unit_settings(self.unit)
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        os.chmod(self.dir, 0o755)

    def tearDown(self):
        self.tmp.cleanup()

    def test_unit_declares_what_the_service_needs(self):
        s = self.s
        self.assertEqual(s["Type"], ["notify"])
        # A reload is a hang-up signal, caught when the configuration asks
        # for it; otherwise it ends the process and systemd starts it again.
        self.assertEqual(shlex.split(s["ExecReload"][0])[1:], ["-HUP", "$MAINPID"])
        self.assertIn("SIGHUP", s["RestartForceExitStatus"][0].split())
        self.assertIn("CAP_NET_BIND_SERVICE", s["AmbientCapabilities"][0])
        self.assertGreaterEqual(int(s["LimitNOFILE"][0].split(":")[-1]), 65536)
        self.assertNotEqual(s["User"], ["root"])
        argv = shlex.split(s["ExecStart"][0])
        self.assertIn("--foreground", argv)
        self.assertEqual(argv[argv.index("--config") + 1], "/etc/ferrulink/config.json")
        # The check of the same file first; a broken one ends in failed.
        pre = shlex.split(s["ExecStartPre"][0])
        self.assertEqual(pre[0], argv[0])
        self.assertIn("--check", pre)
        self.assertEqual(pre[pre.index("--config") + 1], "/etc/ferrulink/config.json")
        self.assertTrue({"1", "2", "3"} <= set(s["RestartPreventExitStatus"][0].split()))
        unit = unit_settings(self.unit, "[Unit]")
        self.assertLessEqual(int(unit["StartLimitBurst"][0]), 5)
        self.assertGreaterEqual(int(unit["StartLimitIntervalSec"][0]), 5 * 2 + 10)  # RestartSec 2s

    def test_template_runs_one_instance_per_file(self):
        template = os.path.join(os.path.dirname(self.unit), "ferrulink@.service")
        t, plain = unit_settings(template), self.s
        for command in ("ExecStartPre", "ExecStart"):
            argv = shlex.split(t[command][0])
            self.assertEqual(argv[argv.index("--config") + 1], "/etc/ferrulink/%i.json")
            self.assertEqual(argv[:argv.index("--config")], shlex.split(plain[command][0])[:argv.index("--config")])
        self.assertEqual(unit_settings(template, "[Unit]")["ConditionPathExists"], ["/etc/ferrulink/%i.json"])
        # Otherwise the same service.
        for key in set(plain) | set(t):
            if key not in ("ExecStartPre", "ExecStart"):
                self.assertEqual(t.get(key), plain.get(key), key)

    def start(self, config, credentials, command="ExecStart"):
        argv = shlex.split(self.s[command][0])
        if not self.installed:
            argv[0] = PROGRAM
        argv[argv.index("--config") + 1] = config
        user = self.user.pw_name
        # systemd's environment, and the tests' OpenSSL configuration.
        env = with_openssl_conf({"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                 "LANG": "C.UTF-8", "HOME": self.user.pw_dir, "USER": user, "LOGNAME": user,
                                 "SHELL": self.user.pw_shell, "NOTIFY_SOCKET": self.notify.path,
                                 "CREDENTIALS_DIRECTORY": credentials, "INVOCATION_ID": "0" * 32})
        caps = [c.strip().lower().removeprefix("cap_") for c in self.s["AmbientCapabilities"][0].split()]
        wrapped = ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.group.gr_gid}", "--init-groups",
                   "--inh-caps=" + ",".join("+" + c for c in caps),
                   "--ambient-caps=" + ",".join("+" + c for c in caps),
                   "--bounding-set=-all," + ",".join("+" + c for c in caps), "--no-new-privs", "--"] + argv
        limit = int(self.s["LimitNOFILE"][0].split(":")[-1])

        def limits():
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            except (ValueError, OSError):  # a container may cap the hard limit lower
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            os.umask(int(self.s.get("UMask", ["0022"])[0], 8))
            # systemd starts a service with every signal at its default
            # action and none blocked; a test run under nohup would pass
            # SIGHUP on ignored.
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            for sig in range(1, signal.NSIG):
                if sig not in (signal.SIGKILL, signal.SIGSTOP):
                    try:
                        signal.signal(sig, signal.SIG_DFL)
                    except (OSError, ValueError):
                        pass

        return subprocess.Popen(wrapped, env=env, cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=limits)

    def prepare(self):
        """A TLS tunnel on a port below 1024 with a root-only key handed over
        as systemd hands credentials, and a tunnel that cannot listen."""
        self.dir = tempfile.mkdtemp(dir=self.tmp.name)
        os.chmod(self.dir, 0o755)
        name = self.s["User"][0]
        try:
            self.user = pwd.getpwnam(name)
            self.group = grp.getgrnam(self.s["Group"][0])
        except KeyError:
            if self.installed:
                raise
            # Before the package made its user, an unprivileged one stands in.
            self.user, self.group = pwd.getpwnam("nobody"), grp.getgrgid(pwd.getpwnam("nobody").pw_gid)
        self.notify = NotifySocket(self.dir, owner=self.user.pw_uid)
        self.backend = EchoBackend()
        private = os.path.join(self.dir, "private")
        os.mkdir(private, 0o700)
        cert, key = make_certificate(private)
        shutil.move(cert, os.path.join(self.dir, "server.pem"))
        self.cert = os.path.join(self.dir, "server.pem")
        os.chmod(self.cert, 0o644)
        os.chmod(key, 0o600)
        # LoadCredential=ID:DIR: each file as ID_<name>, readable by the user alone.
        cred_id, _, _ = self.s["LoadCredential"][0].partition(":")
        credentials = os.path.join(self.dir, "credentials")
        os.mkdir(credentials, 0o500)
        copy = os.path.join(credentials, cred_id + "_server.key")
        shutil.copy(key, copy)
        os.chmod(copy, 0o400)
        os.chown(copy, self.user.pw_uid, self.user.pw_gid)
        os.chown(credentials, self.user.pw_uid, self.user.pw_gid)
        self.low = free_port(low=True)
        self.busy = socket.socket()
        self.busy.bind(("127.0.0.1", 0))
        self.busy.listen(1)
        config = os.path.join(self.dir, "config.json")
        write_config(config, [
            {"listen": {"address": "127.0.0.1", "port": self.low,
                        "certs": [{"cert": self.cert, "key": copy}]},
             "connect": {"address": "127.0.0.1", "port": self.backend.port, "timeout": 5}},
            plain_tunnel(self.busy.getsockname()[1], self.backend.port),
        ], user=self.user.pw_name, group=self.group.gr_name)
        return config, credentials

    def cleanup(self, proc):
        end(proc)
        proc.stdout.close()
        proc.stderr.close()
        self.notify.close()
        self.backend.close()
        self.busy.close()

    def test_ready_after_the_listeners_then_serves_tls_below_1024_as_its_user(self):
        for sig, code in ((signal.SIGTERM, 0), (signal.SIGHUP, -signal.SIGHUP)):
            with self.subTest(signal=sig.name):
                config, credentials = self.prepare()
                check = self.start(config, credentials, "ExecStartPre")
                out, err = check.communicate(timeout=WAIT)
                self.assertEqual(check.returncode, 0, err.decode())
                self.assertTrue(err.decode().startswith("SUCCESS: Configuration check passed"), err.decode())
                proc = self.start(config, credentials)
                try:
                    message = self.notify.wait(proc)
                    if message is None:
                        end(proc)  # its standard error ends with it
                        self.fail("no READY=1: " + proc.stderr.read().decode())
                    # It came although one tunnel failed: that one settled too.
                    self.assertEqual(message, "READY=1")
                    # One attempt: the listener was bound before READY=1.
                    ctx = ssl.create_default_context(cafile=self.cert)
                    with socket.create_connection(("127.0.0.1", self.low), timeout=WAIT) as raw:
                        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                            tls.sendall(b"ping")
                            self.assertEqual(tls.recv(4), b"ping")
                    with open(f"/proc/{proc.pid}/status") as f:
                        status = dict(line.split(":", 1) for line in f)
                    self.assertEqual(int(status["Uid"].split()[0]), self.user.pw_uid)
                    self.assertEqual(int(status["Gid"].split()[0]), self.group.gr_gid)
                    # CAP_NET_BIND_SERVICE (bit 10) and nothing else.
                    self.assertEqual(int(status["CapEff"], 16), 1 << 10)
                    soft, hard = nofile_limits(proc.pid)
                    self.assertEqual(soft, hard)
                    proc.send_signal(sig)
                    self.assertEqual(proc.wait(WAIT), code)
                    err = proc.stderr.read().decode()
                    self.assertIn("SUCCESS: Start successfully.", err)
                    self.assertIn("Failed to start tunnel", err)
                    self.assertNotIn("\033[", err)
                finally:
                    self.cleanup(proc)


    def test_a_broken_configuration_fails_the_check_before_the_start(self):
        config, credentials = self.prepare()
        try:
            os.unlink(os.path.join(credentials, os.listdir(credentials)[0]))
            check = self.start(config, credentials, "ExecStartPre")
            out, err = check.communicate(timeout=WAIT)
            self.assertEqual(check.returncode, 2, err.decode())
            lines = err.decode().splitlines()
            self.assertIn("WARNING: Failed to read server private key file: ", lines[0])
            self.assertEqual(lines[-1], "ABORTED: Configuration check failed: %s." % config)
            # ... and binds nothing: the low port is free.
            with socket.socket() as s:
                s.bind(("127.0.0.1", self.low))
        finally:
            self.notify.close()
            self.backend.close()
            self.busy.close()


class Installed(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dest = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def cache(self, name):
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
        raise AssertionError(name)

    def test_install_puts_every_file_in_its_place_under_destdir(self):
        out = subprocess.run(["cmake", "--install", BUILD], env=dict(os.environ, DESTDIR=self.dest),
                             capture_output=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        prefix = self.cache("CMAKE_INSTALL_PREFIX")
        unitdir = self.cache("FERRULINK_SYSTEMD_UNITDIR")
        root = self.dest + prefix
        for path in ["bin/ferrulink", "share/man/man8/ferrulink.8.gz", "share/man/man5/ferrulink.json.5.gz",
                     "share/doc/ferrulink/examples/config.json"]:
            self.assertTrue(os.path.isfile(os.path.join(root, path)), path)
        for name in ("ferrulink.service", "ferrulink@.service"):
            unit = unit_settings(self.dest + unitdir + "/" + name)
            for command in ("ExecStartPre", "ExecStart"):
                self.assertEqual(shlex.split(unit[command][0])[0], prefix + "/bin/ferrulink", name)
        self.assertTrue(os.path.isdir(self.dest + "/etc/ferrulink"))
        self.assertEqual(os.stat(self.dest + "/etc/ferrulink/private").st_mode & 0o777, 0o700)
        shown = subprocess.run([os.path.join(root, "bin/ferrulink"), "--showcfg", "--mono", "--config",
                                os.path.join(root, "share/doc/ferrulink/examples/config.json")],
                               capture_output=True, timeout=WAIT)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn(b'"port": 443', shown.stdout)


def examples(page):
    """The example blocks (.EX to .EE) of a page, roff escapes undone."""
    blocks, block = [], None
    with open(page) as f:
        for line in f:
            line = line.rstrip("\n")
            if line == ".EX":
                block = []
            elif line == ".EE":
                blocks.append("\n".join(block) + "\n")
                block = None
            elif block is not None:
                block.append(line.replace("\\-", "-").replace("\\e", "\\"))
    return blocks


class ManPages(unittest.TestCase):
    pages = [os.path.join(SOURCE, "man", p) for p in ("ferrulink.8", "ferrulink.json.5")]

    def test_pages_render_without_warnings(self):
        for page in self.pages:
            with self.subTest(page=os.path.basename(page)):
                if shutil.which("mandoc"):
                    out = subprocess.run(["mandoc", "-Tlint", "-Wwarning", page], capture_output=True, timeout=WAIT)
                    self.assertEqual(out.stdout + out.stderr, b"")
                out = subprocess.run(["groff", "-ww", "-z", "-man", page], capture_output=True, timeout=WAIT)
                self.assertEqual(out.stdout + out.stderr, b"")

    def test_configuration_examples_read_as_shown(self):
        configs = [b for b in examples(self.pages[1]) if b.lstrip().startswith(("{", "//"))]
        self.assertGreaterEqual(len(configs), 4)
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "tunnels"))
            for name in ("web", "mail"):
                with open(os.path.join(d, "tunnels", name + ".json"), "w") as f:
                    json.dump(plain_tunnel(1, 2), f)
            for i, text in enumerate(configs):
                with self.subTest(example=i):
                    config = os.path.join(d, "example.json")
                    with open(config, "w") as f:
                        f.write(text)
                    shown = subprocess.run([PROGRAM, "--showcfg", "--mono", "--config", config],
                                           capture_output=True, timeout=WAIT)
                    self.assertEqual(shown.returncode, 0, shown.stderr)
                    self.assertNotIn(b"WARNING", shown.stderr)
                    if "ciphersuites" in text:  # the continued list reads as one value
                        self.assertIn(b"ecdhe_rsa-aes_128_gcm_sha256,ecdhe_rsa-aes_256_gcm_sha384", shown.stdout)
                    if "%tunnels" in text:
                        self.assertEqual(shown.stdout.count(b'"listen"'), 2)

    def text(self, page):
        # Roff escapes for the hyphen and the backslash written back as text.
        with open(page) as f:
            return f.read().replace("\\-", "-").replace("\\e", "\\")

    def test_pages_describe_every_option_and_key(self):
        listing = subprocess.run([PROGRAM, "-h"], capture_output=True, timeout=WAIT).stderr.decode()
        options = [line.split()[0].lstrip("-") for line in listing.splitlines() if line.startswith("  -")]
        self.assertGreater(len(options), 5)
        program_page = self.text(self.pages[0])
        for option in options:
            self.assertIn("--" + option, program_page, "ferrulink(8) lacks --" + option)
        # Every key the configuration display shows, from a full tunnel.
        with tempfile.TemporaryDirectory() as d:
            config = os.path.join(d, "c.json")
            write_config(config, [{"listen": {"certs": [{}]}, "connect": {"certs": [{}]}}])
            shown = subprocess.run([PROGRAM, "--showcfg", "--mono", "--config", config], capture_output=True,
                                   timeout=WAIT)
        keys = set()

        def walk(node):
            if isinstance(node, dict):
                for k, v in node.items():
                    keys.add(k)
                    walk(v)
            elif isinstance(node, list):
                for v in node:
                    walk(v)
        text = shown.stdout.decode()
        walk(json.loads(text[text.index("{"):text.rindex("}") + 1]))
        self.assertGreater(len(keys), 15)
        config_page = self.text(self.pages[1])
        for key in sorted(keys) + ["cert_pem", "key_pem", "ca_pem"]:
            pattern = r"^\.(B|BR|SS) " + re.escape(key) + r"\b"
            self.assertTrue(re.search(pattern, config_page, re.M), "ferrulink.json(5) lacks " + key)


if __name__ == "__main__":
    unittest.main(verbosity=2)
