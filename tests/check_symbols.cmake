# Fails when the engine or the partition library takes memory from anywhere but the host's
# memory manager: no operator new/delete and no C heap among their undefined symbols.
# The older driver's ext2fs port (HEAP_LIBS) may use the C heap, but not operator new/delete.
function(check_lib lib pattern what)
  execute_process(COMMAND nm -u -C ${lib} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${lib}")
  endif()
  string(REGEX MATCHALL "${pattern}" hits "${symbols}")
  if(hits)
    message(FATAL_ERROR "${lib} uses ${what}:\n${hits}")
  endif()
  message(STATUS "${lib}: clean of ${what}")
endfunction()

foreach(lib ${LIBS})
  check_lib(${lib} "[^\n]*(operator new|operator delete|[ \t](malloc|calloc|realloc|free|strdup|strndup|posix_memalign|aligned_alloc|memalign|valloc)(@[^\n]*)?)\n" "the heap directly")
endforeach()
foreach(lib ${HEAP_LIBS})
  check_lib(${lib} "[^\n]*(operator new|operator delete)[^\n]*\n" "operator new/delete")
endforeach()
