"""The module's names and method lists: every name that exists has the right kind,
and every built class offers all of its methods, of the right kinds."""
import inspect

import pytest

import Veskarim
from surface_table import METHODS, NAMES, TO_COME


def _is_class(obj):
    return isinstance(obj, type)


def test_names_have_their_kind():
    present, wrong = [], []
    for name, kind in NAMES:
        if not hasattr(Veskarim, name):
            continue
        obj = getattr(Veskarim, name)
        present.append(name)
        ok = _is_class(obj) if kind == "class" else (callable(obj) and not _is_class(obj))
        if not ok:
            wrong.append((name, kind, type(obj).__name__))
    print(f"{len(present)} of {len(NAMES)} public names are built")
    assert not wrong


def _lookup(cls, name):
    for k in cls.__mro__:
        if k is object or k.__module__ != "Veskarim":
            continue
        if name in k.__dict__:
            return k.__dict__[name]
    return None


@pytest.mark.parametrize("cls_name", sorted(METHODS))
def test_built_class_offers_its_methods(cls_name):
    cls = getattr(Veskarim, cls_name, None)
    if cls is None:
        pytest.skip(f"{cls_name} is not built")
    problems = []
    to_come = set(TO_COME.get(cls_name, ()))
    for meth, kind in METHODS[cls_name]:
        attr = _lookup(cls, meth)
        if meth in to_come:
            if attr is not None:
                problems.append(f"{meth}: built, remove it from TO_COME")
            continue
        if attr is None:
            problems.append(f"{meth}: missing")
        elif kind == "static" and not isinstance(attr, staticmethod):
            problems.append(f"{meth}: not a static method")
        elif kind == "property" and not isinstance(attr, property):
            problems.append(f"{meth}: not a read-only property")
        elif kind == "property" and attr.fset is not None:
            problems.append(f"{meth}: property has a setter")
        elif kind not in ("static", "property") and not callable(attr):
            problems.append(f"{meth}: not callable")
    assert not problems, problems


def test_every_name_reports_module_veskarim():
    for name, _ in NAMES:
        obj = getattr(Veskarim, name, None)
        if obj is not None:
            assert obj.__module__ == "Veskarim", name


def test_static_method_callable_on_class_and_instance():
    act = getattr(Veskarim, "Activation", None)
    if act is None:
        pytest.skip("Activation is not built")
    import numpy as np

    x = np.array([[-1.0, 0.5, 2.0]])
    np.testing.assert_array_equal(act.relu(x), act().relu(x))
