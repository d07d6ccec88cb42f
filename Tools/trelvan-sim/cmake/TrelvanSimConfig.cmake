# The virtual TRELVAN board for a host C++ project (C++20):
#   find_package(TrelvanSim REQUIRED)        # with CMAKE_PREFIX_PATH=<prefix>
#   target_link_libraries(app PRIVATE TrelvanSim::board)     # Board, models, ELF
#   target_link_libraries(app PRIVATE TrelvanSim::scenario)  # Session and the steps
# Not for firmware builds: configure the host project without the kit's
# toolchain file.
include(CMakeFindDependencyMacro)
find_dependency(PkgConfig)
find_dependency(Threads)
find_dependency(yaml-cpp CONFIG)
pkg_check_modules(TRELVAN_SIM_LIBELF REQUIRED IMPORTED_TARGET libelf)
pkg_check_modules(TRELVAN_SIM_LIBDW REQUIRED IMPORTED_TARGET libdw)
pkg_check_modules(TRELVAN_SIM_NETTLE REQUIRED IMPORTED_TARGET nettle)

get_filename_component(_trelvan_sim_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(_trelvan_sim_inc "${_trelvan_sim_prefix}/include")
if(NOT TARGET TrelvanSim::board)
    # The board's CPU core: the kit's own copy of libunicorn when it
    # installed one, else the system's.
    set(_trelvan_sim_unicorn "${_trelvan_sim_prefix}/lib/trelvan-sim/libunicorn.a")
    if(NOT EXISTS "${_trelvan_sim_unicorn}")
        set(_trelvan_sim_unicorn unicorn)
    endif()
    add_library(TrelvanSim::board STATIC IMPORTED)
    set_target_properties(TrelvanSim::board PROPERTIES
        IMPORTED_LOCATION "${_trelvan_sim_prefix}/lib/libtrelvan_sim.a"
        INTERFACE_INCLUDE_DIRECTORIES "${_trelvan_sim_inc};${_trelvan_sim_inc}/trelvan/sim/models"
        INTERFACE_COMPILE_FEATURES cxx_std_20
        INTERFACE_LINK_LIBRARIES
            "${_trelvan_sim_unicorn};PkgConfig::TRELVAN_SIM_LIBELF;PkgConfig::TRELVAN_SIM_LIBDW;PkgConfig::TRELVAN_SIM_NETTLE;Threads::Threads;m")
    add_library(TrelvanSim::scenario STATIC IMPORTED)
    set_target_properties(TrelvanSim::scenario PROPERTIES
        IMPORTED_LOCATION "${_trelvan_sim_prefix}/lib/libtrelvan_scenario.a"
        INTERFACE_INCLUDE_DIRECTORIES "${_trelvan_sim_inc}/trelvan/sim"
        INTERFACE_LINK_LIBRARIES "TrelvanSim::board;yaml-cpp")
endif()
set(TrelvanSim_FOUND TRUE)
