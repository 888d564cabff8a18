"""The async manager's lifecycle and its four request guards.

Start and stop: start-to-running and stop of an idle manager at the development
level against a plain threading + asyncio transcription of the same sequence
(the processor sampled over one second from /proc/stat, memory from
/proc/meminfo, disk from shutil.disk_usage("/"), an asyncio loop run forever
on "AsyncLoopThread" polled for every 0.01 s, a queue worker taking from a
queue.Queue with a 1 s time-out, a health thread sleeping its 30 s interval,
stop joining each thread with its time-out). Both must end running and then
stopped. Threads on both sides: wall time.

Guards: the async manager's four request guards per request (admin token, IP lists,
rate limit, API key) against the same guards written in Python as a competent
user would: hashlib digests, hmac.compare_digest, ipaddress networks parsed per
check as the guard reads its list, and a token bucket per client IP under a
threading.Lock. Both sides run the same requests (allowed and refused
addresses, admin and default keys, fifty client IPs) and must give the same
answers. Both run in the calling thread alone: timed with thread_time."""
import datetime
import hashlib
import hmac
import ipaddress
import logging
import asyncio
import os
import queue
import shutil
import statistics
import tempfile
import threading
import time

import Veskarim as V
from _harness import interleaved, main_guard, quiet, row

RUN_ONCE = True  # no BLAS: one thread per side
N = 20000
ALLOWED = ["10.0.0.0/8", "192.168.0.0/16", "2001:db8::/32"]
BLOCKED = ["10.6.6.6", "10.7.7.7"]


class Bucket:
    def __init__(self, rpm):
        self.capacity = float(rpm)
        self.rate = rpm / 60.0
        self.tokens = float(rpm)
        self.last = time.time()
        self.lock = threading.Lock()

    def acquire(self):
        with self.lock:
            now = time.time()
            if now > self.last:
                self.tokens = min(self.capacity, self.tokens + (now - self.last) * self.rate)
            self.last = now
            if self.tokens >= 1:
                self.tokens -= 1
                return True
            return False


class PyGuards:
    """The four guards as a Python programmer would write them."""

    def __init__(self, default_key, admin_token, rpm):
        self.default_digest = hashlib.sha256(default_key.encode()).hexdigest()
        self.admin_keys = {hashlib.sha256(admin_token.encode()).hexdigest(): "admin"}
        self.keys = {self.default_digest: {"created_at": datetime.datetime.now(), "last_used": None, "active": True}}
        self.allowed, self.blocked, self.rpm = list(ALLOWED), list(BLOCKED), rpm
        self.limiters, self.lock, self.global_bucket = {}, threading.RLock(), Bucket(rpm)

    def is_admin(self, key):
        if not key:
            return False
        d = hashlib.sha256(key.encode()).hexdigest()
        return any(hmac.compare_digest(d, k) and role == "admin" for k, role in self.admin_keys.items())

    def ip_in_list(self, ip, entries):
        try:
            addr = ipaddress.ip_address(ip)
        except ValueError:
            return False
        for e in entries:
            if "/" in e:
                try:
                    if addr in ipaddress.ip_network(e, strict=False):
                        return True
                except ValueError:
                    return False
            elif e == ip:
                return True
        return False

    def ip_allowed(self, ip, admin):
        if ip in self.blocked:
            return False
        return not self.allowed or self.ip_in_list(ip, self.allowed)

    def rate(self, ip, admin):
        if admin:
            return True  # an admin rate of 999 or more is unlimited
        if ip:
            with self.lock:
                b = self.limiters.get(ip)
                if b is None:
                    b = self.limiters[ip] = Bucket(self.rpm)
            return b.acquire()
        return self.global_bucket.acquire()

    def authenticate(self, key):
        if not key:
            return False
        d = hashlib.sha256(key.encode()).hexdigest()
        if self.is_admin(key):
            return True
        rec = self.keys.get(d)
        if rec is None or not rec["active"]:
            return False
        now = datetime.datetime.now()
        if (now - rec["created_at"]).days >= 30:
            rec["active"] = False
            return False
        rec["last_used"] = now
        return True

    def request(self, key, ip):
        admin = self.is_admin(key)
        return self.ip_allowed(ip or "unknown", admin) and self.rate(ip, admin) and self.authenticate(key)


