# The memory allocator of our executables that hold a live scene. Merging a scene allocates and
# releases several small blocks per node; glibc's malloc spends most of a large merge walking and
# consolidating its free lists once the heap has been through a few scenes, where mimalloc's
# per-thread, per-size pages stay fast and keep a batch's blocks together. Sanitized builds keep
# the sanitizer's own allocator.
option(LUMORA_FAST_ALLOCATOR "Run lumora-receiver and its benchmark on mimalloc" ON)

# lumora_use_fast_allocator(<target>): links <target> (an executable, or a static library that
# executables link) to mimalloc when it applies, and defines LUMORA_WITH_MIMALLOC=1 for its sources.
# Linking the shared library is enough on Linux: its malloc, free and operator new come before the C
# library's in the process's symbol lookup, so every library of the process uses it.
function(lumora_use_fast_allocator target)
  if(NOT LUMORA_FAST_ALLOCATOR OR LUMORA_SANITIZE)
    return()
  endif()
  find_package(mimalloc 2.0 CONFIG QUIET)
  if(NOT mimalloc_FOUND)
    message(STATUS "mimalloc not found: ${target} uses the system allocator")
    return()
  endif()
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    set(_scope PRIVATE)
  else()
    set(_scope PUBLIC)
  endif()
  target_link_libraries(${target} ${_scope} mimalloc)
  # Nothing calls mimalloc by name, so the linker's --as-needed would drop it.
  target_link_options(${target} ${_scope} "LINKER:--no-as-needed")
  target_compile_definitions(${target} PRIVATE LUMORA_WITH_MIMALLOC=1)
endfunction()
