/* Walks one HDF5 file through libzelk: lists every group recursively,
 * describes and reads every attribute, describes every dataset, reads it
 * whole (below a size cap) and reads its first slab.  HDF5 itself is used
 * only for what the library does not offer: attribute names, object
 * identity (to stop at hard-link cycles) and releasing what reads return.
 *
 * Usage: zelk_walk FILE RECORDS
 * RECORDS receives one line per object ("PATH<TAB>TYPE[ {EXTENTS}]") and
 * counters; the library's diagnostics go to standard output as usual. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tool_support.h"

#define READ_CAP ((size_t)64 << 20)

static FILE *records;
static long n_groups, n_datasets, n_attrs_read, n_attrs, n_ds_read, n_slabs_read;

/* Objects seen so far, by file number and token, in an open-addressing set
 * (native tokens compare as bytes). */
typedef struct {
    unsigned long fileno;
    H5O_token_t token;
    int used;
} seen_t;
static seen_t *seen;
static size_t n_seen, cap_seen;

static size_t seen_slot(seen_t *table, size_t cap, unsigned long fileno, const H5O_token_t *token) {
    uint64_t hash = 1469598103934665603ull ^ fileno;
    for (size_t i = 0; i < sizeof token->__data; ++i) hash = (hash ^ token->__data[i]) * 1099511628211ull;
    size_t slot = (size_t)hash & (cap - 1);
    while (table[slot].used && !(table[slot].fileno == fileno && memcmp(&table[slot].token, token, sizeof *token) == 0))
        slot = (slot + 1) & (cap - 1);
    return slot;
}

/* True when the object was visited before (a second hard link to it). */
static int visited(hid_t object) {
    H5O_info2_t info;
    if (H5Oget_info3(object, &info, H5O_INFO_BASIC) < 0) return 0;
    if (2 * (n_seen + 1) > cap_seen) {
        size_t cap = cap_seen ? 2 * cap_seen : 1024;
        seen_t *table = calloc(cap, sizeof *table);
        if (!table) exit(3);
        for (size_t i = 0; i < cap_seen; ++i)
            if (seen[i].used) table[seen_slot(table, cap, seen[i].fileno, &seen[i].token)] = seen[i];
        free(seen);
        seen = table;
        cap_seen = cap;
    }
    size_t slot = seen_slot(seen, cap_seen, info.fileno, &info.token);
    if (seen[slot].used) return 1;
    seen[slot].fileno = info.fileno;
    seen[slot].token = info.token;
    seen[slot].used = 1;
    ++n_seen;
    return 0;
}

/* Frees what a read of variable-length strings handed over. */
static void walk_attributes(zelk_id *where, hid_t object) {
    char **names = attribute_names(object);
    for (size_t i = 0; names && names[i]; ++i) {
        ++n_attrs;
        int type_class, rank, dims[ZELK_MAX_RANK], size;
        hid_t native = H5I_INVALID_HID;
        int described = zelk_info(where, names[i], &type_class, &native, &rank, dims, &size) == 0;
        if (described && zelk_attr_exist(where, names[i]) != 0) fprintf(records, "ERROR\tattr_exist denies %s\n", names[i]);
        if (described && native >= 0) {
            size_t n = element_count(rank, dims);
            size_t bytes = n * (H5Tget_size(native) > (size_t)size ? H5Tget_size(native) : (size_t)size) + 1;
            if (bytes <= READ_CAP) {
                void *buf = calloc(1, bytes + 16);
                if (zelk_rd_attr(where, names[i], buf) == 0) ++n_attrs_read;
                free_strings(native, n, buf);
                free(buf);
            }
        }
        if (native >= 0) H5Tclose(native);
        free(names[i]);
    }
    free(names);
}

