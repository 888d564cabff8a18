import datetime

import pytest

import Veskarim as V


@pytest.fixture
def make_msg():
    """Builds a Message with the required fields filled in."""
    counter = iter(range(1_000_000))

    def make(type_="echo", payload=None, *, id=None, **kw):
        return V.Message(id if id is not None else f"m{next(counter)}", type_, "tester", "queue", payload,
                         datetime.datetime.now(), **kw)

    return make
