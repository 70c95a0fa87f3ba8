/* What zelk-ls and the corpus walker both need beside the library (C and C++). */
#ifndef ZELK_TOOLS_TOOL_SUPPORT_H
#define ZELK_TOOLS_TOOL_SUPPORT_H

#include <stdlib.h>
#include <string.h>

#include "zelk.h"

/* Attribute names are not among the library's questions: the tools learn
 * them from HDF5 itself, as a null-terminated array of strings. */

static herr_t attribute_names_add(hid_t loc, const char *name, const H5A_info_t *info, void *data) {
    (void)loc;
    (void)info;
    char ***names = (char ***)data;
    size_t n = 0;
    while ((*names)[n]) ++n;
    char **grown = (char **)realloc(*names, (n + 2) * sizeof *grown);
    if (!grown) return -1;
    grown[n] = strdup(name);
    grown[n + 1] = NULL;
    *names = grown;
    return 0;
}

/* The names of the attributes of `object`, in increasing order; free each
 * and the array. */
static char **attribute_names(hid_t object) {
    char **names = (char **)calloc(1, sizeof *names);
    hsize_t position = 0;
    if (names) H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_INC, &position, attribute_names_add, &names);
    return names;
}

static size_t element_count(int rank, const int *dims) {
    size_t n = 1;
    for (int i = 0; i < rank; ++i) n *= (size_t)dims[i];
    return n;
}

/* Frees what a read of variable-length strings handed over. */
static void free_strings(hid_t native, size_t n, void *buf) {
    if (H5Tget_class(native) != H5T_STRING || H5Tis_variable_str(native) <= 0) return;
    char **strings = (char **)buf;
    for (size_t i = 0; i < n; ++i)
        if (strings[i]) H5free_memory(strings[i]);
}

/* A copy of a group listing: the library's own lasts only until the next one. */
typedef struct {
    int n;
    char **names;
    int *types;
} listing_copy;

static int copy_listing(zelk_id *group, listing_copy *copy) {
    char **names;
    int *types;
    if (zelk_grp_contents(group, &copy->n, &names, &types) != 0) return 1;
    copy->names = (char **)calloc((size_t)copy->n + 1, sizeof *copy->names);
    copy->types = (int *)calloc((size_t)copy->n + 1, sizeof *copy->types);
    if (!copy->names || !copy->types) exit(3);
    for (int i = 0; i < copy->n; ++i) {
        copy->names[i] = strdup(names[i]);
        copy->types[i] = types[i];
    }
    return 0;
}

static void free_listing(listing_copy *copy) {
    for (int i = 0; i < copy->n; ++i) free(copy->names[i]);
    free(copy->names);
    free(copy->types);
}

#endif
