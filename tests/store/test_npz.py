"""The .npz archive codec against numpy: each reads the other's archives with
exact element types, shapes, storage orders and values; hostile archives are
refused before anything is allocated for them."""
import io
import struct
import zipfile

import numpy as np
import pytest

import Veskarim

T = Veskarim._testing
DTYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64, np.float16,
          np.float32, np.float64, np.complex64, np.complex128, ">i4", ">f8", "<u2"]


def arrays():
    rng = np.random.default_rng(0)
    out = {}
    for i, dt in enumerate(DTYPES):
        a = (rng.random((3, 4)) * 100).astype(dt)
        out[f"c{i}"] = a
        out[f"f{i}"] = np.asfortranarray(a)
    out.update(scalar=np.array(2.5), empty=np.zeros((0, 3)), cube=rng.random((2, 3, 4)).transpose(2, 0, 1))
    return out


def check_same(got, want):
    assert list(got) == list(want)
    for k, v in want.items():
        g = got[k]
        assert g.dtype == v.dtype and g.shape == v.shape and np.array_equal(g, v), k
        assert g.flags.f_contiguous == v.flags.f_contiguous or v.ndim < 2, k


def test_numpy_reads_ours():
    blob = T.npz_write(arrays())
    assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in zipfile.ZipFile(io.BytesIO(blob)).infolist())
    with np.load(io.BytesIO(blob), allow_pickle=False) as z:
        check_same({k: z[k] for k in z.files}, arrays())


@pytest.mark.parametrize("save", [np.savez, np.savez_compressed])
def test_we_read_numpys(save):
    buf = io.BytesIO()
    save(buf, **arrays())
    check_same(T.npz_read(buf.getvalue()), arrays())


def _zip(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return buf.getvalue()


def _npy(header, data=b""):
    header = header.encode()
    header += b" " * ((64 - (10 + len(header) + 1) % 64) % 64) + b"\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header + data


@pytest.mark.parametrize("blob,message", [
    (_zip({"a.npy": _npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1000000000000,), }", b"\0" * 8)}),
     "fewer bytes than its shape needs"),
    (_zip({"a.npy": _npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }", b"\0" * 24)}),
     "does not hold what its header describes"),
    (_zip({"a.npy": _npy("{'descr': '|O', 'fortran_order': False, 'shape': (1,), }", b"\0" * 8)}),
     "object arrays are refused"),
    (_zip({"a.npy": _npy("{'descr': [('x', '<f8')], 'fortran_order': False, 'shape': (1,), }", b"\0" * 8)}),
     "structured arrays"),
    (_zip({"a.npy": _npy("{'descr': '<U3', 'fortran_order': False, 'shape': (1,), }", b"\0" * 12)}),
     "is not numeric"),
    (_zip({"a.txt": b"hello"}), "is not a .npy array"),
    (_zip({"a.npy": b"\x93NUMPY\x09\x00"}), "is too short"),
    (b"PK\x03\x04" + b"\0" * 40, "not a ZIP container"),
])
def test_hostile_archives_are_refused(blob, message):
    with pytest.raises(ValueError, match=message):
        T.npz_read(blob)
