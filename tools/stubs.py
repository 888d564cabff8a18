"""Writes the package's type stubs (python/Veskarim/*.pyi) from the built
extension: `make stubs` (uses the developer build in BUILD_DIR).

    python tools/stubs.py            write the stubs into python/Veskarim/
    python tools/stubs.py --out DIR  write them into DIR instead

Everything is read from the live module: classes and their methods, properties
and class attributes, enum members with their values, functions with the
signatures pybind11 writes at the head of their docstrings, and the docstrings
themselves. A signature that names a C++ type is an error: the binding must
give the argument or result a host type first."""
import argparse
import enum
import importlib
import inspect
import pathlib
import re
import sys
import types

PACKAGE = "Veskarim"
OUT = pathlib.Path(__file__).resolve().parent.parent / "python" / PACKAGE
HEADER = '''from __future__ import annotations

import collections.abc
import datetime
import enum
import logging
import typing

import numpy
import numpy.typing
'''
# Methods and attributes of pybind11's own machinery, never part of the API.
SKIP = {"__dict__", "__doc__", "__module__", "__weakref__", "_pybind11_conduit_v1_",
        "__qualname__", "__slots__", "__annotations__"}
CPP_TYPE = re.compile(r"::|\bstd\b|\bdetail\b|\bpybind11\b|\bvk\b|<|>")
# pybind11's names of a few host types, as a stub writes them.
RENAME = [
    (re.compile(r"\b(?:%s\._veskarim|%s\._testing|%s)\." % ((PACKAGE,) * 3)), ""),
    (re.compile(r"(?<![\w.])object(?![\w.])"), "typing.Any"),
    (re.compile(r"\btyping\.Callable\b"), "collections.abc.Callable"),
]


# Functions whose docstring is a fixed text, so that pybind11 writes no signature
# into it: (parameters after self, result), as the stub shows them.
SIGNATURES = {
    "Veskarim.LSTMNetwork.loss_mse": (["preds: typing.Any", "targets: typing.Any", "AMR: typing.SupportsFloat"],
                                      "tuple[float, numpy.typing.NDArray[numpy.float64]]"),
}


# Attributes a constructor sets on each instance: they are not on the class, so
# nothing above finds them. Class -> (name, type, what it holds).
INSTANCE_ATTRIBUTES = {
    "IntegratedPipeline": [
        ("memory_name", "str", "The name the pipeline's models and memories are stored under in the store."),
        # Shown as set: it is None only until transformer_utilities has run, and a caller
        # reads it after that.
        ("reverse_map", "dict[int, str]",
         "Class index -> label of the labels training read (None until transformer_utilities has run)."),
        ("texts", "list[str] | None", "The texts transformer_utilities last read from its datasets."),
        ("intents", "list[str] | None", "Their labels, in the same order."),
        ("memory", "dict[str, typing.Any]", "The prediction memory, kept in the store under the memory name."),
        ("port", "int", "The port the pipeline's agent serves on."),
        ("ssl_cert_file", "str | None", "The agent's certificate file as given to the constructor."),
        ("ssl_key_file", "str | None", "The agent's key file as given to the constructor."),
    ],
    "AgentDistributedInference": [
        ("memory_name", "str", "The memory name of the agent's pipeline."),
        ("port", "int", "The port the agent serves on."),
        ("remote_agents", "dict[typing.Any, dict[str, typing.Any]]",
         "Agent id -> its link (sock, host, port, trust, last_seen, failures); \"local\" is the pipeline's own entry."),
        ("predict_manager", "typing.Any", "The prediction manager the agent's requests run, or None."),
        ("temporary_message", "typing.Any", "Evidence a host leaves for the external-peer source of peer assistance."),
    ],
}


class StubError(Exception):
    pass


ERRORS = []  # every refused signature, reported together
LENIENT = False


