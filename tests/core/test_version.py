import pathlib
import tomllib

import Veskarim
from Veskarim import _veskarim

PYPROJECT = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"


def test_the_extension_shows_the_version_written_in_pyproject():
    version = tomllib.loads(PYPROJECT.read_text())["project"]["version"]
    assert Veskarim.__version__ == _veskarim.__version__ == version
