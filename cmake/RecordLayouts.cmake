# What every build of the project shares, the Windows client's included: the
# kernel boundary's headers (types, status codes, value types) and the two
# drivers' record layouts and public constants, as header-only libraries.
include(${CMAKE_CURRENT_LIST_DIR}/IncludeRoots.cmake)

# The kernel boundary: headers every driver compiles against.
add_library(qv_platform INTERFACE)
quorvel_headers_of(platform_headers platform)
quorvel_include_root(qv_platform INTERFACE platform HEADERS ${platform_headers})

# Each driver's record layout and public header: plain structs and constants
# that the client, the player and the benchmarks read.
add_library(qv_registrymonitor_records INTERFACE)
quorvel_include_root(qv_registrymonitor_records INTERFACE registrymonitor
  HEADERS RegistryEvent.h RegistryMonitorPublic.h)
target_link_libraries(qv_registrymonitor_records INTERFACE qv_platform)

add_library(qv_processmonitor_records INTERFACE)
quorvel_include_root(qv_processmonitor_records INTERFACE processmonitor
  HEADERS ProcessEvent.h ProcessMonitorPublic.h)
target_link_libraries(qv_processmonitor_records INTERFACE qv_platform)
