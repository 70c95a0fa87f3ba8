// Group listing and path query on large groups: zelk_grp_contents against a
// by-index listing (name length, name, status per member), one bare ordered
// iteration with a status lookup per member (our limit) and h5ls; and
// zelk_inq_path through three such groups against three listings.
//
// Usage: bench_listing DIR H5LS [members] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "zelk.h"

namespace {

using namespace bench;

// Half subgroups, half one-element datasets, in the original group format.
void fill_group(hid_t parent, const char *name, int members) {
    // The name may be a path such as L1/L2. H5Gcreate1 does not create missing parents, so the
    // outer group has to be filled before the inner one.
    hid_t group = H5Gcreate1(parent, name, 0);
    hsize_t one[1] = {1};
    hid_t space = H5Screate_simple(1, one, nullptr);
    char member[32];
    for (int i = 0; i < members; ++i) {
        // Scatters the names so that members are not created in name order. 7919 is prime, so each
        // number comes up once unless members is a multiple of 7919. With 100000 members, i = 1
        // gives m007919 and i = 13 gives 102947 % 100000, so m002947; the largest product, 99999 *
        // 7919 = 791892081, fits an int.
        snprintf(member, sizeof member, "m%06d", (i * 7919) % members);
        // i = 0 takes the group branch, so m000000, where the path query ends, is a group and not
        // a dataset.
        if (i % 2) {
            hid_t ds = H5Dcreate1(group, member, H5T_NATIVE_INT, space, H5P_DEFAULT);
            H5Dclose(ds);
        } else {
            H5Gclose(H5Gcreate1(group, member, 0));
        }
    }
    H5Sclose(space);
    H5Gclose(group);
}

// Tally that bare_iteration hands to bare_member through the untyped data pointer of H5Literate2.
struct Count {
    long members = 0;
    long groups = 0;
};

// Called by H5Literate2 once per link. Returning 0 goes on to the next link; a negative value
// stops the iteration and makes H5Literate2 fail, which the check in bare_iteration catches.
herr_t bare_member(hid_t group, const char *name, const H5L_info2_t *, void *data) {
    H5G_stat_t stat;
    // The 0 means links are not followed: a soft link would be reported as a link, not as its
    // target.
    if (H5Gget_objinfo(group, name, 0, &stat) < 0) return -1;
    auto *count = static_cast<Count *>(data);
    ++count->members;
    count->groups += stat.type == H5G_GROUP;
    return 0;
}

long bare_iteration(hid_t group) {
    Count count;
    // H5Literate2 starts at this position and moves it forward, so it has to begin at 0 to cover
    // the whole group.
    hsize_t position = 0;
    check(H5Literate2(group, H5_INDEX_NAME, H5_ITER_INC, &position, bare_member, &count) >= 0, "H5Literate2");
    return count.members;
}

// What the listing would do fetching member i by index.
long by_index(hid_t group) {
    H5G_info_t info;
    check(H5Gget_info(group, &info) >= 0, "H5Gget_info");
    // Names and types are kept for the whole loop, so this variant also bears the cost of building
    // a full listing.
    std::vector<char *> names(info.nlinks);
    std::vector<int> types(info.nlinks);
    for (hsize_t i = 0; i < info.nlinks; ++i) {
        // With a null buffer the call just returns the name's length, without the terminator.
        // Hence the + 1 for both the allocation and the second call, which looks the same index up
        // again.
        ssize_t length = H5Gget_objname_by_idx(group, i, nullptr, 500);
        names[i] = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
        H5Gget_objname_by_idx(group, i, names[i], static_cast<size_t>(length) + 1);
        H5G_stat_t stat;
        H5Gget_objinfo(group, names[i], 0, &stat);
        types[i] = stat.type;
    }
    for (char *name : names) free(name);
    return static_cast<long>(info.nlinks);
}

long zelk_listing(zelk_id *group) {
    int n;
    char **names;
    int *types;
    check(zelk_grp_contents(group, &n, &names, &types) == 0, "zelk_grp_contents");
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DIR H5LS [members] [rounds]\n", argv[0]);
        return 2;
    }
    std::string path = std::string(argv[1]) + "/bench-listing.h5";
    std::string h5ls = argv[2];
    int members = argc > 3 ? atoi(argv[3]) : 100000;
    int rounds = argc > 4 ? atoi(argv[4]) : 7;
    // The by-index variant runs on this group alone. Its cost grows with the square of the
    // members, so at 100000 it would take about (100000 / 16000)^2 = 39 times as long.
    const int small = 16000;

