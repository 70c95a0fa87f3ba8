// The process around libzelk's functions (process.cpp): the registry of the
// files the library opened, released at exit before HDF5's own clean-up;
// the library lock across fork; the plugin directory.  Private to
// libzelk.so.
#pragma once

#include <hdf5.h>

namespace zelk_process {

// A file just opened or created, with its root group, and its release.
void remember_file(hid_t file, hid_t group);
void forget_file(hid_t file);

// Releases every object identifier still open in `file`, whoever opened
// it: attributes, datasets, groups, named datatypes, each by its own call.
void release_objects_of(hid_t file);

// Once per process, after HDF5 is initialised: the exit hook and the
// plugin directory.
void prepare_process();

}  // namespace zelk_process
