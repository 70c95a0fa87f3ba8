/* zelk-ls: prints the tree of an HDF5 file through libzelk.
 *
 *   zelk-ls [--data] [--slab START:COUNT[,START:COUNT...]] FILE [PATH]
 *
 * For each member below PATH (default the root group): its object type; for
 * datasets the rank, extents, class and element size; for every attribute
 * its name, class, shape and value.  --data prints the values of datasets,
 * --slab one slab of each (one START:COUNT per dimension).  Errors go to
 * standard error with exit status 1; usage errors give 2. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "tool_support.h"

#define SHOWN 8 /* values shown of a larger array */

static int print_data;
/* Stays at -1 until parse_slab runs, so print_dataset can tell "no slab asked for" from a parsed
   one. After a successful parse it is the number of pairs, at least 1. */
static int slab_rank = -1;
/* Only the first slab_rank entries are meaningful; "0:4,2:3" gives starts {0, 2} and counts {4,
   3}. */
static int slab_start[ZELK_MAX_RANK], slab_count[ZELK_MAX_RANK];

static const char *class_name(int type_class) {
    /* Indexed directly by HDF5's class number, from H5T_INTEGER (0) to H5T_ARRAY (10), so the
       order must match H5T_class_t. */
    static const char *names[] = {"integer", "float", "time", "string", "bitfield", "opaque",
                                  "compound", "reference", "enum", "vlen", "array"};
    return type_class >= 0 && type_class <= 10 ? names[type_class] : "unknown";
}

static const char *type_name(int type) {
    switch (type) {
    case H5G_GROUP: return "group";
    case H5G_DATASET: return "dataset";
    case H5G_TYPE: return "named datatype";
    case H5G_LINK: return "soft link";
    case H5G_UDLINK: return "external link";
    default: return "unknown";
    }
}

/* Extents 3 and 4 print as {3, 4}; a rank of 0 has no extents to read and prints as a word
   instead. */
static void print_shape(int rank, const int *dims) {
    if (rank == 0) {
        printf("scalar");
        return;
    }
    printf("{");
    for (int i = 0; i < rank; ++i) printf(i ? ", %d" : "%d", dims[i]);
    printf("}");
}

/* Prints up to `limit` of `n` values of a native integer, float or string type. */
static void print_values(hid_t native, int type_class, int size, const void *buf, size_t n, size_t limit) {
    /* A caller that wants everything passes (size_t)-1 as the limit, which makes n the smaller of
       the two. */
    size_t shown = n < limit ? n : limit;
    /* The step between values comes from the memory type, not from `size`: for variable-length
       strings each element is a char pointer. */
    size_t element = H5Tget_size(native);
    int is_signed = type_class == H5T_INTEGER && H5Tget_sign(native) == H5T_SGN_2;
    int variable = type_class == H5T_STRING && H5Tis_variable_str(native) > 0;
    for (size_t i = 0; i < shown; ++i) {
        const char *p = (const char *)buf + i * element;
        if (i) printf(", ");
        if (type_class == H5T_INTEGER) {
            /* Both readings of the same bytes are taken and is_signed picks the one to print: a
               single byte 0xFF comes out as -1 or as 255. Widths other than 1, 2 and 4 are read as
               8 bytes. */
            long long v = 0;
            unsigned long long u = 0;
            switch (element) {
            case 1: v = is_signed ? *(const signed char *)p : 0; u = *(const unsigned char *)p; break;
            case 2: v = *(const short *)p; u = *(const unsigned short *)p; break;
            case 4: v = *(const int *)p; u = *(const unsigned *)p; break;
            default: v = *(const long long *)p; u = *(const unsigned long long *)p; break;
            }
            if (is_signed) printf("%lld", v);
            else printf("%llu", u);
        } else if (type_class == H5T_FLOAT) {
            /* The width of the native type selects float, double or long double. Each branch ends
               up as a double, which is what %g expects; nine significant digits are enough to tell
               any two floats apart. */
            printf("%.9g", element == sizeof(float) ? *(const float *)p : element == sizeof(double) ? *(const double *)p : (double)*(const long double *)p);
        } else if (variable) {
            /* An element may hold a null pointer, which is printed as an empty string because %s
               needs a real one. */
            printf("\"%s\"", *(char *const *)p ? *(char *const *)p : "");
        } else {
            /* Fixed-length strings need not end in a null byte, so the length is capped at `size`.
               The cast is needed because the precision argument of %.*s must be an int. */
            printf("\"%.*s\"", (int)strnlen(p, (size_t)size), p);
        }
    }
    /* With 20 values and a limit of 8, the eight shown are followed by ", ... (20 values)". */
    if (n > shown) printf(", ... (%zu values)", n);
}

/* Works for groups and datasets alike: the kind decides which HDF5 identifier is asked for names,
   while description and value are read through zelk by name. Owns the name array and releases each
   entry as it goes. */
