# Calls outside POSIX: each has a fast path where the system offers it and
# a portable fallback otherwise. FERRULINK_POSIX_ONLY takes every fallback,
# so that the fallbacks are built and tested on Linux too. The results go to
# ferrulink_platform.h in the build directory.
include(CheckCXXSymbolExists)

# 64-bit off_t and ino_t on 32-bit Linux too, so that stat and open work on
# large files and on file systems with large inode numbers instead of
# failing with EOVERFLOW. (time_t stays as the system's libraries have it.)
add_compile_definitions(_FILE_OFFSET_BITS=64)

option(FERRULINK_POSIX_ONLY "Use only POSIX calls, even where faster system calls exist" OFF)

# Symbols probed only for the fast paths; the POSIX-only build never looks.
# Each entry: result variable, symbol, header.
set(_ferrulink_fast_paths
  FERRULINK_HAVE_SPLICE:splice:fcntl.h
  FERRULINK_HAVE_F_SETPIPE_SZ:F_SETPIPE_SZ:fcntl.h
  FERRULINK_HAVE_SCHED_GETAFFINITY:sched_getaffinity:sched.h
  FERRULINK_HAVE_MALLOC_TRIM:malloc_trim:malloc.h
  FERRULINK_HAVE_CLOSE_RANGE:close_range:unistd.h
  FERRULINK_HAVE_CLOSEFROM:closefrom:unistd.h
  FERRULINK_HAVE_POSIX_SPAWN_ADDCLOSEFROM:posix_spawn_file_actions_addclosefrom_np:spawn.h
  FERRULINK_HAVE_ACCEPT4:accept4:sys/socket.h
  FERRULINK_HAVE_SOCK_NONBLOCK:SOCK_NONBLOCK:sys/socket.h
  FERRULINK_HAVE_TCP_KEEPIDLE:TCP_KEEPIDLE:netinet/tcp.h
  FERRULINK_HAVE_TCP_KEEPINTVL:TCP_KEEPINTVL:netinet/tcp.h
  FERRULINK_HAVE_TCP_DEFER_ACCEPT:TCP_DEFER_ACCEPT:netinet/tcp.h
  FERRULINK_HAVE_POLLRDHUP:POLLRDHUP:poll.h
  FERRULINK_HAVE_EXPLICIT_BZERO:explicit_bzero:string.h)

foreach(_entry IN LISTS _ferrulink_fast_paths)
  string(REPLACE ":" ";" _entry "${_entry}")
  list(GET _entry 0 _var)
  list(GET _entry 1 _symbol)
  list(GET _entry 2 _header)
  if(FERRULINK_POSIX_ONLY)
    set(${_var} OFF)
  else()
    check_cxx_symbol_exists(${_symbol} ${_header} ${_var})
  endif()
endforeach()

# Linux and the BSDs have it, though older POSIX editions do not ask for it:
# one processor where it is missing.
check_cxx_symbol_exists(_SC_NPROCESSORS_ONLN unistd.h FERRULINK_HAVE_SC_NPROCESSORS_ONLN)
# The same for FIONREAD on a pipe, with which the hand-off sees a background
# process that ends before it has read its configuration.
check_cxx_symbol_exists(FIONREAD sys/ioctl.h FERRULINK_HAVE_FIONREAD)

configure_file(${CMAKE_CURRENT_LIST_DIR}/ferrulink_platform.h.in
  ${CMAKE_BINARY_DIR}/generated/ferrulink_platform.h)
