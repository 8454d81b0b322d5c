# Exact, portable floating point: no contraction, no fast-math, no host-specific ISA.
add_compile_options(-ffp-contract=off -Wall -Wextra -pthread)
add_link_options(-pthread)
# Log lines name their source as a path from the top of the tree.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # The 32-bit build runs on any SSE2 x86.
  add_compile_options(-msse2 -mfpmath=sse)
endif()

if(VARDEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VARDEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Files of one instruction-set variant end in _sse41.cc, _avx.cc or _avx2.cc and only they get
# that variant's flags; the processor check at run time decides which one runs.
function(vardel_isa_flags target)
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    if(source MATCHES "_sse41\\.cc$")
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-msse4.1")
    elseif(source MATCHES "_avx\\.cc$")
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-mavx")
    elseif(source MATCHES "_avx2\\.cc$")
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-mavx2")
    endif()
  endforeach()
endfunction()
