"""The async manager's four request guards per request (admin token, IP lists,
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
import os
import tempfile
import threading
import time

import Veskarim as V
from _harness import interleaved, main_guard, row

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


def run():
    logging.getLogger("Veskarim").setLevel(logging.WARNING)
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        try:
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


if __name__ == "__main__":
    main_guard(run)