    // L1 and L1/L2 each gain the next nested group besides their own members, which is why the
    // report speaks of members + 1.
    double made = seconds([&] {
        hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        fill_group(file, "L1", members);
        fill_group(file, "L1/L2", members);
        fill_group(file, "L1/L2/L3", members);
        fill_group(file, "small", small);
        H5Fclose(file);
    });
    printf("file: three nested groups of %d members (half groups, half datasets) and one of %d; made in %.1f s\n",
           members + 1, small, made);

    zelk_id file, big, little, second, third;
    check(zelk_openr(path.c_str(), 0, &file) == 0, "zelk_openr");
    check(zelk_set_grp(&file, "L1", &big) == 0 && zelk_set_grp(&file, "small", &little) == 0, "zelk_set_grp");
    check(zelk_set_grp(&file, "L1/L2", &second) == 0 && zelk_set_grp(&file, "L1/L2/L3", &third) == 0, "zelk_set_grp");
    // The command goes through a shell unquoted, so neither the h5ls path nor DIR may contain
    // spaces or shell characters.
    std::string h5ls_command = h5ls + " " + path + "/L1 > /dev/null";

    std::vector<double> three_listings, info_big, zelk_big, bare_big, h5ls_big, zelk_small, bare_small, index_small, query;
    int exists = -1;
    // Each variant runs once a round, in a rotating order, and each timed run
    // follows an untimed pass over the same group: HDF5's metadata cache
    // would otherwise favour whichever variant ran right after another on it.
    struct Run {
        // Points at one of the vectors above. Those, the handles and the command string are
        // captured by reference in the bodies, so they must outlive the runs.
        std::vector<double> *times;
        hid_t group;  // warmed before the timed run
        std::function<void()> body;
    };
    std::vector<Run> runs = {
        {&zelk_big, big.grp_id, [&] { zelk_listing(&big); }},
        {&info_big, big.grp_id, [&] { H5G_info_t info; H5Gget_info(big.grp_id, &info); }},
        {&bare_big, big.grp_id, [&] { bare_iteration(big.grp_id); }},
        {&h5ls_big, big.grp_id, [&] { check(system(h5ls_command.c_str()) == 0, "h5ls"); }},
        {&zelk_small, little.grp_id, [&] { zelk_listing(&little); }},
        {&bare_small, little.grp_id, [&] { bare_iteration(little.grp_id); }},
        {&three_listings, big.grp_id, [&] { zelk_listing(&big); zelk_listing(&second); zelk_listing(&third); }},
        {&query, big.grp_id, [&] { check(zelk_inq_path(&file, "L1/L2/L3/m000000", &exists) == 0 && exists == 1, "zelk_inq_path"); }},
    };
    for (int round = 0; round < rounds; ++round)
        for (size_t k = 0; k < runs.size(); ++k) {
            // Shifts the starting variant by one a round: round 0 begins with zelk_big, round 1
            // begins with info_big and ends with zelk_big. With eight variants, eight rounds would
            // put each one in every position.
            Run &run = runs[(k + static_cast<size_t>(round)) % runs.size()];
            // The untimed pass stays outside seconds(). For the three listings and the path query
            // it warms L1, not L2 or L3.
            bare_iteration(run.group);
            run.times->push_back(seconds(run.body));
        }
    // Quadratic: two runs are plenty.
    for (int round = 0; round < 2; ++round) index_small.push_back(seconds([&] { by_index(little.grp_id); }));
    printf("\nmedians of %d rounds (seconds)\n", rounds);
    printf("group of %d members:\n", members + 1);
    printf("  zelk_grp_contents           %8.4f\n", median(zelk_big));
    printf("  ordered iteration + status  %8.4f   zelk / bare = %.2f (goal <= 1.5)\n", median(bare_big),
           median(zelk_big) / median(bare_big));
    printf("  H5Gget_info alone           %8.4f\n", median(info_big));
    printf("  h5ls                        %8.4f   (a process of its own, printing)\n", median(h5ls_big));
    printf("group of %d members:\n", small);
    printf("  zelk_grp_contents           %8.4f\n", median(zelk_small));
    printf("  ordered iteration + status  %8.4f   zelk / bare = %.2f\n", median(bare_small),
           median(zelk_small) / median(bare_small));
    printf("  by index (name twice, status) %6.4f   by index / zelk = %.0f\n", median(index_small),
           median(index_small) / median(zelk_small));
    printf("path L1/L2/L3/m000000 (lists /, L1, L2, L3):\n");
    printf("  L1, L2, L3 listed in turn   %8.4f\n", median(three_listings));
    printf("  zelk_inq_path               %8.4f   query / three listings = %.2f (goal <= 1.5)\n", median(query),
           median(query) / median(three_listings));
    // The group handles are closed before the file they were opened from, and the file is removed
    // after that.
    zelk_close(&third);
    zelk_close(&second);
    zelk_close(&little);
    zelk_close(&big);
    zelk_close(&file);
    remove(path.c_str());
    return 0;
}
