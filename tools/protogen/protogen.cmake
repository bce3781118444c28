# vexa_protogen(): C++ message code from one .proto schema, at build time.
#
#   vexa_protogen(<out_var> <schema.proto> OUT_DIR <dir> IMPORT_DIRS <dir>... [DEPENDS <file>...])
#
# Runs protoc (descriptor set with imports) and tools/protogen/protogen.py; writes
# <dir>/generated/<stem>.hpp and .cpp and sets <out_var> to them. Put <dir> on the include path
# so that `#include "generated/<stem>.hpp"` works.

find_program(VEXA_PROTOC protoc REQUIRED)
if(NOT VEXA_PROTOGEN_PYTHON)
  # The generator needs python3-protobuf, which Debian installs for the system interpreter.
  if(EXISTS /usr/bin/python3)
    set(VEXA_PROTOGEN_PYTHON /usr/bin/python3)
  else()
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(VEXA_PROTOGEN_PYTHON ${Python3_EXECUTABLE})
  endif()
endif()
set(VEXA_PROTOGEN_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VEXA_PROTOGEN_SOURCES
  ${VEXA_PROTOGEN_DIR}/protogen.py
  ${VEXA_PROTOGEN_DIR}/protogen_model.py
  ${VEXA_PROTOGEN_DIR}/protogen_cpp.py)

function(vexa_protogen out_var schema)
  cmake_parse_arguments(ARG "" "OUT_DIR" "IMPORT_DIRS;DEPENDS" ${ARGN})
  get_filename_component(stem ${schema} NAME_WE)
  get_filename_component(name ${schema} NAME)
  set(descriptor_set ${ARG_OUT_DIR}/${stem}.pb)
  set(header ${ARG_OUT_DIR}/generated/${stem}.hpp)
  set(source ${ARG_OUT_DIR}/generated/${stem}.cpp)
  set(include_flags)
  foreach(dir ${ARG_IMPORT_DIRS})
    list(APPEND include_flags -I${dir})
  endforeach()
  add_custom_command(
    OUTPUT ${header} ${source} ${descriptor_set}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUT_DIR}/generated
    COMMAND ${VEXA_PROTOC} ${include_flags} --include_imports --descriptor_set_out=${descriptor_set} ${schema}
    COMMAND ${VEXA_PROTOGEN_PYTHON} ${VEXA_PROTOGEN_DIR}/protogen.py
            --descriptor-set ${descriptor_set} --file ${name} --out-dir ${ARG_OUT_DIR}
    DEPENDS ${schema} ${ARG_DEPENDS} ${VEXA_PROTOGEN_SOURCES}
    COMMENT "protogen ${name}"
    VERBATIM)
  set(${out_var} ${header} ${source} PARENT_SCOPE)
endfunction()

# Adds to <out_var> <dir>/generated/all_schemas.hpp, which includes the generated headers of the
# given schema stems and visits the message types of all of them (fuzz target, round-trip tool).
function(vexa_protogen_aggregate out_var dir)
  set(header ${dir}/generated/all_schemas.hpp)
  add_custom_command(
    OUTPUT ${header}
    COMMAND ${VEXA_PROTOGEN_PYTHON} ${VEXA_PROTOGEN_DIR}/protogen.py --aggregate ${dir} ${ARGN}
    DEPENDS ${VEXA_PROTOGEN_SOURCES}
    COMMENT "protogen all_schemas.hpp"
    VERBATIM)
  set(${out_var} ${header} PARENT_SCOPE)
endfunction()

# Every <schema_dir>/*_proto.proto through vexa_protogen, plus all_schemas.hpp over them: sets
# <out_var> to the generated sources and headers. The build of the module and the fuzz build both
# generate through here.
function(vexa_protogen_schemas out_var schema_dir out_dir)
  file(GLOB schemas CONFIGURE_DEPENDS ${schema_dir}/*_proto.proto)
  file(GLOB schema_files CONFIGURE_DEPENDS ${schema_dir}/*.proto)
  set(generated)
  set(stems)
  foreach(schema ${schemas})
    vexa_protogen(sources ${schema} OUT_DIR ${out_dir} IMPORT_DIRS ${schema_dir} DEPENDS ${schema_files})
    list(APPEND generated ${sources})
    get_filename_component(stem ${schema} NAME_WE)
    list(APPEND stems ${stem})
  endforeach()
  vexa_protogen_aggregate(aggregate_header ${out_dir} ${stems})
  set(${out_var} ${generated} ${aggregate_header} PARENT_SCOPE)
endfunction()
