# Links with lld where the compiler can use it: the programs carry full debug information, and lld
# links them several times faster than the default linker. Falls back to the default silently.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld OVEL_HAVE_LLD)
if(OVEL_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
