# Fuzzing. The targets (tests/fuzz/*Target.cpp) are built two ways:
# - always, into test_fuzz, which replays the corpus under tests/fuzz/corpus/ (ctest);
# - with KESTRILO_FUZZ=ON and clang, into one libFuzzer executable each, fuzz_<name>, built by
#   the target fuzz_targets and run by `make fuzz` (scripts/run-fuzz). Each links only the
#   libraries its parser needs.
kestrilo_test(test_fuzz tests/fuzz KestriloConsoleCore kestrilo_catalogue)

if(KESTRILO_FUZZ)
  add_custom_target(fuzz_targets)
  function(kestrilo_fuzzer name source)
    set(main ${CMAKE_BINARY_DIR}/fuzz_main_${name}.cpp)
    file(WRITE ${main}
      "#include \"tests/fuzz/FuzzTargets.h\"\n"
      "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {\n"
      "  return kestrilo_fuzz::${source}(data, size);\n}\n")
    add_executable(fuzz_${name} ${main} ${ARGN} ${CMAKE_SOURCE_DIR}/tests/fuzz/FuzzSupport.cpp)
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets fuzz_${name})
  endfunction()

  set(F ${CMAKE_SOURCE_DIR}/tests/fuzz)
  kestrilo_fuzzer(graph_document graphDocument ${F}/GraphDocumentTarget.cpp ${F}/FuzzLibrary.cpp)
  kestrilo_fuzzer(action_settings actionSettings ${F}/ActionSettingsTarget.cpp ${F}/FuzzLibrary.cpp)
  target_link_libraries(fuzz_graph_document PRIVATE kestrilo_catalogue)
  target_link_libraries(fuzz_action_settings PRIVATE kestrilo_catalogue)
  kestrilo_fuzzer(csv_reader csvReader ${F}/CsvReaderTarget.cpp)
  kestrilo_fuzzer(row_file rowFile ${F}/RowFileTarget.cpp)
  kestrilo_fuzzer(parse_number parseNumberText ${F}/ParseNumberTarget.cpp)
  kestrilo_fuzzer(containers containers ${F}/ContainersTarget.cpp)
  foreach(t csv_reader row_file parse_number containers)
    target_link_libraries(fuzz_${t} PRIVATE KestriloConsoleCore)
  endforeach()
  kestrilo_fuzzer(fixed_width fixedWidth ${F}/FixedWidthTarget.cpp)
  target_link_libraries(fuzz_fixed_width PRIVATE kestrilo_actions_files)
endif()