def split_top(text, sep=","):
    """Splits at `sep` outside brackets and quotes."""
    out, depth, quote, cur = [], 0, None, []
    i = 0
    while i < len(text):
        c = text[i]
        if quote:
            cur.append(c)
            if c == "\\" and i + 1 < len(text):
                cur.append(text[i + 1])
                i += 1
            elif c == quote:
                quote = None
        elif c in "'\"":
            quote = c
            cur.append(c)
        elif c in "([{<":
            depth += 1
            cur.append(c)
        elif c in ")]}>":
            depth -= 1
            cur.append(c)
        elif depth == 0 and text.startswith(sep, i):
            out.append("".join(cur))
            cur = []
            i += len(sep)
            continue
        else:
            cur.append(c)
        i += 1
    if cur or out:
        out.append("".join(cur))
    return [p.strip() for p in out]


def host_type(text, where):
    """A pybind11 type text as the stub writes it; C++ names are refused."""
    t = text.strip()
    if CPP_TYPE.search(t.replace("->", "")):
        ERRORS.append(f"{where}: C++ type in signature: {t}")
        return "typing.Any"
    for pattern, repl in RENAME:
        t = pattern.sub(repl, t)
    return t


def parse_signature(line, name, where):
    """'name(a: int, b: str = 'x') -> float' -> (params text, return text)."""
    m = re.match(r"^\s*(?:\d+\.\s*)?%s\((.*)\)\s*->\s*(.+?)\s*$" % re.escape(name), line)
    if not m:
        m = re.match(r"^\s*(?:\d+\.\s*)?%s\((.*)\)\s*$" % re.escape(name), line)
        if not m:
            return None
        params, ret = m.group(1), "None"
    else:
        params, ret = m.group(1), m.group(2)
    out = []
    for p in split_top(params):
        if not p:
            continue
        if p in ("/", "*") or p.startswith("*"):
            head, _, ann = p.partition(":")
            out.append(head.strip() + (": " + host_type(ann, where) if ann else ""))
            continue
        head, _, rest = p.partition(":")
        parts = split_top(rest, " = ") if rest else []
        pname = head.strip()
        if "=" in pname:  # no annotation, a default
            pname = pname.split("=")[0].strip()
            out.append(f"{pname}=...")
            continue
        ann = host_type(parts[0], where) if parts else None
        text = pname + (f": {ann}" if ann else "")
        if len(parts) > 1:
            text += " = ..."
        out.append(text)
    return out, host_type(ret, where)


def doc_parts(obj, name, where):
    """(signatures, docstring) of a pybind11 function."""
    doc = inspect.getdoc(obj) or ""
    lines = doc.splitlines()
    own = getattr(obj, "__name__", name)  # a function bound under another name signs with its own
    if own != name and lines and lines[0].startswith(own + "("):
        name = own
    sigs, text = [], []
    if lines and lines[0].startswith(name + "(") and len(lines) > 1 and lines[1] == "Overloaded function.":
        # "1. name(...)" lines, each followed by its own text; the first text serves all.
        for line in lines[2:]:
            s = parse_signature(line, name, where) if re.match(r"^\d+\. ", line) else None
            if s:
                sigs.append(s)
            elif len(sigs) == 1:
                text.append(line)
        return sigs, "\n".join(text).strip()
    if lines:
        s = parse_signature(lines[0], name, where)
        if s:
            sigs.append(s)
            lines = lines[1:]
    return sigs, "\n".join(lines).strip()


def docstring(text, indent):
    if not text:
        return []
    text = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = text.splitlines()
    if len(lines) == 1:
        return [f'{indent}"""{lines[0]}"""']
    return [f'{indent}"""{lines[0]}'] + [(indent + l) if l.strip() else "" for l in lines[1:]] + [f'{indent}"""']


