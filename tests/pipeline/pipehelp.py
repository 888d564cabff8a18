"""Helpers of the pipeline tests: one construction per call, its printed lines
without the store's location lines, and the store file it wrote."""
import os
import sqlite3

import Veskarim

STORE_LOCATION = ("Running as script, path: ", "Looking for database at: ", "Database exists: ")


def lines(capsys):
    return [x for x in capsys.readouterr().out.splitlines() if not x.startswith(STORE_LOCATION)]


def build(capsys, *args, **kw):
    """A pipeline constructed in this test's data directory, and its printed lines."""
    p = Veskarim.IntegratedPipeline(*args, **kw)
    return p, lines(capsys)


def store_file():
    return os.path.join(os.environ["XDG_DATA_HOME"], "Veskarim", "activity_log.db")


def rows(sql, *params):
    con = sqlite3.connect(store_file())
    try:
        return con.execute(sql, params).fetchall()
    finally:
        con.close()
