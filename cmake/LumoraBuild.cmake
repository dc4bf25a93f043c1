# Compiler settings shared by every target of the project, applied per target so that a parent
# project pulling us in with add_subdirectory keeps its own flags.

function(lumora_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                             -Wconversion -Wno-sign-conversion)
    # Our shared libraries do not expect their functions to be replaced by another module's, so
    # calls inside a library may go straight to the function, or inline it, instead of through
    # the procedure linkage table.
    target_compile_options(${target} PRIVATE -fno-semantic-interposition)
    if(LUMORA_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # GCC 12 reports these two inside libstdc++'s own string and vector code at -O2 and above
        # (false positives); they stay warnings.
        target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=stringop-overflow)
      endif()
    endif()
  endif()
endfunction()

if(LUMORA_SANITIZE)
  set(_lumora_san "-fsanitize=${LUMORA_SANITIZE}" -fno-omit-frame-pointer)
  if(LUMORA_SANITIZE MATCHES "undefined")
    list(APPEND _lumora_san -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_lumora_san})
  add_link_options(${_lumora_san})
endif()