static void print_attributes(zelk_id *where, int indent) {
    char **names = attribute_names(where->kind == ZELK_KIND_DS ? where->ds_id : where->grp_id);
    for (size_t i = 0; names && names[i]; ++i) {
        int type_class, rank, dims[ZELK_MAX_RANK], size;
        /* Starts out invalid so that the close at the end of the loop body happens only if
           zelk_info supplied a type. */
        hid_t native = H5I_INVALID_HID;
        printf("%*s@%s: ", indent, "", names[i]);
        if (zelk_info(where, names[i], &type_class, &native, &rank, dims, &size) != 0) {
            printf("(not described)\n");
        } else {
            printf("%s %d bytes, ", class_name(type_class), size);
            print_shape(rank, dims);
            size_t n = element_count(rank, dims);
            if (type_class == H5T_INTEGER || type_class == H5T_FLOAT || type_class == H5T_STRING) {
                size_t element = H5Tget_size(native);
                /* Sized by the larger of the two element sizes, since they can differ: 3 values
                   with sizes 8 and 4 take 25 bytes. The extra byte keeps the request above zero
                   when an extent is 0, and zeroed memory leaves unset string pointers null. */
                char *buf = calloc(n * (element > (size_t)size ? element : (size_t)size) + 1, 1);
                if (buf && zelk_rd_attr(where, names[i], buf) == 0) {
                    printf(" = ");
                    print_values(native, type_class, size, buf, n, SHOWN);
                    /* Must come before the buffer is freed, because the pointers to the strings
                       are stored inside it. */
                    free_strings(native, n, buf);
                }
                free(buf);
            }
            printf("\n");
        }
        if (native >= 0) H5Tclose(native);
        free(names[i]);
    }
    free(names);
}

static void print_dataset(zelk_id *parent, const char *name, int indent) {
    zelk_id ds;
    if (zelk_set_ds(parent, name, &ds) != 0) {
        printf("%*s%s: dataset (cannot be opened)\n", indent, "", name);
        return;
    }
    int type_class, rank, dims[ZELK_MAX_RANK], size;
    hid_t native = H5I_INVALID_HID;
    printf("%*s%s: dataset", indent, "", name);
    /* A null name asks about the dataset itself; print_attributes passes an attribute's name to
       the same call. */
    if (zelk_info(&ds, NULL, &type_class, &native, &rank, dims, &size) == 0) {
        printf(", rank %d ", rank);
        print_shape(rank, dims);
        printf(", %s, %d bytes\n", class_name(type_class), size);
        int readable = type_class == H5T_INTEGER || type_class == H5T_FLOAT || type_class == H5T_STRING;
        size_t element = H5Tget_size(native);
        if (print_data && readable) {
            size_t n = element_count(rank, dims);
            /* An empty dataset still gets room for one element, so a null result means that
               allocation failed. */
            void *buf = calloc(n ? n : 1, element);
            if (buf && zelk_rd_ds(&ds, buf) == 0) {
                printf("%*s  data: ", indent, "");
                print_values(native, type_class, size, buf, n, (size_t)-1);
                printf("\n");
                free_strings(native, n, buf);
            }
            free(buf);
        }
        if (slab_rank >= 0) {
            /* The slab arrays hold one pair per dimension, so the ranks must agree before the
               read. A scalar dataset cannot match, since a parsed slab has at least one pair. */
            if (slab_rank != rank) {
                printf("%*s  slab: needs %d START:COUNT pairs\n", indent, "", rank);
            } else {
                /* The counts serve as the slab's shape: counts {4, 3} give 12 values. */
                size_t n = element_count(rank, slab_count);
                void *buf = calloc(n ? n : 1, element);
                if (buf && zelk_rd_ds_slice(&ds, slab_start, slab_count, buf) == 0) {
                    printf("%*s  slab: ", indent, "");
                    print_values(native, type_class, size, buf, n, (size_t)-1);
                    printf("\n");
                }
                free(buf);
            }
        }
    } else {
        printf(" (not described)\n");
    }
    if (native >= 0) H5Tclose(native);
    /* Attributes are listed even when the dataset itself could not be described. */
    print_attributes(&ds, indent + 2);
    zelk_close(&ds);
}

static void print_group(zelk_id *group, int indent, int depth) {
    print_attributes(group, indent);
    /* A private copy is needed because the recursion below lists other groups while this loop is
       still running. */
    listing_copy members;
    if (copy_listing(group, &members) != 0) return;
    char **mine = members.names;
    int *kinds = members.types;
    for (int i = 0; i < members.n; ++i) {
        if (kinds[i] == H5G_DATASET) {
            print_dataset(group, mine[i], indent);
        } else if (kinds[i] == H5G_GROUP) {
            printf("%*s%s: group\n", indent, "", mine[i]);
            zelk_id sub;
            /* Hard links can make a group its own descendant, so the depth limit is what ends such
               a cycle. At depth 32 a subgroup is still named but not entered. */
            if (depth < 32 && zelk_set_grp(group, mine[i], &sub) == 0) {
                print_group(&sub, indent + 2, depth + 1);
                zelk_close(&sub);
            }
        } else {
            /* Links and named datatypes are reported by kind only and are not followed. */
            printf("%*s%s: %s\n", indent, "", mine[i], type_name(kinds[i]));
        }
    }
    free_listing(&members);
}

