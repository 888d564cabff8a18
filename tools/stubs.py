"""Regenerates the package's type stubs (python/Veskarim/*.pyi) from a built
extension: `make stubs` (uses the developer build in BUILD_DIR)."""
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

OUT = pathlib.Path(__file__).resolve().parent.parent / "python" / "Veskarim"


def clean(text):
    # Enum classes: keep the members, drop the enum machinery stubgen copies in.
    out, in_enum, skipping = [], False, False
    for line in text.splitlines():
        if re.match(r"^class \w+\(enum\.(Int)?Enum\):", line):
            in_enum = True
            out.append(line)
            continue
        if in_enum and line and not line.startswith(" "):
            in_enum = skipping = False
        if in_enum:
            if re.match(r"^    \w+: typing\.ClassVar\[\w+\]$", line) and not line.strip().startswith("_"):
                out.append(line)
            continue
        out.append(line)
    return "\n".join(out) + "\n"


def main():
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, "-m", "pybind11_stubgen", "Veskarim", "-o", tmp, "--ignore-all-errors"],
                       check=True, stdout=subprocess.DEVNULL)
        for pyi in pathlib.Path(tmp, "Veskarim").glob("*.pyi"):
            (OUT / pyi.name).write_text(clean(pyi.read_text()))
            print(f"wrote {OUT / pyi.name}")
    (OUT / "py.typed").touch()


if __name__ == "__main__":
    main()
