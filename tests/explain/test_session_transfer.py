"""sync_with_another_device against a real TLS server of Python's ssl module on
127.0.0.1 with a certificate made in the test: the bytes received equal the
session file, through the native context (trusting the certificate through
SSL_CERT_FILE) and through a host ssl.SSLContext; each failure (no listener,
an unknown certificate, a certificate for another address, a reader that
stalls) gives one "Sync failed" line in time."""
import json
import os
import socket
import ssl
import subprocess
import threading
import time

import numpy as np
import pytest

import Veskarim


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)


def make_cert(folder, ip):
    """A self-signed certificate (and its key) for the address `ip`."""
    cert, key = os.path.join(folder, f"cert-{ip}.pem"), os.path.join(folder, f"key-{ip}.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=" + ip, "-addext", "subjectAltName=IP:" + ip,
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("certs"))
    return {"local": make_cert(folder, "127.0.0.1"), "other": make_cert(folder, "127.0.0.2")}


class Device:
    """One TLS server connection on 127.0.0.1: reads everything until the
    connection closes (or, with stall, reads nothing after the handshake)."""

    def __init__(self, cert, key, stall=False):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if stall:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(30)
        self.port = self.sock.getsockname()[1]
        self.stall = stall
        self.data = bytearray()
        self.error = None
        self.release = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.sock.accept()
            with conn:
                conn.settimeout(30)
                try:
                    tls = self.ctx.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    self.error = e
                    return
                if self.stall:
                    with tls:
                        self.release.wait(60)
                    return
                while True:
                    try:
                        chunk = tls.recv(1 << 16)
                    except ssl.SSLEOFError:
                        break
                    if not chunk:
                        break
                    self.data += chunk
                tls.close()
        except OSError as e:
            self.error = e

    def close(self):
        self.release.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes an accept still waiting
        except OSError:
            pass
        self.thread.join(10)
        self.sock.close()


@pytest.fixture
def device(certs):
    made = []

    def start(which="local", stall=False):
        d = Device(*certs[which], stall=stall)
        made.append(d)
        return d

    yield start
    for d in made:
        d.close()


@pytest.fixture
def auto(capsys):
    kept = []  # the automation holds its pipeline weakly

    def make(memory=None):
        p = Veskarim.IntegratedPipeline()
        kept.append(p)
        p.memory.update(memory or {"TW": ([1, 2, 3], "work"), "MW": (np.arange(4.0), "break")})
        capsys.readouterr()
        return p.session_automation

    return make


def sent(d, s):
    """Whether the device received the whole session file the sync exported
    (the file itself is gone once the transfer ended): the memory export_session
    writes, under the sync's own session name."""
    got = json.loads(bytes(d.data))
    s.export_session("expected")
    want = json.loads(read_bytes("expected.json"))
    os.remove("expected.json")
    return (got["session_name"] == "sync_" + s.session_id and got["session_id"] == want["session_id"]
            and got["memories"] == want["memories"] and set(got) == set(want))


def sync(s, port, capsys, ip="127.0.0.1"):
    t0 = time.monotonic()
    assert s.sync_with_another_device(ip, port) is None
    return capsys.readouterr().out.splitlines(), time.monotonic() - t0


def test_native_context_sends_the_file(auto, device, certs, capsys, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", certs["local"][0])
    s = auto()
    assert type(s.ssl_context) is Veskarim._TlsClientContext
    d = device()
    out, _ = sync(s, d.port, capsys)
    name = "sync_" + s.session_id + ".json"
    assert out == ["💾 Session exported to: " + name, f"📡 Synced to 127.0.0.1 || {d.port}",
                   "🚀 Succesfully sync and export memory session to another device! "]
    d.thread.join(10)
    assert d.error is None and sent(d, s) and not os.path.exists(name)


def test_host_context_sends_the_file(auto, device, certs, capsys):
    s = auto({"TW": (np.linspace(0, 1, 50000), "work")})  # about 1 MB, many records
    s.ssl_context = ctx = ssl.create_default_context(cafile=certs["local"][0])
    assert s.ssl_context is ctx
    d = device()
    out, _ = sync(s, d.port, capsys)
    assert out[1:] == [f"📡 Synced to 127.0.0.1 || {d.port}",
                       "🚀 Succesfully sync and export memory session to another device! "]
    d.thread.join(10)
    name = "sync_" + s.session_id + ".json"
    assert d.error is None and sent(d, s) and not os.path.exists(name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("case, context, expect", [
    ("no_listener", "native", "[Errno 111] Connection refused"),
    ("no_listener", "host", "[Errno 111] Connection refused"),
    ("unknown_certificate", "native", "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: self-signed certificate"),
    ("unknown_certificate", "host", "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: self-signed certificate"),
    ("other_address", "native", "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: IP address mismatch"),
    ("other_address", "host", "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: IP address mismatch"),
    ("no_context", None, "'NoneType' object has no attribute 'wrap_socket'"),
])
def test_failures_give_one_line(auto, device, certs, capsys, monkeypatch, case, context, expect):
    if case == "other_address":  # the device's certificate is trusted but names 127.0.0.2
        monkeypatch.setenv("SSL_CERT_FILE", certs["other"][0])
    s = auto()
    if context == "host":
        s.ssl_context = ssl.create_default_context(cafile=os.environ.get("SSL_CERT_FILE"))
    elif context is None:
        s.ssl_context = None
    port = free_port() if case == "no_listener" else device("other" if case == "other_address" else "local").port
    out, took = sync(s, port, capsys)
    assert len(out) == 2 and out[0].startswith("💾 Session exported to: sync_")
    assert out[1].startswith("❌ Sync failed: " + expect), out[1]
    assert took < 5


def test_stalled_reader_times_out(auto, device, certs, capsys, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", certs["local"][0])
    s = auto({"TW": (np.random.default_rng(0).random(600_000), "work")})  # about 12 MB of text
    d = device(stall=True)
    out, took = sync(s, d.port, capsys)
    assert len(out) == 2 and out[1] == "❌ Sync failed: The write operation timed out"
    assert 9 < took < 20


CTRL_C = r"""
import os, signal, sys, threading, time
import numpy as np, Veskarim
signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job starts children with SIGINT ignored
p = Veskarim.IntegratedPipeline()
p.memory["TW"] = (np.random.default_rng(0).random(600_000), "work")
threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
t0 = time.monotonic()
try:
    p.session_automation.sync_with_another_device("127.0.0.1", int(sys.argv[1]))
except KeyboardInterrupt:
    print("interrupted after", round(time.monotonic() - t0, 1), flush=True)
"""


def test_ctrl_c_ends_a_stalled_transfer(device, certs, run_python):
    d = device(stall=True)
    r = run_python(None, args=("-c", CTRL_C, str(d.port)), env={"SSL_CERT_FILE": certs["local"][0]})
    lines = r.stdout.splitlines()
    assert r.returncode == 0, r.stderr
    assert lines[-1].startswith("interrupted after "), r.stdout
    assert float(lines[-1].split()[-1]) < 3
    assert not any("Sync failed" in line for line in lines)