def requests(default_key, admin_token):
    ips = [f"10.{i}.0.{i + 1}" for i in range(30)] + [f"192.168.{i}.9" for i in range(10)]
    ips += [f"2001:db8::{i:x}" for i in range(5)] + [f"172.16.0.{i}" for i in range(5)]  # the last five are refused
    out = []
    for i in range(N):
        key = admin_token if i % 10 == 0 else default_key
        out.append((key, ips[i % len(ips)]))
    return out


def cpu_times():
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:9]]
    return sum(v) - v[3] - v[4], sum(v)


def cpu_percent(interval):
    b0, t0 = cpu_times()
    time.sleep(interval)
    b1, t1 = cpu_times()
    return round((b1 - b0) / (t1 - t0) * 100, 1) if t1 > t0 else 0.0


def memory_percent():
    info = {}
    with open("/proc/meminfo") as f:
        for line in f:
            k, v = line.split(":", 1)
            info[k] = float(v.split()[0])
    return round((info["MemTotal"] - info["MemAvailable"]) / info["MemTotal"] * 100, 1)


class PyManager:
    """start and stop as a Python programmer transcribes them with threading and asyncio."""

    def __init__(self, max_cpu=100.0, max_mem=100.0, min_disk_mb=0):
        self._lock, self._task_lock = threading.RLock(), threading.Lock()
        self._state, self._loop, self._thread, self._queue_worker, self._health_thread = "uninitialized", None, None, None, None
        self._request_queue, self._pending_tasks = queue.Queue(maxsize=1000), {}
        self._last_start_time, self._failed_starts, self._last_heartbeat = 0.0, 0, 0.0
        self._health_check_interval, self.min_start_interval, self.max_failures = 30, 0.0, 3
        self.max_cpu, self.max_mem, self.min_disk_mb = max_cpu, max_mem, min_disk_mb

    def start(self, timeout=5.0):
        with self._lock:
            if self._state in ("starting", "running"):
                return True
            now = time.time()
            if now - self._last_start_time < self.min_start_interval:
                return False
            self._last_start_time = now
            if self._state == "error":
                self._failed_starts += 1
                if self._failed_starts > self.max_failures:
                    return False
            else:
                self._failed_starts = 0
            self._state = "starting"
        try:
            self._start_with_limits(timeout)
            with self._lock:
                self._state, self._last_heartbeat = "running", time.time()
            return True
        except Exception:
            with self._lock:
                self._state = "error"
            return False

    def _start_with_limits(self, timeout):
        if cpu_percent(1.0) > self.max_cpu or memory_percent() > self.max_mem:
            raise RuntimeError("limits")
        if shutil.disk_usage("/").free < self.min_disk_mb * 1024 * 1024:
            raise RuntimeError("disk")
        self._thread = threading.Thread(target=self._run_event_loop, daemon=True, name="AsyncLoopThread")
        self._thread.start()
        t0 = time.time()
        while self._loop is None and time.time() - t0 < timeout:
            time.sleep(0.01)
        if self._loop is None:
            raise RuntimeError("[-] Event loop failed to start")
        self._queue_worker = threading.Thread(target=self._process_queue, daemon=True, name="QueueWorker")
        self._queue_worker.start()
        self._health_thread = threading.Thread(target=self._monitor, daemon=True, name="HealthMonitor")
        self._health_thread.start()

    def _run_event_loop(self):
        try:
            loop = asyncio.new_event_loop()
            self._loop = loop
            asyncio.set_event_loop(loop)
            loop.run_forever()
        finally:
            self._loop = None

    def _process_queue(self):
        while self._state in ("starting", "running"):
            try:
                self._request_queue.get(timeout=1.0)
            except queue.Empty:
                continue

    def _monitor(self):
        while self._state in ("starting", "running"):
            time.sleep(self._health_check_interval)
            if self._loop is not None and self._loop.is_running():
                self._last_heartbeat = time.time()

    def wait_for_idle(self, timeout=30.0):
        t0 = time.time()
        while (self._pending_tasks or not self._request_queue.empty()) and time.time() - t0 < timeout:
            time.sleep(0.1)
        return not self._pending_tasks and self._request_queue.empty()

    def stop(self, timeout=10.0, force=False):
        with self._lock:
            if self._state in ("stopping", "stopped"):
                return True
            self._state = "stopping"
        if not force:
            self.wait_for_idle(timeout)
        loop = self._loop
        if loop is not None and loop.is_running():
            with self._task_lock:
                tasks = list(self._pending_tasks.values())
            for t in tasks:
                t.cancel()
            loop.call_soon_threadsafe(loop.stop)
        for t in (self._thread, self._queue_worker, self._health_thread):
            if t is not None and t.is_alive() and t is not threading.current_thread():
                t.join(timeout)
        with self._lock:
            self._state = "stopped"
            self._loop = self._thread = self._queue_worker = self._health_thread = None
        return True


