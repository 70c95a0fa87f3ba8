/* Attribute names are not among the library's questions: the tools learn
 * them from HDF5 itself, as a null-terminated array of strings. */
#ifndef ZELK_TOOLS_ATTRIBUTE_NAMES_H
#define ZELK_TOOLS_ATTRIBUTE_NAMES_H

#include <stdlib.h>
#include <string.h>

#include <hdf5.h>

static herr_t attribute_names_add(hid_t loc, const char *name, const H5A_info_t *info, void *data) {
    (void)loc;
    (void)info;
    char ***names = data;
    size_t n = 0;
    while ((*names)[n]) ++n;
    char **grown = realloc(*names, (n + 2) * sizeof *grown);
    if (!grown) return -1;
    grown[n] = strdup(name);
    grown[n + 1] = NULL;
    *names = grown;
    return 0;
}

/* The names of the attributes of `object`, in increasing order; free each
 * and the array. */
static char **attribute_names(hid_t object) {
    char **names = calloc(1, sizeof *names);
    hsize_t position = 0;
    if (names) H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_INC, &position, attribute_names_add, &names);
    return names;
}

#endif
