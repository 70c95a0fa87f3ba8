"""Writes the fuzz seeds: small files, each showing the fuzzer one kind of
structure the walk reaches (groups and links, attributes of every class,
strings, chunked data under the filters that h5py writes here, growing
datasets, dense storage).  Run with Debian's python3, which has h5py and
hdf5plugin; the seeds are kept in the repository, so this is run only to
change them: python3 tests/fuzz/make_seeds.py tests/fuzz/seeds"""
import os
import sys

import h5py
import hdf5plugin
import numpy as np

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def path(name):
    return os.path.join(out, name + ".h5")


small = np.arange(12, dtype="<i4").reshape(3, 4)

with h5py.File(path("groups"), "w") as f:
    g = f.create_group("a/b")
    g["x"] = small
    f["a"].attrs["note"] = "text"
    f["soft"] = h5py.SoftLink("/a/b/x")
    f["hard"] = g["x"]
    f["ext"] = h5py.ExternalLink("other.h5", "/y")

with h5py.File(path("attributes"), "w") as f:
    f.attrs["i8"] = np.int8(-3)
    f.attrs["u64"] = np.arange(3, dtype="<u8")
    f.attrs["f64"] = np.array([[0.5, 1.5], [2.5, 3.5]], dtype=">f8")
    f.attrs["fixed"] = np.bytes_("fixed text")
    f.attrs["vlen"] = "variable"
    f.attrs["vlens"] = np.array(["one", "two"], dtype=h5py.string_dtype())
    f.attrs["compound"] = np.array([(1, 2.0)], dtype=[("a", "<i4"), ("b", "<f8")])

with h5py.File(path("strings"), "w") as f:
    f["fixed"] = np.array([b"ab", b"cde"], dtype="S4")
    f.create_dataset("vlen", data=["x", "yz", ""], dtype=h5py.string_dtype())

filters = {
    "gzip": dict(compression="gzip", shuffle=True, fletcher32=True),
    "szip": dict(compression="szip"),
    "lzf": dict(compression="lzf"),
    "blosc": dict(hdf5plugin.Blosc(cname="lz4")),
    "bzip2": dict(hdf5plugin.BZip2()),
    "lz4": dict(hdf5plugin.LZ4()),
}
data = (np.arange(32 * 16, dtype="<f4") % 17).reshape(32, 16)
for name, options in filters.items():
    with h5py.File(path("chunked-" + name), "w") as f:
        f.create_dataset("d", data=data, chunks=(8, 16), **options)

with h5py.File(path("growing"), "w") as f:
    d = f.create_dataset("rows", shape=(5, 3), maxshape=(None, 3), chunks=(2, 3), dtype=">i2", fillvalue=7)
    d[0:3] = 1

with h5py.File(path("dense"), "w", libver="latest") as f:
    for i in range(20):
        f.create_group("g%02d" % i)
        f.attrs["attr%02d" % i] = i
