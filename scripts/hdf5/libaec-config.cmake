# A CMake package for Debian's libaec-dev, which ships none: HDF5 1.14.6 looks
# szip up as the package "libaec" with the targets libaec::sz and libaec::aec.
find_path(SZIP_INCLUDE_DIR szlib.h)
find_library(_libaec_sz sz)
find_library(_libaec_aec aec)
if(SZIP_INCLUDE_DIR AND _libaec_sz AND _libaec_aec)
  set(libaec_FOUND TRUE)
  set(SZIP_LIBRARIES ${_libaec_sz} ${_libaec_aec})
  foreach(_name sz aec)
    if(NOT TARGET libaec::${_name})
      add_library(libaec::${_name} SHARED IMPORTED)
      set_target_properties(libaec::${_name} PROPERTIES IMPORTED_LOCATION "${_libaec_${_name}}"
                            INTERFACE_INCLUDE_DIRECTORIES "${SZIP_INCLUDE_DIR}")
    endif()
  endforeach()
else()
  set(libaec_FOUND FALSE)
endif()
