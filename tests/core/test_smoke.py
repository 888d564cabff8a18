import Veskarim


def test_module_imports():
    assert Veskarim.MessagePriority.NORMAL.value == 1
