// A C++ program built against an installed libzelk through zelk::cpp.
#include <cstdio>

#include "zelk.hpp"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    auto file = zelk::File::create(argv[1], true);
    if (!file) return 1;
    auto ds = file->create_dataset("x", H5T_NATIVE_DOUBLE, {3});
    if (!ds || !ds->write(std::vector<double>{0.5, 1.5, 2.5})) return 1;
    auto back = ds->read<double>();
    auto wrong = ds->read<float>();
    printf("cpp consumer read %g, float refused: %s\n", back.value()[2], wrong ? "no" : "yes");
    return 0;
}
