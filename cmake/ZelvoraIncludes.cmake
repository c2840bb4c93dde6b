# Include directories are stated per target, never for the whole tree, so a
# target's compile line shows what it may reach.
#
# zelvora_source_root: modules include each other by their path from the
# project root ("internal/platform/result/result.h"); every library and
# executable links it, PUBLIC where its own headers include others that way.
add_library(zelvora_source_root INTERFACE)
target_include_directories(zelvora_source_root INTERFACE ${PROJECT_SOURCE_DIR})

# zelvora_test_includes: the header-only fakes and helpers in tests/support
# (scratch directories, fixture files, free ports). Only test targets, the
# test-support libraries and the benchmarks link it.
add_library(zelvora_test_includes INTERFACE)
target_link_libraries(zelvora_test_includes INTERFACE zelvora_source_root)
