# quorvel_compile_in_batches(<target> <size>): the target's sources are
# compiled <size> at a time (CMake's unity build). Host-side sources share
# heavy headers (GoogleTest, CLI11, the JSON libraries, the standard
# library's templates): in a batch those are parsed, instantiated and
# optimised once instead of once a file. Kernel code (the drivers, the
# user-mode kernel) is compiled a file at a time, as a driver kit builds it.
function(quorvel_compile_in_batches target size)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
endfunction()
