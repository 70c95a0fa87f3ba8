// A C++ program built against an installed libzelk through zelk::cpp, with
// both headers and their templates in use, so that a user's build at
// -Wall -Wextra -O2 -Werror (GCC and Clang) sees every part of them.
#include <array>
#include <complex>
#include <cstdio>

#include "zelkx.hpp"

struct Row {
    char name[4];
    std::array<int16_t, 2> pair;
    double value;
};

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    auto file = zelk::File::create(argv[1], true);
    if (!file) return 1;
    auto ds = file->create_dataset("x", H5T_NATIVE_DOUBLE, {3});
    if (!ds || !ds->write(std::vector<double>{0.5, 1.5, 2.5})) return 1;
    auto back = ds->read<double>();
    auto wrong = ds->read<float>();
    if (!ds->write_attribute<int32_t>("n", H5T_STD_I32LE, {3}) || !zelk::write_string(*ds, "units", "m")) return 1;
    auto n = zelk::read_attribute_as<int64_t>(*ds, "n");
    auto grown = zelk::create_chunked(*file, "grown", H5T_NATIVE_FLOAT, {0, 2}, {zelk::unlimited, 2});
    if (!grown || !zelk::append(*grown, {1, 2}, std::vector<float>{1, 2})) return 1;
    const auto row = zelk::compound<Row>().member("name", &Row::name).member("pair", &Row::pair).member("value", &Row::value);
    auto z = zelk::read_as<std::complex<double>>(*ds);  // refused: not complex numbers
    std::vector<Row> rows;
    for (auto &&member : file->members().value()) rows.push_back(Row{{'a', 'b', 'c', 'd'}, {1, 2}, double(member.type)});
    printf("cpp consumer read %g, float refused: %s, n %lld, complex refused: %s, rows %zu, compound %s\n",
           back.value()[2], wrong ? "no" : "yes", static_cast<long long>(n.value().at(0)), z ? "no" : "yes", rows.size(),
           row.ok() ? "ok" : "refused");
    return 0;
}
