# uninst_embed_resources(<target> OUTPUT <asm file> ENTRIES <type> <id> <file> ...)
#
# Writes an assembler file that puts a resource directory and the listed files
# into the ELF section ".uninst_rsrc" and adds it to <target>. The directory
# is found at run time through the symbol uninst_resource_directory and in a
# file on disk through the section's name, so the section is retained ("R")
# where the link drops unreferenced sections. Layout (little-endian):
#   "UNRSRC01", u32 count, u32 0, then per entry: type (16 bytes, NUL padded),
#   u32 id, u32 0, u64 offset from the directory's start, u64 size.
function(uninst_embed_resources target)
  cmake_parse_arguments(ARG "" "OUTPUT" "ENTRIES" ${ARGN})
  list(LENGTH ARG_ENTRIES n)
  math(EXPR count "${n} / 3")
  math(EXPR last "${count} - 1")
  set(table "")
  set(data "")
  set(depends "")
  foreach(i RANGE ${last})
    math(EXPR t "${i} * 3")
    math(EXPR d "${i} * 3 + 1")
    math(EXPR f "${i} * 3 + 2")
    list(GET ARG_ENTRIES ${t} type)
    list(GET ARG_ENTRIES ${d} id)
    list(GET ARG_ENTRIES ${f} file)
    string(LENGTH "${type}" typeLength)
    if(typeLength GREATER 15)
      message(FATAL_ERROR "resource type ${type} is longer than 15 characters")
    endif()
    math(EXPR pad "16 - ${typeLength}")
    string(APPEND table "  .ascii \"${type}\"\n  .skip ${pad}\n  .long ${id}, 0\n"
                        "  .quad .Lres${i} - uninst_resource_directory\n"
                        "  .quad .Lres${i}_end - .Lres${i}\n")
    string(APPEND data "  .balign 16\n.Lres${i}:\n  .incbin \"${file}\"\n.Lres${i}_end:\n")
    list(APPEND depends "${file}")
  endforeach()
  file(CONFIGURE OUTPUT "${ARG_OUTPUT}" CONTENT
"  .section .uninst_rsrc,\"aR\",@progbits
  .balign 16
  .globl uninst_resource_directory
  .hidden uninst_resource_directory
uninst_resource_directory:
  .ascii \"UNRSRC01\"
  .long ${count}, 0
${table}${data}  .section .note.GNU-stack,\"\",@progbits
")
  target_sources(${target} PRIVATE "${ARG_OUTPUT}")
  set_source_files_properties("${ARG_OUTPUT}" PROPERTIES OBJECT_DEPENDS "${depends}")
endfunction()

# uninst_version_record(<target> OUTPUT <asm file>)
# The Windows VS_FIXEDFILEINFO of the project version, in section ".uninst_version",
# retained ("R"): only readers of the file on disk refer to it.
function(uninst_version_record target)
  cmake_parse_arguments(ARG "" "OUTPUT" "" ${ARGN})
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(v ${PROJECT_VERSION_${part}})
    if(v STREQUAL "")
      set(v 0)
    endif()
    set(${part} ${v})
  endforeach()
  math(EXPR ms "(${MAJOR} << 16) | ${MINOR}")
  math(EXPR ls "(${PATCH} << 16) | ${TWEAK}")
  file(CONFIGURE OUTPUT "${ARG_OUTPUT}" CONTENT
"  .section .uninst_version,\"aR\",@progbits
  .balign 4
  .globl uninst_version_record
  .hidden uninst_version_record
uninst_version_record:
  .long 0xFEEF04BD, 0x00010000
  .long ${ms}, ${ls}
  .long ${ms}, ${ls}
  .long 0x3F, 0, 0x40004, 1, 0, 0, 0
  .section .note.GNU-stack,\"\",@progbits
")
  target_sources(${target} PRIVATE "${ARG_OUTPUT}")
endfunction()
