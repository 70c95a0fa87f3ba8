// The C++ interface: write a dataset by slabs with attributes, then read it back.
// Usage: cpp_example FILE
#include <cstdio>

#include "zelk.hpp"

// Writes a 4 x 3 dataset of doubles one row at a time, attaches two attributes, then reopens the
// file and prints what it reads back. Results come wrapped: a test tells success from failure, *
// and -> reach the value, and status() carries the failure text. The writing handles live in an
// inner block, so they are gone before the file is opened again.
int main(int argc, char **argv) {
    if (argc != 2) return 2;
    {
        auto file = zelk::File::create(argv[1], true);
        if (!file) return fprintf(stderr, "%s failed\n", file.status().failure().c_str()), 1;
        auto group = file->create_group("run");
        auto ds = group->create_dataset("samples", H5T_IEEE_F64LE, {4, 3});
        for (int row = 0; row < 4; ++row) {
            // Three values, one for each element of the 1 x 3 slab; row 2 holds 2, 2.5 and 20.
            std::vector<double> values = {row * 1.0, row + 0.5, row * 10.0};
            if (!ds->write_slab({row, 0}, {1, 3}, values)) return 1;
        }
        if (!ds->write_attribute("units", std::string("volt")) ||
            !group->write_attribute<int>("channels", H5T_STD_I32BE, {7, 8, 9}))
            return 1;
    }  // every handle is released here, dataset first
    auto file = zelk::File::open(argv[1]);
    if (!file) return 1;
    auto run = file->open_group("run");
    auto members = run->members();  // a copy: the library's listing lasts until the next one
    for (const zelk::Member &m : *members) printf("run/%s (type %d)\n", m.name.c_str(), m.type);
    auto ds = file->open_dataset("run/samples");
    auto info = ds->info();
    printf("samples: %d x %d, %d bytes an element\n", info->dims[0], info->dims[1], info->size);
    auto values = ds->read<double>();
    // The values come back flat, row by row: row 3 starts at 3 * 3 = 9, so this prints 3 3.5 30.
    printf("last row: %g %g %g\n", (*values)[9], (*values)[10], (*values)[11]);
    auto units = ds->read_strings("units");
    printf("units: %s\n", (*units)[0].c_str());
    auto channels = run->read_attribute<int>("channels");
    printf("channels: %d %d %d\n", (*channels)[0], (*channels)[1], (*channels)[2]);
    printf("run/samples exists: %s\n", *file->exists("run/samples") ? "yes" : "no");
    auto wrong = ds->read<float>();
    printf("read as float: %s\n", wrong ? "accepted" : wrong.status().failure().c_str());
    return 0;
}
