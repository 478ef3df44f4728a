# With ccache installed, every build folder (native, sanitizers, Windows,
# fuzzing) caches its compilations in the user's home, outside the clone, keyed
# on paths relative to the source folder: a fresh clone reuses what an earlier
# one compiled. BRENIX_CCACHE=OFF turns it off.
option(BRENIX_CCACHE "Cache compilations with ccache when it is installed" ON)
find_program(BRENIX_CCACHE_PROGRAM ccache)
if(BRENIX_CCACHE AND BRENIX_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  if(DEFINED ENV{CCACHE_DIR})
    set(_brenix_ccache_dir "$ENV{CCACHE_DIR}")
  else()
    set(_brenix_ccache_dir "$ENV{HOME}/.cache/brenix-ccache")
  endif()
  set(_brenix_launcher ${CMAKE_COMMAND} -E env
    CCACHE_DIR=${_brenix_ccache_dir} CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
    CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=10G ${BRENIX_CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_brenix_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${_brenix_launcher})
endif()
