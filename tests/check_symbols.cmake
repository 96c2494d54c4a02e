# Fails when the engine or the partition library takes memory from anywhere but the host's
# memory manager: no operator new/delete and no C heap among their undefined symbols.
foreach(lib ${LIBS})
  execute_process(COMMAND nm -u -C ${lib} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${lib}")
  endif()
  string(REGEX MATCHALL "[^\n]*(operator new|operator delete|[ \t](malloc|calloc|realloc|free|strdup|strndup|posix_memalign|aligned_alloc|memalign|valloc)(@[^\n]*)?)\n" hits "${symbols}")
  if(hits)
    message(FATAL_ERROR "${lib} uses the heap directly:\n${hits}")
  endif()
  message(STATUS "${lib}: no heap symbols")
endforeach()