/* Returns 0 on success and 1 on malformed text. Resets the rank first, so a later --slab replaces
   an earlier one. */
static int parse_slab(const char *text) {
    slab_rank = 0;
    const char *p = text;
    while (*p) {
        char *end;
        /* Checked before a pair is stored, as slab_rank is the index of the next free entry. */
        if (slab_rank == ZELK_MAX_RANK) return 1;
        long start = strtol(p, &end, 10);
        if (end == p || *end != ':') return 1;
        p = end + 1;
        long count = strtol(p, &end, 10);
        /* The range is tested while the values are still long, so the casts to int below lose
           nothing. */
        if (end == p || start < 0 || count < 0 || start > 0x7fffffff || count > 0x7fffffff) return 1;
        slab_start[slab_rank] = (int)start;
        slab_count[slab_rank] = (int)count;
        ++slab_rank;
        p = end;
        if (*p == ',') ++p;
        else if (*p) return 1;
    }
    /* Empty text skips the loop and is rejected here. */
    return slab_rank == 0;
}

static int usage(void) {
    fprintf(stderr, "usage: zelk-ls [--data] [--slab START:COUNT[,START:COUNT...]] FILE [PATH]\n");
    return 2;
}

int main(int argc, char **argv) {
    const char *file_name = NULL, *path = NULL;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--data") == 0) {
            print_data = 1;
        } else if (strcmp(argv[i], "--slab") == 0) {
            /* The end-of-arguments test comes first, so parse_slab is not handed the null that
               ends argv. */
            if (++i == argc || parse_slab(argv[i])) return usage();
        } else if (strncmp(argv[i], "--slab=", 7) == 0) {
            if (parse_slab(argv[i] + 7)) return usage();
        } else if (argv[i][0] == '-' && argv[i][1]) {
            /* Reached by unknown options only; a lone "-" is taken as a file name or path. */
            return usage();
        } else if (!file_name) {
            file_name = argv[i];
        } else if (!path) {
            path = argv[i];
        } else {
            return usage();
        }
    }
    if (!file_name) return usage();

    struct stat status;
    /* Done before opening so that a missing file is reported with the system's own reason. */
    if (stat(file_name, &status) != 0) {
        fprintf(stderr, "zelk-ls: %s: %s\n", file_name, strerror(errno));
        return 1;
    }
    zelk_id file;
    if (zelk_openr(file_name, 0, &file) != 0) {
        fprintf(stderr, "zelk-ls: %s: not an HDF5 file\n", file_name);
        return 1;
    }
    int result = 0;
    /* True for a path made only of slashes, and for an empty one, which both mean the root group. */
    if (!path || strspn(path, "/") == strlen(path)) {
        printf("/: group\n");
        print_group(&file, 2, 0);
    } else {
        int exists = 0;
        if (zelk_inq_path(&file, path, &exists) != 0 || !exists) {
            fprintf(stderr, "zelk-ls: %s: no such object in %s\n", path, file_name);
            result = 1;
        } else {
            /* Split into the group that holds the object and its name. */
            char *copy = strdup(path);
            /* Trailing slashes are cut first, or the name after the last slash would be empty.
               "/a/b/" becomes "/a/b", then holder "/a" and name "b". */
            size_t end = strlen(copy);
            while (end > 0 && copy[end - 1] == '/') copy[--end] = '\0';
            char *last = strrchr(copy, '/');
            const char *name = last ? last + 1 : copy;
            /* The parent begins as a copy of the file's handle; `opened` records whether the
               holder needs closing, so the file is closed just once, at the end. */
            zelk_id parent = file, holder;
            int opened = 0;
            /* With no slash, or only a leading one as in "/a", the object sits in the root group
               and no holder is opened. */
            if (last && last != copy) {
                *last = '\0';
                opened = zelk_set_grp(&file, copy, &holder) == 0;
                if (opened) parent = holder;
            }
            /* The type stays -1 if the listing yields no match, which type_name prints as
               "unknown". The library's listing is used without a copy since the search ends before
               another listing is requested. */
            int n_obj, *types, type = -1;
            char **names;
            if (zelk_grp_contents(&parent, &n_obj, &names, &types) == 0)
                for (int i = 0; i < n_obj; ++i)
                    if (strcmp(names[i], name) == 0) type = types[i];
            if (type == H5G_DATASET) {
                print_dataset(&parent, name, 0);
            } else if (type == H5G_GROUP) {
                zelk_id group;
                printf("%s: group\n", path);
                if (zelk_set_grp(&parent, name, &group) == 0) {
                    print_group(&group, 2, 0);
                    zelk_close(&group);
                }
            } else {
                printf("%s: %s\n", path, type_name(type));
            }
            if (opened) zelk_close(&holder);
            /* `name` points into this copy, so it is released only after the printing is done. */
            free(copy);
        }
    }
    zelk_close(&file);
    return result;
}
