# Installation: the library, its header, zelk-ls, a CMake package and a
# pkg-config file.  A pinned HDF5 (one outside /usr) goes into opt/ of the
# prefix, where the installed library finds it through its own search path.
include(CMakePackageConfigHelpers)

if(TARGET hdf5-shared)
  get_target_property(ZELK_HDF5_LIBRARY_FILE hdf5-shared IMPORTED_LOCATION_RELEASE)
  if(NOT ZELK_HDF5_LIBRARY_FILE)
    get_target_property(ZELK_HDF5_LIBRARY_FILE hdf5-shared IMPORTED_LOCATION)
  endif()
else()
  set(_zelk_hdf5_libs ${HDF5_C_LIBRARIES})
  list(FILTER _zelk_hdf5_libs INCLUDE REGEX "hdf5[^/]*\\.so")
  list(GET _zelk_hdf5_libs 0 ZELK_HDF5_LIBRARY_FILE)
endif()
get_filename_component(ZELK_HDF5_LIBRARY_FILE "${ZELK_HDF5_LIBRARY_FILE}" REALPATH)
get_filename_component(_zelk_hdf5_libdir "${ZELK_HDF5_LIBRARY_FILE}" DIRECTORY)
find_path(ZELK_HDF5_INCLUDE_DIR hdf5.h HINTS "${_zelk_hdf5_libdir}/../include" ${HDF5_INCLUDE_DIRS} ${HDF5_C_INCLUDE_DIRS}
          NO_DEFAULT_PATH)
if(NOT ZELK_HDF5_LIBRARY_FILE OR NOT ZELK_HDF5_INCLUDE_DIR)
  message(FATAL_ERROR "cannot tell which HDF5 library and headers to install with libzelk")
endif()
set(ZELK_HDF5_SONAME "libhdf5.so.310")

if(ZELK_HDF5_LIBRARY_FILE MATCHES "^/usr/")
  set(_zelk_bundle_default OFF)
else()
  set(_zelk_bundle_default ON)
endif()
option(ZELK_BUNDLE_HDF5 "Install HDF5's shared library and headers into opt/ of the prefix" ${_zelk_bundle_default})

install(TARGETS zelk_chunks zelk zelkx LIBRARY DESTINATION lib)
install(FILES zelk/zelk.h zelkx/zelkx.h "${PROJECT_BINARY_DIR}/zelkx-include/zelkx_config.h" bindings/cpp/zelk.hpp
        bindings/cpp/zelkx.hpp DESTINATION include)
# The Fortran modules: the library, the compiler's .mod files (usable with
# the same compiler only) and their sources, to rebuild with another.
if(TARGET zelk_fortran)
  install(TARGETS zelk_fortran LIBRARY DESTINATION lib)
  install(DIRECTORY "${PROJECT_BINARY_DIR}/fortran-modules/" DESTINATION include/fortran FILES_MATCHING PATTERN "*.mod")
  install(FILES bindings/fortran/zelk.f90 bindings/fortran/zelk_fortran_support.f90 bindings/fortran/zelk_fortran.f90
          bindings/fortran/zelkx_fortran.f90
          DESTINATION share/zelk/fortran)
  set(ZELK_HAS_FORTRAN ON)
else()
  set(ZELK_HAS_FORTRAN OFF)
endif()
if(ZELK_BUNDLE_HDF5)
  file(GLOB _zelk_hdf5_files "${_zelk_hdf5_libdir}/libhdf5.so*" "${_zelk_hdf5_libdir}/libhdf5_hl.so*")
  install(FILES ${_zelk_hdf5_files} DESTINATION opt/lib)
  # The filter plugins built with the pinned HDF5: the library looks for them
  # in "plugin" beside the HDF5 library the process loaded.
  if(EXISTS "${_zelk_hdf5_libdir}/plugin")
    install(DIRECTORY "${_zelk_hdf5_libdir}/plugin/" DESTINATION opt/lib/plugin FILES_MATCHING PATTERN "*.so")
  endif()
  install(DIRECTORY "${ZELK_HDF5_INCLUDE_DIR}/" DESTINATION opt/include FILES_MATCHING PATTERN "*.h")
  # HDF5's tools of the same build: the programs in opt/bin (their run path
  # finds opt/lib), and in bin a launcher each that adds the plugins.
  get_filename_component(_zelk_hdf5_bindir "${_zelk_hdf5_libdir}/../bin" ABSOLUTE)
  file(GLOB _zelk_hdf5_tools_library "${_zelk_hdf5_libdir}/libhdf5_tools.so*")
  foreach(_zelk_tool h5ls h5dump h5clear)
    if(EXISTS "${_zelk_hdf5_bindir}/${_zelk_tool}" AND _zelk_hdf5_tools_library)
      install(PROGRAMS "${_zelk_hdf5_bindir}/${_zelk_tool}" DESTINATION opt/bin)
      set(tool ${_zelk_tool})
      configure_file(cmake/hdf5_tool.sh.in "${PROJECT_BINARY_DIR}/for-install/bin/${_zelk_tool}" @ONLY)
      install(PROGRAMS "${PROJECT_BINARY_DIR}/for-install/bin/${_zelk_tool}" DESTINATION bin)
      set(_zelk_installs_tools ON)
    endif()
  endforeach()
  if(_zelk_installs_tools)
    install(FILES ${_zelk_hdf5_tools_library} DESTINATION opt/lib)
  endif()
  set(ZELK_PC_HDF5_CFLAGS "-I\${prefix}/opt/include")
  # The run paths let a program that links HDF5 itself start from the
  # prefix, wherever it was moved, with no LD_LIBRARY_PATH.
  set(ZELK_PC_HDF5_LIBS "-L\${prefix}/opt/lib -lhdf5 -Wl,-rpath,\${prefix}/opt/lib")
else()
  set(ZELK_PC_HDF5_CFLAGS "-I${ZELK_HDF5_INCLUDE_DIR}")
  set(ZELK_PC_HDF5_LIBS "-L${_zelk_hdf5_libdir} -lhdf5")
endif()

# The package files describe an installed prefix.  They are made in a
# folder of their own, where neither find_package nor pkg-config looks when
# pointed at the build tree: a build tree holds no package files that point
# nowhere.
set(_zelk_package_dir "${PROJECT_BINARY_DIR}/for-install")
configure_file(cmake/zelkConfig.cmake.in "${_zelk_package_dir}/zelkConfig.cmake" @ONLY)
write_basic_package_version_file("${_zelk_package_dir}/zelkConfigVersion.cmake" COMPATIBILITY SameMajorVersion)
install(FILES "${_zelk_package_dir}/zelkConfig.cmake" "${_zelk_package_dir}/zelkConfigVersion.cmake"
        DESTINATION lib/cmake/zelk)
configure_file(cmake/zelk.pc.in "${_zelk_package_dir}/zelk.pc" @ONLY)
configure_file(cmake/zelkx.pc.in "${_zelk_package_dir}/zelkx.pc" @ONLY)
install(FILES "${_zelk_package_dir}/zelk.pc" "${_zelk_package_dir}/zelkx.pc" DESTINATION lib/pkgconfig)