static void walk_dataset(zelk_id *parent, const char *name, const char *path) {
    zelk_id ds;
    ++n_datasets;
    if (zelk_set_ds(parent, name, &ds) != 0) {
        fprintf(records, "%s\tDataset ?\n", path);
        return;
    }
    int type_class, rank, dims[ZELK_MAX_RANK], size;
    hid_t native = H5I_INVALID_HID;
    if (zelk_info(&ds, NULL, &type_class, &native, &rank, dims, &size) == 0 && native >= 0) {
        fprintf(records, "%s\tDataset {", path);
        for (int i = 0; i < rank; ++i) fprintf(records, i ? ", %d" : "%d", dims[i]);
        fprintf(records, rank ? "}\n" : "SCALAR}\n");
        size_t n = element_count(rank, dims), element = H5Tget_size(native);
        if (n * element <= READ_CAP && element > 0) {
            void *buf = calloc(n ? n : 1, element);
            if (buf && zelk_rd_ds(&ds, buf) == 0) {
                ++n_ds_read;
                free_strings(native, n, buf);
            }
            free(buf);
        }
        int start[ZELK_MAX_RANK] = {0}, count[ZELK_MAX_RANK];
        for (int i = 0; i < rank; ++i) count[i] = i == 0 && dims[i] > 0 ? 1 : dims[i];
        size_t slab = element_count(rank, count);
        if (slab * element <= READ_CAP && element > 0) {
            void *buf = calloc(slab ? slab : 1, element);
            if (buf && zelk_rd_ds_slice(&ds, start, count, buf) == 0) ++n_slabs_read;
            free(buf);
        }
    } else {
        fprintf(records, "%s\tDataset ?\n", path);
    }
    if (native >= 0) H5Tclose(native);
    walk_attributes(&ds, ds.ds_id);
    zelk_close(&ds);
}

static void walk_group(zelk_id *group, const char *path, int depth) {
    ++n_groups;
    walk_attributes(group, group->grp_id);
    listing_copy members;
    if (copy_listing(group, &members) != 0) {
        fprintf(records, "REFUSED\t%s\n", path);
        return;
    }
    char **mine = members.names;
    int *kinds = members.types;
    for (int i = 0; i < members.n; ++i) {
        size_t length = strlen(path) + strlen(mine[i]) + 2;
        char *child = malloc(length);
        snprintf(child, length, "%s/%s", strcmp(path, "/") ? path : "", mine[i]);
        /* Each query lists the group again: ask for the first members only. */
        int exists = -1;
        if (i < 16 && (zelk_inq_path(group, mine[i], &exists) != 0 || exists != 1))
            fprintf(records, "ERROR\tpath query denies %s\n", child);
        switch (kinds[i]) {
        case H5G_GROUP: {
            zelk_id sub;
            if (zelk_set_grp(group, mine[i], &sub) == 0) {
                if (visited(sub.grp_id)) {
                    fprintf(records, "%s\tGroup\n", child);
                } else {
                    fprintf(records, "%s\tGroup\n", child);
                    if (depth < 64) walk_group(&sub, child, depth + 1);
                }
                zelk_close(&sub);
            } else {
                fprintf(records, "%s\tGroup ?\n", child);
            }
            break;
        }
        case H5G_DATASET: walk_dataset(group, mine[i], child); break;
        case H5G_TYPE: fprintf(records, "%s\tType\n", child); break;
        case H5G_LINK: fprintf(records, "%s\tSoft Link\n", child); break;
        case H5G_UDLINK: fprintf(records, "%s\tExternal Link\n", child); break;
        default: fprintf(records, "%s\tUnknown %d\n", child, kinds[i]); break;
        }
        free(child);
    }
    free_listing(&members);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s FILE RECORDS\n", argv[0]);
        return 2;
    }
    records = fopen(argv[2], "w");
    if (!records) return 2;
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL); /* damaged files: keep standard error for crash reports */
    zelk_id file;
    if (zelk_openr(argv[1], 0, &file) != 0) {
        fprintf(records, "OPEN\t0\n");
        fclose(records);
        return 0;
    }
    fprintf(records, "OPEN\t1\n");
    setvbuf(records, NULL, _IOLBF, 0);
    visited(file.grp_id);
    walk_group(&file, "/", 0);
    zelk_close(&file);
    fprintf(records, "COUNTS\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\n", n_groups, n_datasets, n_attrs, n_attrs_read, n_ds_read,
            n_slabs_read);
    fclose(records);
    free(seen);
    return 0;
}
