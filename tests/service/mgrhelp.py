"""Helpers of the async manager's tests: stand-ins for its host collaborators,
admin tokens placed by the host, and the audit log file's lines."""
import datetime
import hashlib
import json
import pathlib
import secrets

import Veskarim as V


class Pipe:
    """A pipeline stand-in: the security half of the manager never calls it."""


class PredictionManager:
    """A prediction-manager stand-in."""


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def make(level=V.SecurityLevel.STAGING, **kw):
    return V.PipelineAsyncManager(Pipe(), PredictionManager(), security_level=level, **kw)


def place_token(m, role=V.AdminRole.ADMIN):
    """A token of the host's own, placed in admin_keys under its digest (the way in for the first admin)."""
    token = secrets.token_urlsafe(32)
    m.admin_keys[digest(token)] = {"role": role, "created_at": datetime.datetime.now(), "created_by": "host"}
    return token


def audit_lines(cwd="."):
    path = pathlib.Path(cwd) / "security_audit.log"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def events(m):
    return [e["event"] for e in m._audit_log]