def function_stub(obj, name, indent, where, self_name=None, decorator=None):
    sigs, doc = doc_parts(obj, name, where)
    if not sigs and where in SIGNATURES:
        params, ret = SIGNATURES[where]
        sigs = [(["self", *params] if self_name else list(params), ret)]
    elif not sigs:
        ERRORS.append(f"{where}: no signature at the head of its docstring (a binding under "
                      "py::options::disable_function_signatures?): add it to SIGNATURES in tools/stubs.py")
        sigs = [(["*args: typing.Any", "**kwargs: typing.Any"], "typing.Any")]
    out = []
    for k, (params, ret) in enumerate(sigs):
        if self_name is not None:
            params = list(params)
            if params and not params[0].startswith("*"):
                params[0] = self_name
            else:
                params.insert(0, self_name)
        if name in ("__eq__", "__ne__"):
            params, ret = [params[0], "other: object"], "bool"
        if name == "__init__":
            ret = "None"
        if len(sigs) > 1:
            out.append(f"{indent}@typing.overload")
        if decorator:
            out.append(f"{indent}{decorator}")
        out.append(f"{indent}def {name}({', '.join(params)}) -> {ret}:")
        body = docstring(doc, indent + "    ") if k == 0 else []
        out += body or [f"{indent}    ..."]
        if body:
            out.append(f"{indent}    ...")
    return out


def property_stub(prop, name, indent, where):
    doc = (prop.__doc__ or "").strip()
    ret = "typing.Any"
    if prop.fget is not None:
        sigs, _ = doc_parts(prop.fget, "", where)
        if sigs:
            ret = sigs[0][1]
        if doc.startswith("(") and "->" in doc.splitlines()[0]:
            doc = "\n".join(doc.splitlines()[1:]).strip()
    out = [f"{indent}@property", f"{indent}def {name}(self) -> {ret}:"]
    out += docstring(doc, indent + "    ") + [f"{indent}    ..."]
    if prop.fset is not None:
        value = ret
        sigs, _ = doc_parts(prop.fset, "", where)
        if sigs and len(sigs[0][0]) >= 2:
            value = sigs[0][0][1].partition(":")[2].strip() or ret
        out += [f"{indent}@{name}.setter", f"{indent}def {name}(self, value: {value}) -> None: ..."]
    return out


def value_type(v):
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, (int, float, str, bytes)):
        return type(v).__name__
    if v is None:
        return "None"
    t = type(v)
    if t.__module__ == PACKAGE:
        return t.__name__
    if t.__module__ == "builtins":
        return t.__name__ if t.__name__ in ("dict", "list", "tuple", "set") else "typing.Any"
    return f"{t.__module__}.{t.__qualname__}"


def enum_stub(cls):
    base = next(b for b in (enum.IntEnum, enum.Enum) if issubclass(cls, b))
    out = [f"class {cls.__name__}(enum.{base.__name__}):"]
    own_doc = cls.__dict__.get("__doc__")
    out += docstring(own_doc if own_doc and own_doc != enum.Enum.__doc__ else "", "    ")
    for member in cls:
        out.append(f"    {member.name} = {member.value!r}")
    return out


def class_stub(cls, where):
    if issubclass(cls, enum.Enum):
        return enum_stub(cls)
    bases = [b for b in cls.__bases__ if b.__name__ not in ("pybind11_object",)]
    base_text = ", ".join(b.__name__ if b.__module__ in (PACKAGE, "builtins") else f"{b.__module__}.{b.__qualname__}"
                          for b in bases if b is not object)
    meta = type(cls)
    if meta is not type and meta.__module__ != PACKAGE:
        # pybind11's own metaclass has no stub; it derives from type, which is what its
        # classes need to show (a checker then knows they are not plain classes).
        base_text += (", " if base_text else "") + "metaclass=type"
    elif meta is not type:
        base_text += (", " if base_text else "") + f"metaclass={meta.__name__}"
    out = [f"class {cls.__name__}({base_text}):" if base_text else f"class {cls.__name__}:"]
    body = docstring(cls.__dict__.get("__doc__") or "", "    ")
    for name, ann, doc in INSTANCE_ATTRIBUTES.get(cls.__name__, ()):
        body += [f"    {name}: {ann}"] + docstring(doc, "    ")
    for name, attr in cls.__dict__.items():
        if name in SKIP:
            continue
        w = f"{where}.{cls.__name__}.{name}"
        kind = type(attr).__name__
        if name == "__match_args__":
            body.append(f"    __match_args__ = {tuple(attr)!r}")
        elif name == "__hash__" and attr is None:
            body.append("    __hash__: typing.ClassVar[None]  # type: ignore[assignment]")
        elif name == "__new__" and kind == "builtin_function_or_method":
            continue  # a C type's own allocation slot: constructed through __init__'s signature
        elif kind == "instancemethod" or kind == "builtin_function_or_method":
            fn = attr.__func__ if kind == "instancemethod" else attr
            body += function_stub(fn, name, "    ", w, self_name="self")
        elif isinstance(attr, staticmethod):
            if name == "__new__":
                body += function_stub(attr.__func__, name, "    ", w, self_name="cls")
            else:
                body += function_stub(attr.__func__, name, "    ", w, decorator="@staticmethod")
        elif isinstance(attr, classmethod):
            body += function_stub(attr.__func__, name, "    ", w, self_name="cls", decorator="@classmethod")
        elif isinstance(attr, property):
            body += property_stub(attr, name, "    ", w)
        elif kind in ("wrapper_descriptor", "method_descriptor", "getset_descriptor", "member_descriptor"):
            continue  # the C type's own slots (inherited behaviour)
        elif isinstance(attr, type):
            body.append(f"    {name}: typing.ClassVar[type[{attr.__name__}]]")
        else:
            body.append(f"    {name}: typing.ClassVar[{value_type(attr)}]")
    return out + (body or ["    ..."])


