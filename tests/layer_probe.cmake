# Compiles a probe that includes a reader header against each service layer's include root,
# as that layer's own sources compile. Each compile must fail because the header is not found
# there, while the same probe compiles against the readers' own root: the compiler, not the
# linker, keeps the service from including a reader.
# Run by CTest:  cmake -DCXX=... -DLAYERS_DIR=... -DSERVICE_LAYERS=a;b -DPROBE_HEADER=... -DWORK_DIR=... -P
file(MAKE_DIRECTORY ${WORK_DIR})
set(probe ${WORK_DIR}/reader_probe.cpp)
file(WRITE ${probe} "#include \"${PROBE_HEADER}\"\nint main() { return 0; }\n")

function(compile_probe root out_code out_text)
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${root} ${probe}
    RESULT_VARIABLE code ERROR_VARIABLE text OUTPUT_QUIET)
  set(${out_code} ${code} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

compile_probe(${LAYERS_DIR}/readers code text)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the probe does not compile against the readers' root:\n${text}")
endif()
foreach(layer ${SERVICE_LAYERS})
  compile_probe(${LAYERS_DIR}/${layer} code text)
  if(code EQUAL 0)
    message(FATAL_ERROR "layer ${layer} can include ${PROBE_HEADER}")
  endif()
  if(NOT text MATCHES "${PROBE_HEADER}: No such file or directory")
    message(FATAL_ERROR "layer ${layer}: the probe failed for another reason:\n${text}")
  endif()
  message(STATUS "layer ${layer} cannot include ${PROBE_HEADER}")
endforeach()
