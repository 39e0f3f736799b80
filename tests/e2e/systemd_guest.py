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

    # A broken configuration fails its check before every start and ends in
    # "failed" after a few tries, not in restarts for ever.
    with open(CONFIG) as f:
        good = f.read()
    with open(CONFIG, "w") as f:
        f.write(good.replace("/etc/ferrulink/server.pem", "/etc/ferrulink/missing.pem"))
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