def module_stub(mod, names, docs=True):
    where = mod.__name__
    out = docstring(mod.__doc__ or "", "") if docs else []
    out.append(HEADER)
    extra = []
    for name in names:
        obj = getattr(mod, name)
        if isinstance(obj, types.ModuleType):
            out.append(f"from . import {name} as {name}")
        elif isinstance(obj, type) and obj.__module__ != PACKAGE:
            out.append(f"{name} = {obj.__module__ + '.' if obj.__module__ != 'builtins' else ''}{obj.__qualname__}")
        elif isinstance(obj, type):
            extra += [""] + class_stub(obj, where)
        elif type(obj).__name__ == "builtin_function_or_method":
            extra += [""] + function_stub(obj, name, "", f"{where}.{name}")
        else:
            out.append(f"{name}: {value_type(obj)}")
    if "__all__" in vars(mod):
        out.append(f"__all__ = {list(mod.__all__)!r}")
    text = "\n".join(out + extra) + "\n"
    # Modules the annotations name beyond the usual ones.
    used = sorted(set(re.findall(r"(?<![\w.])(_thread|re|asyncio|concurrent\.futures|os|pathlib)\.[A-Za-z_]", text)))
    if used:
        text = text.replace(HEADER, HEADER + "".join(f"import {m}\n" for m in used), 1)
    return text


def generate():
    pkg = importlib.import_module(PACKAGE)
    ext = importlib.import_module(f"{PACKAGE}._veskarim")
    testing = importlib.import_module(f"{PACKAGE}._testing")
    files = {"__init__.pyi": module_stub(pkg, ["__version__"] + list(pkg.__all__))}
    # The extension module holds the same objects; its stub names them from the package.
    own = [n for n in vars(ext) if not n.startswith("__") and n not in pkg.__all__]
    lines = ["from __future__ import annotations", "", "import typing", ""]
    lines += [f"from {PACKAGE} import {n} as {n}" for n in pkg.__all__ if not isinstance(getattr(pkg, n), types.ModuleType)]
    lines.append(f"from . import _testing as _testing")
    for n in own:
        lines += [""] + function_stub(getattr(ext, n), n, "", f"{PACKAGE}._veskarim.{n}")
    files["_veskarim.pyi"] = "\n".join(lines) + "\n"
    files["_testing.pyi"] = module_stub(testing, [n for n in vars(testing) if not n.startswith("__")])
    if ERRORS and not LENIENT:
        raise StubError("signatures the stubs cannot show:\n  " + "\n  ".join(ERRORS))
    return files


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", type=pathlib.Path, default=OUT, help="folder to write the .pyi files into")
    args = ap.parse_args()
    try:
        files = generate()
    except StubError as e:
        sys.exit(f"[!] {e}")
    args.out.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        (args.out / name).write_text(text)
        print(f"wrote {args.out / name}")
    (args.out / "py.typed").touch()


if __name__ == "__main__":
    main()
