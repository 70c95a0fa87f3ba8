#!/usr/bin/env bash
# The Fortran module against h5py: h5py writes peer.h5, the Fortran program
# reads it and writes fortran.h5, h5py checks that.
# fortran_module_test.sh PROGRAM PYTHON
set -euo pipefail
program=$1
python=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-fortran-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$python" - "$work" <<'PY'
import sys, h5py, numpy as np
with h5py.File(sys.argv[1] + '/peer.h5', 'w') as f:
    d = f.create_dataset('data/f64', data=np.array([[10 * i + j for j in range(4)] for i in range(3)], dtype='<f8'))
    d.attrs['scale'] = np.float64(0.5)
    f['data/i16'] = np.array([i * i - 5 for i in range(6)], dtype='>i2')
    f['data/u32'] = np.array([1, 4294967295], dtype='<u4')
    f['data/cube'] = np.array([[[100 * i + 10 * j + k for k in range(2)] for j in range(3)] for i in range(4)], dtype='<i8')
    f.create_group('empty group')
    f.attrs['title'] = np.bytes_('peer file')
    f.attrs['note'] = 'variable-length text'
    f.attrs['long note'] = 'x' * 300
with h5py.File(sys.argv[1] + '/typed.h5', 'w') as f:
    f['z64'] = np.array([[1 + 2j, 3 + 0j, 0.5 + 0.5j], [-1j, 4 + 4j, 5.5 - 6j]], dtype='<c8')
    f['z128_be'] = np.array([1j, -0.25 + 8j], dtype='>c16')
    f['flags'] = np.array([True, False, True])
    f['labels'] = np.array([b'north', b'south', b'east'], dtype='S5')
    f['names'] = np.array(['alpha', 'b\u00e9ta'], dtype=h5py.string_dtype())
PY
"$python" "$(dirname "$0")/readings_table.py" "$work/table.h5"
printf 'not HDF5\n' >"$work/text.h5"
# Every failure the program provokes is reported in its messages alone:
# nothing of the C libraries or of HDF5 reaches its output.
"$program" "$work" >"$work/output" 2>&1 || { cat "$work/output"; exit 1; }
if [ "$(cat "$work/output")" != "fortran module: ok" ]; then
    echo "fortran module: printed more than its verdict:"
    cat "$work/output"
    exit 1
fi
"$python" - "$work" <<'PY'
import sys, h5py, numpy as np
with h5py.File(sys.argv[1] + '/fortran.h5', 'r') as f:
    p = f['run/plane']
    assert p.shape == (2, 5) and p.dtype == np.dtype('float32'), (p.shape, p.dtype)
    expected = np.array([[10 * j + i for i in range(1, 6)] for j in range(1, 3)], dtype='f4')
    expected[1, :] = -np.arange(1, 6)
    assert (p[...] == expected).all(), p[...]
    assert p.attrs['units'] == b'kelvin', p.attrs['units']
    assert list(f['run'].attrs['channels']) == [7, 8, 9]
    c = f['run/cube']
    assert c.shape == (4, 3, 2) and c.dtype == np.dtype('int64'), (c.shape, c.dtype)
    assert c[3, 2, 1] == 321 and c[1, 0, 1] == 101
    g = f['run/deep/er/rows']
    assert g.shape == (4, 4) and g.maxshape == (None, 4) and g.compression == 'gzip', (g.shape, g.maxshape)
    assert g.chunks == (2, 4), g.chunks
    assert (g[:3] == np.arange(1, 13, dtype='f4').reshape(3, 4)).all() and list(g[3]) == [1, 2, 3, 4], g[...]
    assert list(g.attrs.keys()) == ['a'], list(g.attrs.keys())
with h5py.File(sys.argv[1] + '/typed.h5', 'r') as f:
    z = f['z64'][...]
    assert z.dtype == np.dtype('<c8') and z[1, 2] == 5.5 + 6j and z[0, 0] == 1 - 2j, z
    assert list(f['flags'][...]) == [False, True, True], f['flags'][...]
    m = f['made_z']
    assert m.dtype == np.dtype('complex128') and m.shape == (2, 3) and m.chunks is None, (m.dtype, m.shape)
    assert m[1, 2] == 3 - 2j and m[0, 0] == 1 - 1j, m[...]
    b = f['made_flags']
    assert b.dtype == np.dtype(bool) and b.maxshape == (None,) and b.chunks == (2,), (b.dtype, b.maxshape, b.chunks)
    assert list(b[...]) == [True, False, False, True], b[...]
print('fortran module: h5py agrees')
print('fortran module: 1 passed, 0 failed')
PY