def run_lifecycle(rounds=3):
    ours = V.PipelineAsyncManager(object(), object(), security_level=V.SecurityLevel.DEVELOPMENT)
    ours.config.max_cpu_percent = 100.0  # a busy shared machine must not refuse either side
    py = PyManager()
    sides = {"ours": (ours, lambda m: m.state), "py": (py, lambda m: m._state)}
    times = {name: {"start": [], "stop": []} for name in sides}
    for r in range(rounds + 1):
        for name, (m, state) in sides.items():
            t0 = time.perf_counter()
            with quiet():
                ok = m.start()
            t1 = time.perf_counter()
            if not ok or state(m) != "running" or m._loop is None or not m._loop.is_running():
                raise SystemExit(f"async manager lifecycle: {name} did not start; not timing")
            with quiet():
                m.stop()
            t2 = time.perf_counter()
            if state(m) != "stopped" or m._loop is not None:
                raise SystemExit(f"async manager lifecycle: {name} did not stop; not timing")
            if r:  # the first round warms up
                times[name]["start"].append(t1 - t0)
                times[name]["stop"].append(t2 - t1)
    summary = {n: {k: (min(v), statistics.median(v)) for k, v in d.items()} for n, d in times.items()}
    ref = "threading + asyncio transcription"
    row("async manager", "start of an idle manager to running", summary["ours"]["start"], summary["py"]["start"],
        ref, aim=1, thread_count=1, note="both sample the processor for 1 s")
    row("async manager", "stop of an idle running manager", summary["ours"]["stop"], summary["py"]["stop"], ref,
        aim=10, thread_count=1)


def run():
    logging.getLogger("Veskarim").setLevel(logging.WARNING)
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        try:
            run_lifecycle()
            rpm = 10 ** 9
            cfg = V.SecurityConfig(rate_limit_requests=rpm, allowed_ips=list(ALLOWED), blocklisted_ips=list(BLOCKED),
                                   admin_rate_limit=10 ** 9)
            m = V.PipelineAsyncManager(object(), object(), cfg, V.SecurityLevel.PRODUCTION)
            token = "bench-admin-token-" + "x" * 25
            m.admin_keys[hashlib.sha256(token.encode()).hexdigest()] = {"role": V.AdminRole.ADMIN}
            py = PyGuards(m._default_api_key, token, rpm)
            reqs = requests(m._default_api_key, token)

            def ours_methods():
                out = []
                for k, ip in reqs:
                    admin = m._is_admin_token(k)
                    out.append(m._check_ip_allowed(ip or "unknown", admin) and m._check_rate_limit(ip, admin)
                               and m._authenticate(k, ip, admin))
                return out

            def ours_one_call():
                out = []
                for k, ip in reqs:
                    try:
                        m._guard_request(k, ip)
                        out.append(True)
                    except V.SecurityError:
                        out.append(False)
                return out

            def python():
                return [py.request(k, ip) for k, ip in reqs]

            want = python()
            if ours_methods() != want or ours_one_call() != want:
                raise SystemExit("async manager guards: Veskarim and the reference answer differently; not timing")
            if sum(want) in (0, len(want)):
                raise SystemExit("async manager guards: the requests do not mix answers")
            t = interleaved({"methods": ours_methods, "one": ours_one_call, "py": python}, repeats=5,
                            clock=time.thread_time)
            per = {k: (v[0] / N, v[1] / N) for k, v in t.items()}
            row("async manager guards", "four guards per request, four method calls", per["methods"], per["py"],
                "Python: hashlib, hmac, ipaddress, locked bucket", aim=5, thread_count=1)
            row("async manager guards", "four guards per request, one call", per["one"], per["py"],
                "Python: hashlib, hmac, ipaddress, locked bucket", aim=5, thread_count=1)
        finally:
            os.chdir(here)
    # The prediction requests through the guards (_manager_requests.py).
    from _manager_requests import run_requests
    run_requests(lambda key: PyGuards(key, "no-admin-token-" + "x" * 30, 10 ** 9), ALLOWED, BLOCKED)


if __name__ == "__main__":
    main_guard(run)
