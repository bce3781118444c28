# Our sources compile in batches of a few files each: each batch parses Asio, sdbus-c++ and the
# standard headers once, and instantiates once a template that its files share, which takes about
# a third of a cold build's time away. A file's helpers of internal linkage are named so that no
# two files of one batch clash. A file with compile options of its own compiles alone.
# -DVEXA_UNITY_BUILD=OFF compiles every file alone.
#
# The batches are written here rather than by CMake's own unity build, which names each file by
# its absolute path: a batch's text would then differ from one clone to the next, and the
# compiler cache, which two clones share, would never find it. Ours name their files relative to
# the batch, so a batch is the same text in every clone whose tree lies where this one's does.
option(VEXA_UNITY_BUILD "Compile our sources in batches of a few files" ON)
set(VEXA_BATCH_SIZE 8 CACHE STRING "How many files a batch holds")

# Call it in the directory that made the target, after every source property of its files is set.
function(vexa_unity_build target)
  if(NOT VEXA_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(batch_dir ${CMAKE_CURRENT_BINARY_DIR}/batches)
  set(batched "")
  set(texts "")
  set(text "")
  set(count 0)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    get_source_file_property(options "${path}" COMPILE_OPTIONS)
    if(options)
      continue()
    endif()
    file(RELATIVE_PATH included "${batch_dir}" "${path}")
    string(APPEND text "#include \"${included}\"\n")
    list(APPEND batched "${path}")
    math(EXPR count "${count} + 1")
    if(count EQUAL VEXA_BATCH_SIZE)
      list(APPEND texts "${text}")
      set(text "")
      set(count 0)
    endif()
  endforeach()
  if(NOT text STREQUAL "")
    list(APPEND texts "${text}")
  endif()
  set(index 0)
  set(batch_files "")
  foreach(text IN LISTS texts)
    set(file "${batch_dir}/${target}_${index}.cpp")
    # Written only when it changes, so that a run of CMake rebuilds nothing by itself.
    file(CONFIGURE OUTPUT "${file}" CONTENT "// Compiled as one: see cmake/batches.cmake.\n${text}" @ONLY)
    list(APPEND batch_files "${file}")
    math(EXPR index "${index} + 1")
  endforeach()
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batch_files})
  # A file of a batch is included by the batch's own source, so g++ takes each of its types for a
  # header's, and warns of those that hold a type of the anonymous namespace (a coroutine's frame
  # holding one, say): in one translation unit that is no fault.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
