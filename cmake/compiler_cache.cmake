# A compiler cache, when the machine has one (scripts/setup.sh installs ccache): every tree of
# every clone on the machine shares its default store, outside the clone (~/.cache/ccache, or
# CCACHE_DIR), so a later build of the same code, in any tree of any clone, takes the objects a
# build before it made. Paths below the clone's root are hashed relative to it and the build
# directory is left out of the hash, so two clones share hits. An entry is found only for the
# same preprocessed source, flags and compiler, so a cold or foreign cache costs time, never
# correctness. With the build directory out of the hash, an object with debug information taken
# from another clone's tree names that tree's build directory as where it was compiled.
#
# -DVEXA_CCACHE=OFF builds without it; a launcher given by the user (other than ccache) is kept.
option(VEXA_CCACHE "Compile through ccache when it is installed" ON)
if(VEXA_CCACHE)
  find_program(VEXA_CCACHE_PROGRAM ccache)
  mark_as_advanced(VEXA_CCACHE_PROGRAM)
endif()
if(VEXA_CCACHE AND VEXA_CCACHE_PROGRAM)
  get_filename_component(_vexa_clone_root "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)
  set(_vexa_launcher /usr/bin/env "CCACHE_BASEDIR=${_vexa_clone_root}" CCACHE_NOHASHDIR=1
      "${VEXA_CCACHE_PROGRAM}")
  foreach(lang C CXX)
    get_filename_component(_vexa_given "${CMAKE_${lang}_COMPILER_LAUNCHER}" NAME)
    if(NOT CMAKE_${lang}_COMPILER_LAUNCHER OR _vexa_given STREQUAL "ccache")
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${_vexa_launcher})
    endif()
  endforeach()
endif()
