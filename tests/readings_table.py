"""Writes the PyTables table /readings that the Fortran and document tests
read column by column: a string, a number and an array column.
Usage: readings_table.py PATH"""
import sys

import tables


class Reading(tables.IsDescription):
    station = tables.StringCol(8, pos=0)
    value = tables.Float64Col(pos=1)
    flags = tables.Int16Col(shape=(2,), pos=2)


with tables.open_file(sys.argv[1], "w") as h:
    table = h.create_table("/", "readings", Reading)
    for i, name in enumerate([b"alpha", b"beta", b"gamma"]):
        row = table.row
        row["station"] = name
        row["value"] = 1.5 * i
        row["flags"] = [i, -i]
        row.append()
    table.flush()
