"""The unit's cases, run inside the container that scripts/check-systemd
boots (a real systemd as PID 1, the package installed, loopback only).
Plain python3-minimal: no json, no http."""
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

CONFIG = "/etc/ferrulink/config.json"
BACKEND = 8080


def sh(*argv, check=True):
    p = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if check and p.returncode != 0:
        sys.exit(f"guest: {' '.join(argv)} failed ({p.returncode}): {p.stdout}{p.stderr}")
    return p


def echo_backend():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", BACKEND))
    srv.listen(16)

    def echo(conn):
        try:
            for data in iter(lambda: conn.recv(4096), b""):
                conn.sendall(data)
        except OSError:
            pass  # a cut relay resets its backend connection
        conn.close()

    def serve():
        while True:
            threading.Thread(target=echo, args=(srv.accept()[0],), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()


def write_config(busy_port):
    tunnel = ('{"listen": {"address": "127.0.0.1", "port": %d, "certs": [{"cert": "/etc/ferrulink/server.pem",'
              ' "key": "/run/credentials/ferrulink.service/key_server.key"}]},'
              ' "connect": {"address": "127.0.0.1", "port": %d, "timeout": 5}}')
    text = ('{"user": "ferrulink", "group": "ferrulink", "tunnels": [' + tunnel % (443, BACKEND) + ", " +
            tunnel % (busy_port, BACKEND) + "]}")
    with open(CONFIG, "w") as f:
        f.write(text)
    os.chmod(CONFIG, 0o640)
    sh("chgrp", "ferrulink", CONFIG)


def journal(priority):
    return sh("journalctl", "-u", "ferrulink", "-p", priority, "-o", "cat", "--no-pager").stdout


def wait_journal(priority, text):
    for _ in range(100):
        if text in journal(priority):
            return True
        time.sleep(0.1)
    return False


def round_trip():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", 443), timeout=10) as raw:
        with ctx.wrap_socket(raw) as tls:
            tls.sendall(b"ping")
            return tls.recv(4) == b"ping"


LIVE = "/etc/ferrulink/live"  # renewed keys: root:ferrulink, group-readable


def subject_cn(port=443, session=None):
    """The common name that a fresh handshake shows, and the session."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with ctx.wrap_socket(raw) as tls:
            der = tls.getpeercert(binary_form=True)
            tls.sendall(b"x")
            tls.recv(1)
    p = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject"], input=der,
                       capture_output=True, timeout=10)
    return p.stdout.decode().strip().rsplit("=", 1)[-1].strip()


def make_pair(cn, key_from=None):
    """A self-signed pair for cn put in place as a renewal does (written
    aside, then renamed); key_from: install that key instead (a broken one)."""
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
       "2", "-subj", "/CN=" + cn, "-keyout", LIVE + "/new.key", "-out", LIVE + "/new.pem")
    if key_from:
        sh("cp", key_from, LIVE + "/new.key")
    for f in ("new.key", "new.pem"):
        os.chmod(os.path.join(LIVE, f), 0o640)
        sh("chgrp", "ferrulink", os.path.join(LIVE, f))
    os.rename(LIVE + "/new.pem", LIVE + "/server.pem")
    os.rename(LIVE + "/new.key", LIVE + "/server.key")


def write_keyed_config(extra):
    tunnel = ('{"listen": {"address": "127.0.0.1", "port": 443, "certs": [{"cert": "%s/server.pem",'
              ' "key": "%s/server.key"}]}, "connect": {"address": "127.0.0.1", "port": %d, "timeout": 5}}'
              % (LIVE, LIVE, BACKEND))
    with open(CONFIG, "w") as f:
        f.write('{"user": "ferrulink", "group": "ferrulink", ' + extra + ', "tunnels": [' + tunnel + "]}")
    os.chmod(CONFIG, 0o640)
    sh("chgrp", "ferrulink", CONFIG)


class Held:
    """A plain or TLS connection through the tunnel, kept open and used."""

    def __init__(self, port=443):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.tls = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))

    def echoes(self, data):
        self.tls.sendall(data)
        got = b""
        while len(got) < len(data):
            more = self.tls.recv(len(data) - len(got))
            if not more:
                return False
            got += more
        return got == data

    def close(self):
        self.tls.close()


def reload_case():
    """systemctl reload renews the certificate; held connections go on; a
    broken key keeps the old one, with a warning."""
    os.makedirs(LIVE, exist_ok=True)
    os.chmod(LIVE, 0o750)
    sh("chgrp", "ferrulink", LIVE)
    make_pair("first")
    write_keyed_config('"reload-signal": "SIGHUP"')
    sh("systemctl", "start", "ferrulink")
    held = [Held() for _ in range(20)]
    if subject_cn() != "first":
        sys.exit("guest: not serving the first certificate")
    pid = sh("systemctl", "show", "-p", "MainPID", "--value", "ferrulink").stdout.strip()
    make_pair("renewed")
    sh("systemctl", "reload", "ferrulink")
    if not wait_journal("info", "Reload successfully: 1 of 1 tunnels renewed."):
        sys.exit("guest: no reload message:\n" + journal("debug"))
    if subject_cn() != "renewed" or not all(h.echoes(b"after") for h in held):
        sys.exit("guest: the renewal was not served, or a held connection was lost")
    make_pair("broken", key_from="/etc/ferrulink/private/server.key")
    sh("systemctl", "reload", "ferrulink")
    if not wait_journal("warning", "WARNING: Failed to reload certificates of tunnel"):
        sys.exit("guest: no warning for the broken key:\n" + journal("debug"))
    if subject_cn() != "renewed" or not all(h.echoes(b"z") for h in held):
        sys.exit("guest: a broken key replaced the certificate, or a connection was lost")
    if sh("systemctl", "show", "-p", "MainPID", "--value", "ferrulink").stdout.strip() != pid:
        sys.exit("guest: the reload restarted the service")
    for h in held:
        h.close()
    sh("systemctl", "stop", "ferrulink")
    print("reload renews, keeps the old on a broken key")


SOCKET_UNIT = "/etc/systemd/system/ferrulink.socket"


def restart_case():
    """With a ferrulink.socket and a drain time, systemctl restart refuses
    no client and cuts no relay that ends inside the drain time."""
    with open(SOCKET_UNIT, "w") as f:
        f.write("[Socket]\nListenStream=127.0.0.1:443\n\n[Install]\nWantedBy=sockets.target\n")
    try:
        make_pair("restart")  # the reload case left a broken key in place
        write_keyed_config('"reload-signal": "SIGHUP", "drain-timeout": 20')
        sh("systemctl", "daemon-reload")
        sh("systemctl", "start", "ferrulink.socket")
        if sh("systemctl", "start", "ferrulink", check=False).returncode != 0:
            sys.exit("guest: the socket-activated service did not start:\n" + journal("debug")[-3000:])
        held = Held()
        if not held.echoes(b"before"):
            sys.exit("guest: no relay before the restart")
        restart = subprocess.Popen(["systemctl", "restart", "ferrulink"])
        # The old process drains: the held relay goes on meanwhile, and the
        # clients that come wait in the socket's queue for the new process.
        time.sleep(0.5)
        comers = []
        errors = []

        def come():
            try:
                c = Held()
                comers.append(c.echoes(b"new"))
                c.close()
            except OSError as e:
                errors.append(str(e))

        threads = [threading.Thread(target=come) for _ in range(10)]
        for t in threads:
            t.start()
        for _ in range(5):
            if not held.echoes(b"during"):
                sys.exit("guest: the held relay was cut inside the drain time")
            time.sleep(0.1)
        held.close()
        restart.wait(timeout=60)
        for t in threads:
            t.join(timeout=30)
        if errors or comers != [True] * 10:
            sys.exit("guest: a client was refused or lost during the restart: %s %s" % (errors, comers))
        if restart.returncode != 0:
            sys.exit("guest: systemctl restart failed")
        sh("systemctl", "stop", "ferrulink", "ferrulink.socket")
    finally:
        os.remove(SOCKET_UNIT)
        sh("systemctl", "daemon-reload", check=False)
    print("restart with socket activation and drain loses nothing")


def journal_entries(*matches):
    """The unit's journal entries (with matches such as FIELD=VALUE), each
    a dict of the fields a syslog line carries, from the export format."""
    out = sh("journalctl", "-u", "ferrulink", "-o", "export", "--no-pager",
             "--output-fields=MESSAGE,PRIORITY,SYSLOG_FACILITY,SYSLOG_IDENTIFIER", *matches).stdout
    entries = []
    for block in out.split("\n\n"):
        fields = dict(line.split("=", 1) for line in block.splitlines() if "=" in line)
        if fields:
            entries.append(fields)
    return entries


def write_plain_config(log, dead):
    """Plain tunnels: 8443 to the echo backend, 8444 to a closed port."""
    tunnel = '{"listen": {"address": "127.0.0.1", "port": %d}, "connect": {"address": "127.0.0.1", "port": %d}}'
    with open(CONFIG, "w") as f:
        f.write('{"user": "ferrulink", "group": "ferrulink", "connection-log": %s, "tunnels": [' % log +
                tunnel % (8443, BACKEND) + ", " + tunnel % (8444, dead) + "]}")
    os.chmod(CONFIG, 0o640)
    sh("chgrp", "ferrulink", CONFIG)


def syslog_case():
    """A connection log to "syslog:local3" lands in the journal under that
    facility, at info for a connection that ends well and at warning for a
    failure, so journalctl -p warning shows only the failures."""
    gone = socket.socket()
    gone.bind(("127.0.0.1", 0))
    dead = gone.getsockname()[1]
    gone.close()
    write_plain_config('"syslog:local3"', dead)
    sh("systemctl", "start", "ferrulink")
    with socket.create_connection(("127.0.0.1", 8443), timeout=10) as c:
        c.sendall(b"ping")
        if c.recv(4) != b"ping":
            sys.exit("guest: no round trip through the plain tunnel")
        mine = "client=127.0.0.1:%d " % c.getsockname()[1]
    with socket.create_connection(("127.0.0.1", 8444), timeout=10) as c:
        c.recv(1)  # closed once the dial fails
        failed = "client=127.0.0.1:%d " % c.getsockname()[1]
    local3 = str(19)  # LOG_LOCAL3 >> 3
    found = {}
    for _ in range(100):
        for e in journal_entries("SYSLOG_FACILITY=" + local3):
            for key in (mine, failed):
                if key in e.get("MESSAGE", ""):
                    found[key] = e
        if len(found) == 2:
            break
        time.sleep(0.1)
    else:
        sys.exit("guest: the connection log's lines are not in the journal under local3:\n%s\n%s" %
                 (found, journal("debug")[-3000:]))
    if found[mine].get("PRIORITY") != "6" or "end=client" not in found[mine]["MESSAGE"]:
        sys.exit("guest: the relayed connection's line is not at info priority: %s" % found[mine])
    if found[failed].get("PRIORITY") != "4" or "end=dial" not in found[failed]["MESSAGE"]:
        sys.exit("guest: the dial failure's line is not at warning priority: %s" % found[failed])
    for e in found.values():
        if e.get("SYSLOG_IDENTIFIER") != "ferrulink":
            sys.exit("guest: the line is not the program's: %s" % e)
    warnings = journal("warning")
    if failed not in warnings or mine in warnings:
        sys.exit("guest: journalctl -p warning does not show the failure alone:\n" + warnings)
    sh("systemctl", "stop", "ferrulink")
    print("connection log in the journal: local3, info and warning")

    # A file where the manual's example puts it, which the unit lets it write.
    log = "/var/log/ferrulink/connections.log"
    write_plain_config('"%s"' % log, dead)
    sh("systemctl", "start", "ferrulink")
    with socket.create_connection(("127.0.0.1", 8443), timeout=10) as c:
        c.sendall(b"ping")
        c.recv(4)
        mine = "client=127.0.0.1:%d " % c.getsockname()[1]
    for _ in range(100):
        if os.path.exists(log) and mine in open(log).read():
            break
        time.sleep(0.1)
    else:
        sys.exit("guest: no line in %s:\n%s" % (log, journal("warning")[-3000:]))
    if "Failed to start the connection log" in journal("warning"):
        sys.exit("guest: the connection log warned:\n" + journal("warning"))
    sh("systemctl", "stop", "ferrulink")
    print("connection log in " + log)


def main():
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
       "2", "-subj", "/CN=localhost", "-keyout", "/etc/ferrulink/private/server.key", "-out",
       "/etc/ferrulink/server.pem")
    os.chmod("/etc/ferrulink/private/server.key", 0o600)
    echo_backend()
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    write_config(busy.getsockname()[1])

    # Started: ready once its listeners are bound, so a client may come at once.
    sh("systemctl", "start", "ferrulink")
    if sh("systemctl", "is-active", "ferrulink", check=False).stdout.strip() != "active":
        sys.exit("guest: the service is not active")
    if not round_trip():
        sys.exit("guest: no round trip through the TLS tunnel")
    print("started, relays")

    # The journal sorts the messages by their priority.
    if not wait_journal("info", "SUCCESS: Start successfully."):
        sys.exit("guest: no start message in the journal:\n" + journal("debug"))
    warnings = journal("warning")
    if "WARNING: Failed to start tunnel" not in warnings or "Error: listen tcp" not in warnings:
        sys.exit("guest: journalctl -p warning lacks the warning:\n" + journal("debug"))
    if "SUCCESS" in warnings:
        sys.exit("guest: the start message came at warning priority:\n" + warnings)
    print("journal priorities")

    sh("systemctl", "stop", "ferrulink")
    if sh("systemctl", "is-active", "ferrulink", check=False).stdout.strip() == "active":
        sys.exit("guest: the service did not stop")
    print("stopped")

    reload_case()
    restart_case()
    syslog_case()
    # A broken configuration fails its check before every start and ends in
    # "failed" after a few tries, not in restarts for ever.
    with open(CONFIG, "w") as f:
        f.write('{"tunnels": [{"listen": {"address": "127.0.0.1", "port": 443, "certs": [{"cert":'
                ' "/etc/ferrulink/missing.pem", "key": "/etc/ferrulink/missing.key"}]},'
                ' "connect": {"address": "127.0.0.1", "port": %d}}]}' % BACKEND)
    sh("systemctl", "reset-failed", "ferrulink", check=False)
    if sh("systemctl", "start", "ferrulink", check=False).returncode == 0:
        sys.exit("guest: a broken configuration started")
    state = ""
    for _ in range(600):
        show = sh("systemctl", "show", "-p", "ActiveState", "-p", "SubState", "-p", "NRestarts",
                  "ferrulink").stdout
        state = dict(line.split("=", 1) for line in show.split())
        if state["ActiveState"] == "failed" and state["SubState"] != "auto-restart":
            break
        time.sleep(0.1)
    else:
        sys.exit(f"guest: the broken configuration did not end in failed: {state}")
    if int(state["NRestarts"]) > 5:
        sys.exit(f"guest: restarted {state['NRestarts']} times")
    if "Configuration check failed" not in journal("err"):
        sys.exit("guest: the check's failure is not in the journal at error priority:\n" + journal("debug"))
    print(f"broken configuration: failed after {state['NRestarts']} restarts")


if __name__ == "__main__":
    main()
